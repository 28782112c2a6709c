#include "cmd/lumo_decode/record_format.h"

#include <time.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

namespace lumo::decode {

namespace {

using ringlog::Record;

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A literal: a copy of a size known at compile time, which becomes a few moves.
template <size_t N>
char* putLit(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; i++) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

constexpr std::array<uint64_t, 20> kPowersOf10 = [] {
  std::array<uint64_t, 20> t{};
  uint64_t v = 1;
  for (auto& x : t) {
    x = v;
    v *= 10;
  }
  return t;
}();

// At least 1. Setting the lowest bit changes no digit count, as no power of ten is odd
// except 1, and makes 0 count as one digit.
int decimalDigits(uint64_t v) {
  v |= 1;
  // floor(log10(2^(bits-1))) from the bit width, corrected by one comparison.
  int guess = (std::bit_width(v) * 1233) >> 12;
  return guess + (v >= kPowersOf10[static_cast<size_t>(guess)] ? 1 : 0);
}

char* put2(char* p, unsigned v) {
  std::memcpy(p, &kDigitPairs[2 * v], 2);
  return p + 2;
}

// The 8 decimal digits of v < 10^8 (leading zeros included) as 8 ASCII bytes, the first digit
// in the lowest byte. Each step splits every lane of the word at once: into 4-digit halves,
// 2-digit pairs and single digits; the multiply-shift pairs divide exactly in these ranges
// (by 100 below 10^4, by 10 below 100) and no lane carries into the next.
uint64_t digits8(uint32_t v) {
  uint64_t w = (v / 10000) | (uint64_t{v % 10000} << 32);
  uint64_t hundreds = ((w * 10486) >> 20) & 0x0000007F0000007FULL;
  w = hundreds | ((w - hundreds * 100) << 16);
  uint64_t tens = ((w * 103) >> 10) & 0x000F000F000F000FULL;
  w = tens | ((w - tens * 10) << 8);
  return w + 0x3030303030303030ULL;
}

// Stores the 8 bytes of digits8 (or a shifted form of it) in memory order, lowest byte first.
void store8(char* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) {
    w = std::byteswap(w);
  }
  std::memcpy(p, &w, 8);
}

// The last n (1 to 8) digits of v < 10^8 at p; writes 8 bytes, those past p + n are left for
// what follows.
void putShort(char* p, uint32_t v, int n) {
  store8(p, digits8(v) >> (8 * (8 - n)));
}

// The decimal digits of v. Cut into groups of 8 digits, each converted at once by digits8;
// the groups are stored first to last, each 8-byte store covering the spare bytes of the one
// before. Writes up to 8 bytes past the end it returns.
char* putU64(char* p, uint64_t v) {
  int n = decimalDigits(v);
  if (n <= 8) {
    putShort(p, static_cast<uint32_t>(v), n);
    return p + n;
  }
  uint32_t low = static_cast<uint32_t>(v % 100000000);
  uint64_t high = v / 100000000;
  if (n <= 16) {
    putShort(p, static_cast<uint32_t>(high), n - 8);
  } else {
    putShort(p, static_cast<uint32_t>(high / 100000000), n - 16);
    store8(p + n - 16, digits8(static_cast<uint32_t>(high % 100000000)));
  }
  store8(p + n - 8, digits8(low));
  return p + n;
}

char* putFixed2(char* p, double v) {
  // Large enough for any double in %.2f form.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return put(p, std::string_view(buf, static_cast<size_t>(n)));
}

// The connection, each address as every other place shows it.
char* putQuad(char* p, const models::QuadKey& key) {
  return models::AppendQuadText(p, key);
}

// "YYYY-MM-DD HH:MM:SS" of a Unix second in the local time zone. A second beyond what the C
// library can convert prints as its number.
char* putLocalSeconds(char* p, int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) {
    return put(p, fmt::format_int(sec).str());
  }
  long year = static_cast<long>(tm.tm_year) + 1900;
  if (year >= 0 && year <= 9999) {
    p = put2(p, static_cast<unsigned>(year / 100));
    p = put2(p, static_cast<unsigned>(year % 100));
  } else {
    p = put(p, fmt::format_int(year).str());
  }
  *p++ = '-';
  p = put2(p, static_cast<unsigned>(tm.tm_mon + 1));
  *p++ = '-';
  p = put2(p, static_cast<unsigned>(tm.tm_mday));
  *p++ = ' ';
  p = put2(p, static_cast<unsigned>(tm.tm_hour));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(tm.tm_min));
  *p++ = ':';
  return put2(p, static_cast<unsigned>(tm.tm_sec));
}

}  // namespace

std::string quadKeyToString(const models::QuadKey& key) {
  char buf[64];
  return std::string(buf, putQuad(buf, key));
}

std::string_view triggerName(uint8_t trigger) {
  auto interval = ringlog::IDToStageInterval(trigger);
  return interval ? models::Name(*interval) : std::string_view("unknown");
}

SlotLabels stageSlotLabels(uint8_t trigger) {
  switch (trigger) {
    case ringlog::StageIntervalIDSend2Write:
      return {"send", "", "write"};
    case ringlog::StageIntervalIDSend2Qdisc:
      return {"send", "", "qdisc"};
    case ringlog::StageIntervalIDSend2QdiscOrphan:
      return {"send", "", "qdisc_orphan"};
    case ringlog::StageIntervalIDSend2DrvOrphan:
      return {"send", "", "drv_orphan"};
    case ringlog::StageIntervalIDDrv2Recv:
      return {"recv_drv", "", "recv_tcp"};
    case ringlog::StageIntervalIDDrv2L4:
      return {"recv_l4_drv", "", "recv_l4"};
    default:
      return {"send", "drv", "ack"};
  }
}

std::string_view primaryDelayLabel(uint8_t trigger) {
  if (trigger >= ringlog::StageIntervalIDSend2Ack && trigger <= ringlog::StageIntervalIDDrv2L4) {
    return models::Name(*ringlog::IDToStageInterval(trigger));
  }
  return "delay";
}

double calcDelayUs(uint64_t fromNs, uint64_t toNs) {
  if (toNs > fromNs) {
    return static_cast<double>(toNs - fromNs) / 1000.0;
  }
  return 0;
}

char* appendDelayUs(char* p, uint64_t fromNs, uint64_t toNs) {
  if (toNs <= fromNs) {
    return putLit(p, "0.00");
  }
  uint64_t n = toNs - fromNs;
  // Below 2^40 ns the double v = n/1000 lies within 2^-22 of the exact quotient, far closer
  // than the 0.001 that separates a quotient from the nearest rounding boundary unless it sits
  // on one. So the two decimals follow from n itself, except when n/1000 is exactly halfway:
  // there printf rounds the double, and the sign of the fused v*1000 - n says on which side of
  // the halfway point v lies; zero means v is the halfway value itself (0.125, 0.375), which
  // printf rounds to even.
  if (n >= (uint64_t{1} << 40)) {
    return putFixed2(p, static_cast<double>(n) / 1000.0);
  }
  uint64_t hundredths = n / 10;
  unsigned thousandth = static_cast<unsigned>(n % 10);
  if (thousandth > 5) {
    hundredths++;
  } else if (thousandth == 5) {
    double v = static_cast<double>(n) / 1000.0;
    double side = std::fma(v, 1000.0, -static_cast<double>(n));
    if (side > 0 || (side == 0 && hundredths % 2 == 1)) {
      hundredths++;
    }
  }
  p = putU64(p, hundredths / 100);
  *p++ = '.';
  return put2(p, static_cast<unsigned>(hundredths % 100));
}

std::string formatFixed2(double v) {
  char buf[400];
  return std::string(buf, putFixed2(buf, v));
}

std::string formatUnixTime(int64_t ts) {
  if (ts == 0) {
    return "未设置";
  }
  char buf[64];
  return std::string(buf, putLocalSeconds(buf, ts));
}

// The texts of one trigger ID that its lines repeat, each kept with room to be copied as one
// block of kPieceBytes (see putPiece).
struct TriggerPieces {
  struct Piece {
    std::array<char, kPieceBytes> text{};
    uint8_t len = 0;
  };
  Piece textName;   // "  <trigger>  "
  Piece csvName;    // "<trigger>,"
  Piece threeHead;  // "<s0>  <s0>@", the start of a three-stage line's slots
  Piece s0;         // "<s0>@"
  Piece s1;         // " <s1>@"
  Piece s2;         // " <s2>@"
  Piece primary;    // "  <primary delay label>="
};

namespace {

TriggerPieces::Piece piece(std::initializer_list<std::string_view> parts) {
  TriggerPieces::Piece pc;
  for (std::string_view part : parts) {
    // Every label is far shorter than a piece; a longer one would be a fault of the tables.
    if (pc.len + part.size() > pc.text.size()) {
      std::abort();
    }
    std::memcpy(pc.text.data() + pc.len, part.data(), part.size());
    pc.len = static_cast<uint8_t>(pc.len + part.size());
  }
  return pc;
}

const TriggerPieces* allTriggerPieces() {
  static const std::array<TriggerPieces, 256> table = [] {
    std::array<TriggerPieces, 256> t;
    for (int id = 0; id < 256; id++) {
      uint8_t trigger = static_cast<uint8_t>(id);
      SlotLabels l = stageSlotLabels(trigger);
      std::string_view name = triggerName(trigger);
      TriggerPieces& tp = t[static_cast<size_t>(id)];
      tp.textName = piece({"  ", name, "  "});
      tp.csvName = piece({name, ","});
      tp.threeHead = piece({l.s0, "  ", l.s0, "@"});
      tp.s0 = piece({l.s0, "@"});
      tp.s1 = piece({" ", l.s1, "@"});
      tp.s2 = piece({" ", l.s2, "@"});
      tp.primary = piece({"  ", primaryDelayLabel(trigger), "="});
    }
    return t;
  }();
  return table.data();
}

// Copies a whole piece and moves on by its length: a fixed-size copy costs a few moves where
// one of a variable size is a library call. The bytes past the text are overwritten by what
// follows or lie beyond the end of the line, inside the room of MaxLineBytes.
char* putPiece(char* p, const TriggerPieces::Piece& pc) {
  std::memcpy(p, pc.text.data(), kPieceBytes);
  return p + pc.len;
}

}  // namespace

RecordFormatter::RecordFormatter() : pieces_(allTriggerPieces()) {}

char* RecordFormatter::appendNanoTime(char* p, uint64_t ns) {
  if (ns == 0) {
    return p;
  }
  int64_t sec = static_cast<int64_t>(ns / 1000000000);
  if (sec != cachedSec_) {
    char* end = putLocalSeconds(cachedText_, sec);
    *end++ = '.';
    cachedLen_ = static_cast<size_t>(end - cachedText_);
    cachedSec_ = sec;
  }
  static_assert(sizeof cachedText_ >= kPieceBytes);
  std::memcpy(p, cachedText_, kPieceBytes);
  p += cachedLen_;
  uint32_t frac = static_cast<uint32_t>(ns % 1000000000);
  p[0] = static_cast<char>('0' + frac / 100000000);
  store8(p + 1, digits8(frac % 100000000));
  return p + 9;
}

std::string RecordFormatter::formatNanoTime(uint64_t ns) {
  char buf[64];
  return std::string(buf, appendNanoTime(buf, ns));
}

char* RecordFormatter::appendLocaltime(char* p, uint64_t ns) {
  // Below 10^18 (before 2001) or from 10^19 on the number has another length: the plain way.
  if (ns < kPowersOf10[18] || ns >= kPowersOf10[19]) {
    return putU64(p, ns);
  }
  uint64_t sec = ns / 1000000000;
  SecondDigits* d = &secondDigits_[0];
  if (d->sec != sec) {
    d = &secondDigits_[1];
    if (d->sec != sec) {
      d = &secondDigits_[nextSecondSlot_];
      nextSecondSlot_ ^= 1;
      d->sec = sec;
      putU64(d->text, sec);
    }
  }
  static_assert(sizeof d->text >= 16);
  std::memcpy(p, d->text, 16);
  uint32_t frac = static_cast<uint32_t>(ns - sec * 1000000000);
  p[10] = static_cast<char>('0' + frac / 100000000);
  store8(p + 11, digits8(frac % 100000000));
  return p + 19;
}

char* RecordFormatter::slotValues(char* p, uint32_t tsKey, uint64_t localtime) {
  p = putU64(p, tsKey);
  *p++ = '/';
  return appendLocaltime(p, localtime);
}

char* RecordFormatter::Text(char* p, const Record& rec) {
  const TriggerPieces& tp = pieces_[rec.TriggerStageInterval];
  p = appendNanoTime(p, rec.Stage0Localtime);
  p = putLit(p, "  ");
  p = putQuad(p, rec.QuadKey);
  p = putPiece(p, tp.textName);

  if (rec.StageCount == 3) {
    p = putPiece(p, tp.threeHead);
    p = slotValues(p, rec.Stage0TsKey, rec.Stage0Localtime);
    p = putPiece(p, tp.s1);
    p = slotValues(p, rec.Stage1TsKey, rec.Stage1Localtime);
    p = putPiece(p, tp.s2);
    p = slotValues(p, rec.Stage2TsKey, rec.Stage2Localtime);
    p = putLit(p, "  send2drv=");
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage1Localtime);
    p = putLit(p, "us send2ack=");
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage2Localtime);
    return putLit(p, "us\n");
  }
  p = putPiece(p, tp.s0);
  p = slotValues(p, rec.Stage0TsKey, rec.Stage0Localtime);
  if (rec.Stage1Localtime != 0 && rec.Stage0Localtime != 0 &&
      rec.TriggerStageInterval == ringlog::StageIntervalIDSend2Drv) {
    p = putPiece(p, tp.s1);
    p = slotValues(p, rec.Stage1TsKey, rec.Stage1Localtime);
    p = putLit(p, "  send2drv=");
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage1Localtime);
    return putLit(p, "us\n");
  }
  p = putPiece(p, tp.s2);
  p = slotValues(p, rec.Stage2TsKey, rec.Stage2Localtime);
  if (rec.Stage2Localtime != 0 && rec.Stage0Localtime != 0) {
    p = putPiece(p, tp.primary);
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage2Localtime);
    return putLit(p, "us\n");
  }
  *p++ = '\n';
  return p;
}

char* RecordFormatter::CSVRow(char* p, const Record& rec) {
  uint8_t trigger = rec.TriggerStageInterval;
  // None of these fields can contain a separator, a quote, a line break or leading white
  // space, so no field is ever quoted.
  p = appendNanoTime(p, rec.Stage0Localtime);
  *p++ = ',';
  p = putQuad(p, rec.QuadKey);
  *p++ = ',';
  p = putPiece(p, pieces_[trigger].csvName);
  p = putU64(p, rec.StageCount);
  *p++ = ',';
  p = putU64(p, rec.Stage0TsKey);
  *p++ = ',';
  p = appendLocaltime(p, rec.Stage0Localtime);
  *p++ = ',';
  bool hasSlot1 = rec.Stage1TsKey != 0 || rec.Stage1Localtime != 0;
  if (hasSlot1) {
    p = putU64(p, rec.Stage1TsKey);
  }
  *p++ = ',';
  if (hasSlot1) {
    p = appendLocaltime(p, rec.Stage1Localtime);
  }
  *p++ = ',';
  bool hasSlot2 = rec.Stage2TsKey != 0 || rec.Stage2Localtime != 0;
  if (hasSlot2) {
    p = putU64(p, rec.Stage2TsKey);
  }
  *p++ = ',';
  if (hasSlot2) {
    p = appendLocaltime(p, rec.Stage2Localtime);
  }
  *p++ = ',';

  bool send2drvFilled = false;
  if (rec.Stage1Localtime != 0 && rec.Stage0Localtime != 0) {
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage1Localtime);
    send2drvFilled = true;
  }
  bool hasDelay = rec.Stage2Localtime != 0 && rec.Stage0Localtime != 0;
  if (hasDelay && trigger == ringlog::StageIntervalIDSend2Drv && !send2drvFilled) {
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage2Localtime);
  }
  *p++ = ',';
  if (hasDelay && trigger != ringlog::StageIntervalIDSend2Drv) {
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage2Localtime);
  }
  *p++ = '\n';
  return p;
}

std::string outputOneRecordText(const Record& rec) {
  char buf[MaxLineBytes];
  RecordFormatter f;
  return std::string(buf, f.Text(buf, rec));
}

std::string outputOneRecordCSV(const Record& rec) {
  char buf[MaxLineBytes];
  RecordFormatter f;
  return std::string(buf, f.CSVRow(buf, rec));
}

}  // namespace lumo::decode
