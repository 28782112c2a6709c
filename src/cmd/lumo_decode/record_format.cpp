#include "cmd/lumo_decode/record_format.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace lumo::decode {

namespace {

using ringlog::Record;

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putU64(char* p, uint64_t v) {
  fmt::format_int f(v);
  std::memcpy(p, f.data(), f.size());
  return p + f.size();
}

char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* putFixed2(char* p, double v) {
  // Large enough for any double in %.2f form.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return put(p, std::string_view(buf, static_cast<size_t>(n)));
}

char* putDottedAddr(char* p, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      *p++ = '.';
    }
    p = putU64(p, b[i]);
  }
  return p;
}

char* putQuad(char* p, const models::QuadKey& key) {
  const uint8_t* b = key.bytes.data();
  p = putDottedAddr(p, b);
  *p++ = ':';
  p = putU64(p, static_cast<unsigned>(b[4] << 8 | b[5]));
  p = put(p, "->");
  p = putDottedAddr(p, b + 6);
  *p++ = ':';
  return putU64(p, static_cast<unsigned>(b[10] << 8 | b[11]));
}

// "label@tskey/localtime"
char* putSlot(char* p, std::string_view label, uint32_t tsKey, uint64_t localtime) {
  p = put(p, label);
  *p++ = '@';
  p = putU64(p, tsKey);
  *p++ = '/';
  return putU64(p, localtime);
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
  auto name = ringlog::IDToStageInterval(trigger);
  return name ? *name : std::string_view("unknown");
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
    return models::StageIntervals[trigger - 1];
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
    return put(p, "0.00");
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

char* RecordFormatter::appendNanoTime(char* p, uint64_t ns) {
  if (ns == 0) {
    return p;
  }
  int64_t sec = static_cast<int64_t>(ns / 1000000000);
  if (sec != cachedSec_) {
    cachedLen_ = static_cast<size_t>(putLocalSeconds(cachedText_, sec) - cachedText_);
    cachedSec_ = sec;
  }
  p = put(p, std::string_view(cachedText_, cachedLen_));
  *p++ = '.';
  uint32_t frac = static_cast<uint32_t>(ns % 1000000000);
  for (int i = 8; i >= 0; i--) {
    p[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return p + 9;
}

std::string RecordFormatter::formatNanoTime(uint64_t ns) {
  char buf[64];
  return std::string(buf, appendNanoTime(buf, ns));
}

char* RecordFormatter::Text(char* p, const Record& rec) {
  uint8_t trigger = rec.TriggerStageInterval;
  SlotLabels labels = stageSlotLabels(trigger);
  p = appendNanoTime(p, rec.Stage0Localtime);
  p = put(p, "  ");
  p = putQuad(p, rec.QuadKey);
  p = put(p, "  ");
  p = put(p, triggerName(trigger));
  p = put(p, "  ");

  if (rec.StageCount == 3) {
    p = put(p, labels.s0);
    p = put(p, "  ");
    p = putSlot(p, labels.s0, rec.Stage0TsKey, rec.Stage0Localtime);
    *p++ = ' ';
    p = putSlot(p, labels.s1, rec.Stage1TsKey, rec.Stage1Localtime);
    *p++ = ' ';
    p = putSlot(p, labels.s2, rec.Stage2TsKey, rec.Stage2Localtime);
    p = put(p, "  send2drv=");
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage1Localtime);
    p = put(p, "us send2ack=");
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage2Localtime);
    return put(p, "us\n");
  }
  p = putSlot(p, labels.s0, rec.Stage0TsKey, rec.Stage0Localtime);
  *p++ = ' ';
  if (rec.Stage1Localtime != 0 && rec.Stage0Localtime != 0 && trigger == ringlog::StageIntervalIDSend2Drv) {
    p = putSlot(p, labels.s1, rec.Stage1TsKey, rec.Stage1Localtime);
    p = put(p, "  send2drv=");
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage1Localtime);
    return put(p, "us\n");
  }
  p = putSlot(p, labels.s2, rec.Stage2TsKey, rec.Stage2Localtime);
  if (rec.Stage2Localtime != 0 && rec.Stage0Localtime != 0) {
    p = put(p, "  ");
    p = put(p, primaryDelayLabel(trigger));
    *p++ = '=';
    p = appendDelayUs(p, rec.Stage0Localtime, rec.Stage2Localtime);
    return put(p, "us\n");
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
  p = put(p, triggerName(trigger));
  *p++ = ',';
  p = putU64(p, rec.StageCount);
  *p++ = ',';
  p = putU64(p, rec.Stage0TsKey);
  *p++ = ',';
  p = putU64(p, rec.Stage0Localtime);
  *p++ = ',';
  bool hasSlot1 = rec.Stage1TsKey != 0 || rec.Stage1Localtime != 0;
  if (hasSlot1) {
    p = putU64(p, rec.Stage1TsKey);
  }
  *p++ = ',';
  if (hasSlot1) {
    p = putU64(p, rec.Stage1Localtime);
  }
  *p++ = ',';
  bool hasSlot2 = rec.Stage2TsKey != 0 || rec.Stage2Localtime != 0;
  if (hasSlot2) {
    p = putU64(p, rec.Stage2TsKey);
  }
  *p++ = ',';
  if (hasSlot2) {
    p = putU64(p, rec.Stage2Localtime);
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
