/*
 * Produces a synthetic or replayed stream of binary trace records, spreads it over several
 * in-memory files and counts exactly what was stored. The parsers turn option text into the
 * workload settings; Generator draws Items from those settings, and SplitReplayItems cuts existing
 * bytes into Items instead. Simulator::Tick places the Items into one ring buffer per file, and
 * Read drains them. A record may be split, in which case its second part waits in the file until
 * the next Tick or FinishPending. Each file's mutex guards its buffer and waiting tail, while a
 * separate mutex guards the totals, which Format prints and ParseTotals reads back.
 */
#include "tools/modsim/workload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "internal/models/models.h"

namespace lumo::modsim {
namespace {

// Empty parts are kept, so callers can reject them: "a,,b" gives three parts, "a," gives "a" and
// "", and an empty text gives one empty part. The parts are views into text and must not outlive
// it.
std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The <= lets a trailing separator yield its empty last part. After the last part start is
  // text.size() + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<double> toDouble(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  // from_chars for double is available in libstdc++ 12.
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be consumed, so "1.5x" is refused. from_chars also accepts "inf" and
  // "nan", which isfinite rules out.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<int64_t> toInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Unlike toInt this covers the full 64-bit counters and accepts no minus sign; a value too large
// for the type gives nullopt.
std::optional<uint64_t> toUint(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Stray bytes never begin a record ('B') and are not line feeds, so a reader that skips
// them one by one ends exactly at the next record.
using namespace std::string_view_literals;
// The sv suffix keeps the zero byte inside the view, where a plain C string would end. The literal
// is broken before "A" because a hex escape takes in every hex digit that follows it.
constexpr std::string_view kStrayAlphabet =
    "\x01\x02\x7f\x00xyz#\xff"
    "A"sv;

}  // namespace

uint64_t LatencyDist::SampleNs(std::mt19937_64& rng) const {
  double us = a;
  switch (kind) {
    case Kind::Fixed:
      us = a;
      break;
    case Kind::Uniform:
      us = std::uniform_real_distribution<double>(a, b)(rng);
      break;
    case Kind::Exp:
      // The distribution takes a rate, so a is the mean: exp:250 averages 250 us.
      us = std::exponential_distribution<double>(1.0 / a)(rng);
      break;
    case Kind::LogNormal:
      // Since log(a) is the mean of the logarithm, a is the median latency in microseconds; b is
      // the spread of the logarithm.
      us = std::lognormal_distribution<double>(std::log(a), b)(rng);
      break;
  }
  // Written as a negation so that NaN becomes 0 as well as negative values.
  if (!(us >= 0)) {
    us = 0;
  }
  // The cap of 1e12 us becomes 1e15 ns, well within what llround can return; without it a
  // long-tailed sample could overflow.
  return static_cast<uint64_t>(std::llround(std::min(us, 1e12) * 1000.0));
}

// Expects a name followed by its numbers, such as uniform:10:900, all in microseconds except the
// second lognormal one. A wrong count of numbers is an error, as is a negative one.
Result<LatencyDist> ParseLatencyDist(std::string_view text) {
  auto parts = splitOn(text, ':');
  auto bad = [&] { return std::unexpected(Errorf("invalid latency distribution \"{}\"", text)); };
  std::vector<double> nums;
  for (size_t i = 1; i < parts.size(); i++) {
    auto v = toDouble(parts[i]);
    if (!v || *v < 0) {
      return bad();
    }
    nums.push_back(*v);
  }
  LatencyDist d;
  if (parts[0] == "fixed" && nums.size() == 1) {
    d = {LatencyDist::Kind::Fixed, nums[0], 0};
  } else if (parts[0] == "uniform" && nums.size() == 2 && nums[0] <= nums[1]) {
    d = {LatencyDist::Kind::Uniform, nums[0], nums[1]};
  } else if (parts[0] == "exp" && nums.size() == 1 && nums[0] > 0) {
    // Zero is refused because sampling divides by this value; lognormal refuses it because it
    // takes the logarithm.
    d = {LatencyDist::Kind::Exp, nums[0], 0};
  } else if (parts[0] == "lognormal" && nums.size() == 2 && nums[0] > 0) {
    d = {LatencyDist::Kind::LogNormal, nums[0], nums[1]};
  } else {
    return bad();
  }
  return d;
}

// One bad entry fails the whole list. Duplicates are kept, so an address given twice is picked
// twice as often.
Result<std::vector<Endpoint>> ParseEndpoints(std::string_view text) {
  std::vector<Endpoint> out;
  for (auto part : splitOn(text, ',')) {
    auto bad = [&] {
      return std::unexpected(Errorf("invalid address \"{}\", want a.b.c.d:port or a.b.c.d+count:port", part));
    };
    size_t colon = part.rfind(':');
    if (colon == std::string_view::npos) {
      return bad();
    }
    std::string_view host = part.substr(0, colon);
    int64_t count = 1;
    if (size_t plus = host.find('+'); plus != std::string_view::npos) {
      auto n = toInt(host.substr(plus + 1));
      // The upper limit of 16777216 bounds how many endpoints a single entry can add to the list.
      if (!n || *n < 1 || *n > (1 << 24)) {
        return bad();
      }
      count = *n;
      host = host.substr(0, plus);
    }
    auto octets = splitOn(host, '.');
    auto port = toInt(part.substr(colon + 1));
    if (octets.size() != 4 || !port || *port < 0 || *port > 65535) {
      return bad();
    }
    Endpoint e;
    for (size_t i = 0; i < 4; i++) {
      auto v = toInt(octets[i]);
      if (!v || *v < 0 || *v > 255) {
        return bad();
      }
      e.addr[i] = static_cast<uint8_t>(*v);
    }
    e.port = static_cast<uint16_t>(*port);
    // count consecutive addresses from the given one (a many-client host).
    uint32_t first =
        (uint32_t{e.addr[0]} << 24) | (uint32_t{e.addr[1]} << 16) | (uint32_t{e.addr[2]} << 8) | e.addr[3];
    for (int64_t i = 0; i < count; i++) {
      // Counting on the 32-bit value carries between octets: a last octet of 254 with +3 gives
      // 254, 255, then 0 with the third octet one higher. Past the highest address it wraps to
      // zero.
      const uint32_t a = first + static_cast<uint32_t>(i);
      e.addr = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                static_cast<uint8_t>(a)};
      out.push_back(e);
    }
  }
  return out;
}

// Weights are relative and need not add up to 100: in "2:50,11:30,0:10,12:10" value 2 gets 50 of
// 100. A repeated value stays as two pairs, so its weights add up when drawn.
Result<std::vector<std::pair<int, double>>> ParseWeights(std::string_view text, int maxValue) {
  std::vector<std::pair<int, double>> out;
  double sum = 0;
  for (auto part : splitOn(text, ',')) {
    size_t colon = part.find(':');
    auto bad = [&] { return std::unexpected(Errorf("invalid weight \"{}\", want value:weight", part)); };
    if (colon == std::string_view::npos) {
      return bad();
    }
    auto value = toInt(part.substr(0, colon));
    auto weight = toDouble(part.substr(colon + 1));
    if (!value || *value < 0 || *value > maxValue || !weight || *weight < 0) {
      return bad();
    }
    out.emplace_back(static_cast<int>(*value), *weight);
    sum += *weight;
  }
  // Single weights may be zero, but the draw divides by the sum, so at least one must be positive.
  if (!(sum > 0)) {
    return std::unexpected(Errorf("weights \"{}\" sum to zero", text));
  }
  return out;
}

Result<std::map<int, LatencyDist>> ParseLatencyMap(std::string_view text) {
  std::map<int, LatencyDist> out;
  // Needed because splitOn returns one empty part for an empty text, which the loop would reject.
  if (text.empty()) {
    return out;
  }
  for (auto part : splitOn(text, ';')) {
    size_t eq = part.find('=');
    auto stage = eq == std::string_view::npos ? std::nullopt : toInt(part.substr(0, eq));
    if (!stage || *stage < 0 || *stage > 255) {
      return std::unexpected(Errorf("invalid latency entry \"{}\", want stage=distribution", part));
    }
    auto dist = ParseLatencyDist(part.substr(eq + 1));
    if (!dist) {
      return std::unexpected(dist.error());
    }
    // A stage listed twice keeps its last distribution.
    out[static_cast<int>(*stage)] = *dist;
  }
  return out;
}

StageTotals Totals::All() const {
  StageTotals all;
  for (const auto& [stage, t] : stages) {
    all.sent += t.sent;
    all.dropped += t.dropped;
    all.latencySumNs += t.latencySumNs;
    all.overThreshold += t.overThreshold;
  }
  return all;
}

std::string Totals::Format(double thresholdUs) const {
  std::string out =
      fmt::format("modsim totals begin elapsed={:.3f}s threshold_us={}\n", elapsedSec, thresholdUs);
  // ParseTotals looks these words up by key and picks the line by its prefix, so both functions
  // must change together. It does not read the interval or the "all" line; All() recomputes the
  // sum.
  auto line = [&](std::string head, const StageTotals& t) {
    out += fmt::format("{} sent={} dropped={} latency_sum_ns={} over_threshold={}\n", head, t.sent, t.dropped,
                       t.latencySumNs, t.overThreshold);
  };
  for (const auto& [stage, t] : stages) {
    const auto interval = models::IntervalEndingAt(static_cast<models::StageType>(stage));
    line(fmt::format("stage={} interval={}", stage, interval ? models::Name(*interval) : "none"), t);
  }
  line("all", All());
  out += fmt::format("bytes stray={} line_feeds={} option={} splits={}\n", strayBytes, lineFeeds, optionBytes,
                     splitWrites);
  out += "modsim totals end\n";
  return out;
}

Result<Totals> ParseTotals(std::string_view text) {
  // The last begin line wins, so after several printouts the newest block is read. If that block
  // has no end line yet the result is an error, even when an earlier one is complete.
  size_t begin = text.rfind("modsim totals begin");
  if (begin == std::string_view::npos || text.find("modsim totals end", begin) == std::string_view::npos) {
    return std::unexpected(Error("no totals block"));
  }
  Totals t;
  std::istringstream in{std::string(text.substr(begin))};
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> kv;
    std::istringstream words(line);
    std::string w;
    std::string first;
    while (words >> w) {
      if (first.empty()) {
        first = w;
      }
      size_t eq = w.find('=');
      if (eq != std::string::npos) {
        kv[w.substr(0, eq)] = w.substr(eq + 1);
      }
    }
    // A missing or malformed number reads as 0 and raises no error; kv[key] supplies an empty
    // string for an absent key.
    auto num = [&](const char* key) { return toUint(kv[key]).value_or(0); };
    if (line.starts_with("stage=")) {
      auto& s = t.stages[static_cast<int>(num("stage"))];
      s = {num("sent"), num("dropped"), num("latency_sum_ns"), num("over_threshold")};
    } else if (line.starts_with("bytes ")) {
      t.strayBytes = num("stray");
      t.lineFeeds = num("line_feeds");
      t.optionBytes = num("option");
      t.splitWrites = num("splits");
    } else if (line.starts_with("modsim totals begin")) {
      std::string e = kv["elapsed"];
      if (!e.empty() && e.back() == 's') {
        e.pop_back();
      }
      t.elapsedSec = toDouble(e).value_or(0);
    }
  }
  return t;
}

// Strictly greater: at a threshold of 300, 300000 ns does not count and 300001 ns does. Both sides
// are rounded to single precision, so switching to double could change borderline counts.
bool OverThreshold(uint64_t latencyNs, double thresholdUs) {
  float delayUs = static_cast<float>(latencyNs) / 1000.0f;
  return delayUs > static_cast<float>(thresholdUs);
}

// At least one byte, because every position is taken modulo data_.size(), and RemoveFile asks for
// a capacity of 0.
StreamBuffer::StreamBuffer(size_t capacity) : data_(std::max<size_t>(capacity, 1)) {}

// The caller must have checked that the bytes fit. With capacity 10, head_ 7 and size_ 2, the
// write starts at 9: of 4 bytes, 1 goes to the end and 3 wrap to the start.
void StreamBuffer::put(std::string_view bytes) {
  size_t tailPos = (head_ + size_) % data_.size();
  size_t first = std::min(bytes.size(), data_.size() - tailPos);
  std::memcpy(data_.data() + tailPos, bytes.data(), first);
  std::memcpy(data_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

// All or nothing: head is stored only if tailSize more bytes would fit too, so the later
// AppendTail cannot fail. While a tail is outstanding everything else is refused, since it would
// land in the middle of the split record.
bool StreamBuffer::Append(std::string_view head, size_t tailSize) {
  if (reserved_ > 0 || size_ + head.size() + tailSize > data_.size()) {
    return false;
  }
  put(head);
  reserved_ = tailSize;
  return true;
}

// Bytes beyond the reservation are cut off, so with nothing reserved this stores nothing. Clearing
// the reservation lets Append accept data again.
void StreamBuffer::AppendTail(std::string_view tail) {
  // The room was reserved for exactly this many bytes.
  put(tail.substr(0, std::min(tail.size(), reserved_)));
  reserved_ = 0;
}

// Takes whatever is there, up to max, without regard to record boundaries; an empty buffer gives
// 0. The second copy covers the part that wrapped to the start.
size_t StreamBuffer::Read(uint8_t* out, size_t max) {
  size_t n = std::min(max, size_);
  size_t first = std::min(n, data_.size() - head_);
  std::memcpy(out, data_.data() + head_, first);
  std::memcpy(out + first, data_.data(), n - first);
  head_ = (head_ + n) % data_.size();
  size_ -= n;
  return n;
}

std::string EncodeRecord(const Endpoint& src, const Endpoint& dst, uint64_t localtimeNs, uint64_t latencyNs,
                         uint32_t tsKey, uint8_t stage, uint8_t option) {
  std::string r(models::BlockSizeDelta, '\0');
  // Writes the lowest byte first whatever the host's byte order: port 443, 0x01BB, becomes BB 01
  // here, while the destination port below becomes 01 BB.
  auto put = [&](size_t off, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) {
      r[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  r[models::startMarkerOffset] = static_cast<char>(models::recordStartMarker);
  r[models::versionOffset] = static_cast<char>(models::RelayVersionDelta);
  std::memcpy(r.data() + models::srcAddrOffset, src.addr.data(), 4);
  std::memcpy(r.data() + models::dstAddrOffset, dst.addr.data(), 4);
  put(models::srcPortOffset, src.port, 2);                      // little-endian
  r[models::dstPortOffset] = static_cast<char>(dst.port >> 8);  // big-endian
  r[models::dstPortOffset + 1] = static_cast<char>(dst.port & 0xFF);
  put(models::localtimeOffset, localtimeNs, 8);
  put(models::latencyOffset, latencyNs, 8);
  put(models::tsKeyOffset, tsKey, 4);
  r[models::stageOffset] = static_cast<char>(stage);
  r[models::deltaOptionOffset] = static_cast<char>(option);
  r[models::endMarkerOffset] = static_cast<char>(models::recordEndMarker);
  return r;
}

std::string EncodeRecord6(const Endpoint& src, const Endpoint& dst, uint64_t localtimeNs, uint64_t latencyNs,
                          uint32_t tsKey, uint8_t stage) {
  // The first 40 bytes are a version-102 record without its IPv4 addresses and option data.
  std::string r =
      EncodeRecord(Endpoint{{}, src.port}, Endpoint{{}, dst.port}, localtimeNs, latencyNs, tsKey, stage, 0);
  r[models::versionOffset] = static_cast<char>(models::RelayVersionDelta6);
  r.resize(models::BlockSizeDelta6, '\0');
  // The four IPv4 bytes become the last four of the 16, behind the unique-local first byte 0xfd,
  // so different IPv4 endpoints stay different as IPv6 ones.
  auto putAddress = [&](size_t off, const Endpoint& e) {
    r[off] = static_cast<char>(0xfd);
    std::memcpy(r.data() + off + 12, e.addr.data(), 4);
  };
  putAddress(models::srcAddr6Offset, src);
  putAddress(models::dstAddr6Offset, dst);
  r[models::endMarker6Offset] = static_cast<char>(models::recordEndMarker);
  return r;
}

// Spreads the share evenly over the source indexes: with 0.25, the whole part of k * share steps
// up at k = 3, 7, 11 and so on. It depends only on the index, so a source keeps its address family
// for the whole run.
bool IsIPv6Source(size_t k, double share) {
  const auto whole = [share](size_t n) { return static_cast<uint64_t>(static_cast<double>(n) * share); };
  return share > 0 && whole(k + 1) > whole(k);
}

namespace {
// The distribution yields a position in pairs, not the value, so callers look up .first at that
// position. The list must not be empty.
template <class Pairs>
std::discrete_distribution<size_t> weightsOf(const Pairs& pairs) {
  std::vector<double> w;
  for (const auto& p : pairs) {
    w.push_back(p.second);
  }
  return std::discrete_distribution<size_t>(w.begin(), w.end());
}
}  // namespace

Generator::Generator(const WorkloadConfig& config)
    : config_(config),
      rng_(config.seed),
      stagePick_(weightsOf(config.stageMix)),
      optionPick_(weightsOf(config.optionMix)) {}

// The result is stray bytes, a line feed, the record and its option data, in that order, the first
// two being optional. The source and destination lists must not be empty, as the index is taken
// modulo their size.
Item Generator::Next(uint64_t nowNs) {
  Item item;
  std::uniform_real_distribution<double> coin(0, 1);
  // A probability of zero draws no random number, so switching a feature on also changes the rest
  // of the sequence for the same seed.
  if (config_.strayProb > 0 && coin(rng_) < config_.strayProb) {
    size_t n = 1 + rng_() % 3;
    for (size_t i = 0; i < n; i++) {
      item.bytes += kStrayAlphabet[rng_() % kStrayAlphabet.size()];
    }
    item.prefixStray = n;
  }
  if (config_.lineFeedProb > 0 && coin(rng_) < config_.lineFeedProb) {
    item.bytes += '\n';
    item.prefixLineFeeds = 1;
  }
  item.stage = config_.stageMix[stagePick_(rng_)].first;
  auto dist = config_.latency.find(item.stage);
  item.latencyNs = (dist == config_.latency.end() ? config_.defaultLatency : dist->second).SampleNs(rng_);
  const size_t srcIndex = rng_() % config_.sources.size();
  const Endpoint& src = config_.sources[srcIndex];
  const Endpoint& dst = config_.destinations[rng_() % config_.destinations.size()];
  auto option = static_cast<uint8_t>(config_.optionMix[optionPick_(rng_)].first);
  // The IPv6 form carries no option data, so the option drawn above goes unused and optionBytes is
  // not set.
  if (IsIPv6Source(srcIndex, config_.ipv6Share)) {
    item.bytes += EncodeRecord6(src, dst, nowNs, item.latencyNs, ++tsKey_, static_cast<uint8_t>(item.stage));
    return item;
  }
  item.bytes +=
      EncodeRecord(src, dst, nowNs, item.latencyNs, ++tsKey_, static_cast<uint8_t>(item.stage), option);
  // The option byte fixes how many bytes follow. They are random and may look like a record start,
  // so a reader has to skip them by length.
  item.optionBytes = models::GetSkipSize(option, true);
  for (size_t i = 0; i < item.optionBytes; i++) {
    item.bytes += static_cast<char>(rng_() & 0xFF);
  }
  return item;
}

// Joining the items' bytes gives raw back unchanged. Bytes that start no record are gathered in
// front of the next one: 2 stray bytes, a line feed and a 40-byte record make one item of 43
// bytes.
std::vector<Item> SplitReplayItems(std::string_view raw) {
  std::vector<Item> items;
  Item pending;
  size_t i = 0;
  while (i < raw.size()) {
    auto byte = static_cast<uint8_t>(raw[i]);
    // A start needs the marker, this one version and a whole block within raw; other bytes become
    // prefix bytes one at a time.
    bool recordStart = byte == models::recordStartMarker && i + 1 < raw.size() &&
                       static_cast<uint8_t>(raw[i + 1]) == models::RelayVersionDelta &&
                       i + models::BlockSizeDelta <= raw.size();
    if (!recordStart) {
      pending.bytes += raw[i];
      if (byte == models::lineFeed) {
        pending.prefixLineFeeds++;
      } else {
        pending.prefixStray++;
      }
      i++;
      continue;
    }
    const auto* rec = reinterpret_cast<const uint8_t*>(raw.data() + i);
    uint8_t option = rec[models::deltaOptionOffset];
    size_t len = models::BlockSizeDelta;
    // A record with an unknown option or a wrong end marker is still replayed, but left out of the
    // totals.
    bool countable = models::IsValidOption(option) && rec[models::endMarkerOffset] == models::recordEndMarker;
    if (models::IsValidOption(option)) {
      size_t skip = models::GetSkipSize(option, true);
      if (i + len + skip <= raw.size()) {
        len += skip;
        pending.optionBytes = countable ? skip : 0;
      } else {
        // The option data is cut short by the end of raw: the item keeps only the block, and the
        // remaining bytes end up in the last item.
        countable = false;
      }
    }
    pending.bytes.append(raw.substr(i, len));
    pending.stage = rec[models::stageOffset];
    pending.latencyNs = models::LoadLE64(rec + models::latencyOffset);
    pending.countable = countable;
    items.push_back(std::move(pending));
    // A moved-from item may still hold its old counts, so the next one starts from a new object.
    pending = Item{};
    i += len;
  }
  if (!pending.bytes.empty()) {
    pending.countable = false;
    items.push_back(std::move(pending));
  }
  return items;
}

// generator_ is built from the member config_, so config_ must be declared before it. Split
// decisions have their own random engine, so they do not disturb the generated records.
Simulator::Simulator(WorkloadConfig config)
    : config_(std::move(config)), generator_(config_), rng_(config_.seed + 1) {
  for (int i = 0; i < std::max(config_.files, 1); i++) {
    files_.push_back(std::make_unique<File>(config_.bufferBytes));
  }
}

// An empty list switches replay off, and Tick generates records again. Nothing is locked here, so
// this must not run at the same time as Tick.
void Simulator::SetReplay(std::vector<Item> items, bool loop) {
  replay_ = std::move(items);
  replayLoop_ = loop;
  replayPos_ = 0;
}

bool Simulator::ReplayDone() const {
  return !replay_.empty() && !replayLoop_ && replayPos_ >= replay_.size();
}

bool Simulator::place(const Item& item, int fileIndex, bool maySplit, Totals& totals) {
  File& file = *files_[fileIndex];
  size_t recordOffset = item.prefixStray + item.prefixLineFeeds;
  // With 3 prefix bytes the cut falls between 4 and 42, leaving 1 to 39 of the 40 record bytes in
  // the first part. The random draw comes last, so items that cannot be split use none.
  bool split = maySplit && item.countable && config_.splitProb > 0 &&
               item.bytes.size() >= recordOffset + models::BlockSizeDelta &&
               std::uniform_real_distribution<double>(0, 1)(rng_) < config_.splitProb;
  // A split falls inside the 40 record bytes; the option data travels with the second part.
  size_t cut = split ? recordOffset + 1 + rng_() % (models::BlockSizeDelta - 1) : item.bytes.size();
  std::string_view bytes(item.bytes);
  bool ok = false;
  {
    // Storing the first part and keeping the tail is one step under the lock. The tail is a copy,
    // because Tick reuses the item for the next record.
    std::lock_guard lock(file.mu);
    ok = file.buffer.Append(bytes.substr(0, cut), bytes.size() - cut);
    if (ok && split) {
      file.tail = std::string(bytes.substr(cut));
    }
  }
  // A split record counts as sent already, although its second part is still waiting; the totals
  // hold for a reader only once FinishPending has run.
  if (item.countable) {
    auto& t = totals.stages[item.stage];
    if (ok) {
      t.sent++;
      t.latencySumNs += item.latencyNs;
      t.overThreshold += OverThreshold(item.latencyNs, config_.thresholdUs) ? 1 : 0;
      if (onSent) {
        onSent(item.stage, item.latencyNs);
      }
    } else {
      t.dropped++;
    }
  }
  // A refused item was not stored even in part, so its prefix and option bytes are not counted
  // either.
  if (ok) {
    totals.strayBytes += item.prefixStray;
    totals.lineFeeds += item.prefixLineFeeds;
    totals.optionBytes += item.optionBytes;
    totals.splitWrites += split ? 1 : 0;
  }
  return ok;
}

void Simulator::FinishPending() {
  for (int i = 0; i < Files(); i++) {
    bool wrote = false;
    {
      std::lock_guard lock(files_[i]->mu);
      if (!files_[i]->tail.empty()) {
        files_[i]->buffer.AppendTail(files_[i]->tail);
        files_[i]->tail.clear();
        wrote = true;
      }
    }
    // Called after the lock is released, so that the callback may call Read or HasData, which take
    // the same mutex.
    if (wrote && onData) {
      onData(i);
    }
  }
}

void Simulator::Tick(std::chrono::nanoseconds elapsed, uint64_t nowNs) {
  // Comes before every early return, so a waiting second part is written even when the rate is 0
  // or the replay has ended.
  FinishPending();
  if (config_.rate <= 0 || ReplayDone()) {
    return;
  }
  // The target is counted from the start, so rounding does not add up and a late tick catches up:
  // at 3000/s, 10 ms gives 30 records, and a next tick at 25 ms gives 75 - 30 = 45.
  auto target = static_cast<uint64_t>(config_.rate * std::chrono::duration<double>(elapsed).count());
  if (target <= due_) {
    return;
  }
  uint64_t n = target - due_;
  std::vector<int> live;
  for (int i = 0; i < Files(); i++) {
    if (!Removed(i)) {
      live.push_back(i);
    }
  }
  if (live.empty()) {
    // The records that had nowhere to go are written off, not owed to a later tick.
    due_ = target;
    return;
  }
  const auto files = static_cast<uint64_t>(live.size());
  // What this tick wrote is counted here and added to the totals once, and readers are told
  // once per file: at millions of records a second, a lock and a notification per record
  // would cost more than the records.
  Totals written;
  std::vector<bool> touched(files_.size(), false);
  Item generated;
  for (uint64_t i = 0; i < n; i++) {
    if (ReplayDone()) {
      break;
    }
    const Item* item = &generated;
    if (!replay_.empty()) {
      item = &replay_[replayPos_++];
      if (replayLoop_ && replayPos_ >= replay_.size()) {
        replayPos_ = 0;
      }
    } else {
      generated = generator_.Next(nowNs);
    }
    // Round robin over the live files; the modulo also covers a list that has shrunk since the
    // last tick. With n = 10 and 3 files, items 7, 8 and 9 are the last for three different files.
    int file = live[static_cast<size_t>(nextFile_) % live.size()];
    nextFile_ = (nextFile_ + 1) % static_cast<int>(files);
    // Only the last item of this tick for a file may be split: the file takes nothing
    // else until the second part is written at the next tick.
    if (place(*item, file, i + files >= n, written)) {
      touched[static_cast<size_t>(file)] = true;
    }
  }
  due_ = target;
  {
    // Until this point GetTotals does not see what the current tick has written.
    std::lock_guard lock(totalsMu_);
    for (const auto& [stage, t] : written.stages) {
      StageTotals& into = totals_.stages[stage];
      into.sent += t.sent;
      into.dropped += t.dropped;
      into.latencySumNs += t.latencySumNs;
      into.overThreshold += t.overThreshold;
    }
    totals_.strayBytes += written.strayBytes;
    totals_.lineFeeds += written.lineFeeds;
    totals_.optionBytes += written.optionBytes;
    totals_.splitWrites += written.splitWrites;
  }
  for (size_t f = 0; f < touched.size(); f++) {
    if (touched[f] && onData) {
      onData(static_cast<int>(f));
    }
  }
}

// Prepares the records up front so that Tick only copies them. Each pass repeats the same
// timestamps and keys. With items = 0 the replay stays empty and Tick keeps generating.
void Simulator::UsePool(size_t items, uint64_t nowNs) {
  std::vector<Item> pool;
  pool.reserve(items);
  for (size_t i = 0; i < items; i++) {
    pool.push_back(generator_.Next(nowNs));
  }
  SetReplay(std::move(pool), /*loop=*/true);
}

// Returns 0 for a removed file as well as for an empty one.
size_t Simulator::Read(int file, uint8_t* out, size_t max) {
  std::lock_guard lock(files_[file]->mu);
  if (files_[file]->removed) {
    return 0;
  }
  return files_[file]->buffer.Read(out, max);
}

void Simulator::RemoveFile(int file) {
  File& f = *files_[file];
  std::lock_guard lock(f.mu);
  f.removed = true;
  // Frees the memory and discards unread bytes and any reservation. If Tick already chose this
  // file, its records no longer fit in the one remaining byte and count as dropped.
  f.buffer = StreamBuffer(0);
  f.tail.clear();
}

bool Simulator::HasData(int file) {
  std::lock_guard lock(files_[file]->mu);
  return files_[file]->buffer.Size() > 0;
}

// Hands out a copy made under the lock; the elapsed time comes from the caller.
Totals Simulator::GetTotals(double elapsedSec) {
  std::lock_guard lock(totalsMu_);
  Totals t = totals_;
  t.elapsedSec = elapsedSec;
  return t;
}

// The order matters: StatusText gives the first two entries special values and derives the others
// from their position.
const std::array<std::string_view, 65> StatusKeys = {
    "dropped",
    "toobig",
    "sd_drop",
    "sd_squeeze",
    "qd_drops",
    "qd_requeues",
    "qd_overlimits",
    "ptype_all",
    "nic_rx_err",
    "nic_tx_err",
    "nic_rx_drop",
    "nic_tx_drop",
    "nic_collisions",
    "nic_rx_length_err",
    "nic_rx_over_err",
    "nic_rx_crc_err",
    "nic_rx_frame_err",
    "nic_rx_fifo_err",
    "nic_rx_missed_err",
    "nic_tx_aborted_err",
    "nic_tx_carrier_err",
    "nic_tx_fifo_err",
    "nic_tx_heartbeat_err",
    "nic_tx_window_err",
    "nic_rx_nohandler",
    "nic_rx_otherhost_drop",
    "retrans",
    "prune_called",
    "rcv_pruned",
    "ofo_pruned",
    "delayed_acks",
    "delayed_ack_locked",
    "delayed_ack_lost",
    "reno_recovery",
    "sack_recovery",
    "sack_reorder",
    "reno_reorder",
    "loss_failures",
    "fast_retrans",
    "timeouts",
    "loss_probes",
    "loss_probe_recovery",
    "mem_pressures",
    "mem_pressures_chrono",
    "spurious_rtos",
    "backlog_drop",
    "autocorking",
    "in_errs",
    "out_rsts",
    "abort_on_timeout",
    "abort_on_memory",
    "rcv_collapsed",
    "retrans_fail",
    "syn_retrans",
    "ofo_drop",
    "zerowin_drop",
    "rcvq_drop",
    "wqueue_toobig",
    "from_zerowin",
    "tw_overflow",
    "reqq_full_drop",
    "win_probe",
    "backlog_coalesce",
    "timeout_rehash",
    "ss_retrans",
};

std::string Simulator::StatusText(double elapsedSec) {
  uint64_t dropped = GetTotals(elapsedSec).All().dropped;
  // Whole seconds only, so the growing counters stay 0 during the first second. At 10 s sd_drop,
  // index 2, shows 30 and ss_retrans, index 64, shows 650.
  auto secs = static_cast<uint64_t>(elapsedSec);
  std::string out;
  for (size_t i = 0; i < StatusKeys.size(); i++) {
    // "dropped" is the generator's own count; "toobig" stays 0; the rest grow slowly with time.
    uint64_t v = i == 0 ? dropped : i == 1 ? 0 : (i + 1) * secs;
    out += fmt::format("{}: {}\n", StatusKeys[i], v);
  }
  return out;
}

}  // namespace lumo::modsim
