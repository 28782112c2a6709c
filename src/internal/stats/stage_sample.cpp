#include "internal/stats/stage_sample.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/models/models.h"

namespace lumo::stats {
namespace {

// Maps a float to an unsigned key with the same order (negative values below positive ones),
// so that sorting and heap comparisons work on integers. The mapping is a bijection, so a
// value read back from its key has exactly its original bits.
inline uint32_t orderedKey(float f) {
  uint32_t b = std::bit_cast<uint32_t>(f);
  return (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
}

inline float fromOrderedKey(uint32_t k) {
  uint32_t b = (k & 0x80000000u) != 0 ? (k & 0x7fffffffu) : ~k;
  return std::bit_cast<float>(b);
}

// Chunks below this size are sorted by comparison; a full chunk by a radix sort of its keys,
// which costs four linear passes instead of n log n comparisons.
constexpr uint32_t kRadixMinSize = 256;

// Sorts a chunk ascending in place. keysA and keysB hold at least chunk.size() entries.
void sortChunk(DelayChunk& chunk, uint32_t* keysA, uint32_t* keysB) {
  const uint32_t n = chunk.size();
  float* d = chunk.data();
  if (n < kRadixMinSize) {
    for (uint32_t i = 0; i < n; i++) {
      keysA[i] = orderedKey(d[i]);
    }
    std::sort(keysA, keysA + n);
    for (uint32_t i = 0; i < n; i++) {
      d[i] = fromOrderedKey(keysA[i]);
    }
    return;
  }
  uint32_t hist[4][256] = {};
  for (uint32_t i = 0; i < n; i++) {
    uint32_t k = orderedKey(d[i]);
    keysA[i] = k;
    hist[0][k & 0xff]++;
    hist[1][(k >> 8) & 0xff]++;
    hist[2][(k >> 16) & 0xff]++;
    hist[3][k >> 24]++;
  }
  uint32_t* src = keysA;
  uint32_t* dst = keysB;
  for (int pass = 0; pass < 4; pass++) {
    const int shift = 8 * pass;
    uint32_t* h = hist[pass];
    // Delays of one round share most of their exponent bits; a digit that is the same for
    // every key needs no pass.
    if (h[(src[0] >> shift) & 0xff] == n) {
      continue;
    }
    uint32_t offset = 0;
    for (int b = 0; b < 256; b++) {
      uint32_t c = h[b];
      h[b] = offset;
      offset += c;
    }
    for (uint32_t i = 0; i < n; i++) {
      uint32_t k = src[i];
      dst[h[(k >> shift) & 0xff]++] = k;
    }
    std::swap(src, dst);
  }
  for (uint32_t i = 0; i < n; i++) {
    d[i] = fromOrderedKey(src[i]);
  }
}

// A heap entry: the key of the chunk's current value in the high half, the chunk's index in
// the low half. Entries are unique, so equal values are ordered by chunk index; which of two
// equal values comes first changes no metric.
inline uint64_t heapEntry(uint32_t key, uint32_t chunk) {
  return (static_cast<uint64_t>(key) << 32) | chunk;
}

// Above every real entry (a chunk index is always below 0xffffffff).
constexpr uint64_t kHeapSentinel = ~uint64_t{0};

// Places x at pos and moves it down until no child is smaller. The right child is taken only
// when it is smaller than the left one. heap[size] holds the sentinel, so the right child can
// always be read and the choice between the children needs no branch.
inline void siftDown(uint64_t* heap, size_t size, size_t pos, uint64_t x) {
  size_t child;
  while ((child = 2 * pos + 1) < size) {
    const uint64_t left = heap[child];
    const uint64_t right = heap[child + 1];
    const bool takeRight = right < left;
    child += takeRight;
    const uint64_t c = takeRight ? right : left;
    if (!(c < x)) {
      break;
    }
    heap[pos] = c;
    pos = child;
  }
  heap[pos] = x;
}

struct Cursor {
  const float* p;
  const float* end;
};

// Per-chunk working storage of the merge; local for up to N entries.
template <class T, size_t N>
class SmallArray {
 public:
  explicit SmallArray(size_t n) {
    if (n > N) {
      heap_ = std::make_unique_for_overwrite<T[]>(n);
    }
  }
  T* data() { return heap_ ? heap_.get() : local_.data(); }

 private:
  std::array<T, N> local_;
  std::unique_ptr<T[]> heap_;
};

// Percentile positions: trunc(q * float(n - 1)), multiplied in single precision, ascending.
// Several percentiles may share one position. field points into the result.
struct PercentilePositions {
  struct Position {
    int64_t pos;
    float* field;
  };
  std::array<Position, 5> at;
  size_t size = 0;

  PercentilePositions(int64_t n, const MetricsOptions& o, DelayMetrics& m) {
    const float last = static_cast<float>(n - 1);
    auto add = [&](bool on, float q, float* field) {
      if (on) {
        at[size++] = {static_cast<int64_t>(q * last), field};
      }
    };
    add(o.EnableP50, 0.5f, &m.P50);
    add(o.EnableP90, 0.9f, &m.P90);
    add(o.EnableP95, 0.95f, &m.P95);
    add(o.EnableP99, 0.99f, &m.P99);
    add(o.EnableP999, 0.999f, &m.P999);
    std::stable_sort(at.begin(), at.begin() + size,
                     [](const Position& a, const Position& b) { return a.pos < b.pos; });
  }
};

// The last position of the lower-99 % statistics. It is taken from n, not n - 1, so it may lie
// above the P99 position.
int64_t lowerCutIndex(int64_t n) {
  return std::min(static_cast<int64_t>(static_cast<float>(n) * 0.99f), n - 1);
}

// Mean and population deviation from a count and the sums of values and squares; the
// deviation is taken around the mean rounded to 32 bits, and stays 0 unless the variance is
// positive.
void meanAndDeviation(double count, double sum, double sumSq, float* mean, float* deviation) {
  *mean = static_cast<float>(sum / count);
  const double avg = static_cast<double>(*mean);
  const double variance = sumSq / count - avg * avg;
  if (variance > 0 && deviation != nullptr) {
    *deviation = static_cast<float>(std::sqrt(variance));
  }
}

DelayMetrics calculateScan(std::span<DelayChunk> chunks, float threshold, const MetricsOptions& o) {
  int64_t count = 0;
  uint64_t exceed = 0;
  double sum = 0;
  float max = 0;
  bool hasMax = false;
  const bool exceedOn = o.EnableExceed && threshold > 0;
  for (const DelayChunk& chunk : chunks) {
    for (float v : chunk.values()) {
      if (o.EnableMax && (!hasMax || v > max)) {
        max = v;
        hasMax = true;
      }
      if (exceedOn && v > threshold) {
        exceed++;
      }
      count++;
      if (o.EnableAvg) {
        sum += static_cast<double>(v);
      }
    }
  }
  DelayMetrics m;
  if (count == 0) {
    return m;
  }
  m.Cnt = count;
  if (o.EnableMax && hasMax) {
    m.Max = max;
  }
  if (o.EnableAvg) {
    m.Avg = static_cast<float>(sum / static_cast<double>(count));
  }
  m.ExceedCount = exceed;
  return m;
}

// The non-empty chunks and the delays they hold.
struct ChunkCounts {
  size_t chunks = 0;
  int64_t values = 0;
};

// Sorts every non-empty chunk in place.
ChunkCounts sortChunks(std::span<DelayChunk> chunks) {
  ChunkCounts counts;
  uint32_t maxChunk = 0;
  for (DelayChunk& chunk : chunks) {
    if (!chunk.empty()) {
      counts.chunks++;
      counts.values += chunk.size();
      maxChunk = std::max(maxChunk, chunk.size());
    }
  }
  if (counts.values == 0) {
    return counts;
  }
  // Most samples of a pod round hold one small chunk: their scratch space is on the stack.
  SmallArray<uint32_t, 2 * kRadixMinSize> scratch(2 * static_cast<size_t>(maxChunk));
  for (DelayChunk& chunk : chunks) {
    if (!chunk.empty()) {
      sortChunk(chunk, scratch.data(), scratch.data() + maxChunk);
    }
  }
  return counts;
}

// Merges k sorted non-empty chunks through a binary heap and calls visit(i, v) for each of
// their values in ascending order (i counts from 0). Returns the smallest value.
template <class Visit>
float mergeSortedChunks(std::span<DelayChunk> chunks, size_t k, Visit&& visit) {
  // Up to 4 chunks need no allocation; the heap has one more slot for the sentinel.
  SmallArray<uint64_t, 5> heapStore(k + 1);
  SmallArray<Cursor, 4> cursorStore(k);
  uint64_t* heap = heapStore.data();
  Cursor* cursors = cursorStore.data();
  uint32_t j = 0;
  for (const DelayChunk& chunk : chunks) {
    if (!chunk.empty()) {
      cursors[j] = {chunk.data(), chunk.data() + chunk.size()};
      heap[j] = heapEntry(orderedKey(chunk.data()[0]), j);
      j++;
    }
  }
  size_t size = k;
  heap[size] = kHeapSentinel;
  for (size_t pos = size / 2; pos-- > 0;) {
    siftDown(heap, size, pos, heap[pos]);
  }
  const float min = fromOrderedKey(static_cast<uint32_t>(heap[0] >> 32));  // the first value of the merge
  int64_t i = 0;
  while (size > 0) {
    const uint64_t top = heap[0];
    const uint32_t ci = static_cast<uint32_t>(top);
    visit(i++, fromOrderedKey(static_cast<uint32_t>(top >> 32)));
    Cursor& c = cursors[ci];
    if (++c.p != c.end) {
      // Thousands of chunks are read in turns; fetch ahead within this one.
      __builtin_prefetch(c.p + 32);
      siftDown(heap, size, 0, heapEntry(orderedKey(*c.p), ci));
    } else if (--size > 0) {
      const uint64_t tail = heap[size];
      heap[size] = kHeapSentinel;
      siftDown(heap, size, 0, tail);
    }
  }
  return min;
}

// What one ascending pass over n delays collects into m: the sums, the exceed count, the
// percentiles at their positions and the lower-99 % sums. Visit every value in order, then
// Finish.
class SortedPass {
 public:
  SortedPass(int64_t n, float threshold, const MetricsOptions& o, DelayMetrics& m)
      : n_(n),
        threshold_(threshold),
        o_(o),
        m_(m),
        positions_(n, o, m),
        nextPos_(positions_.size > 0 ? positions_.at[0].pos : -1),
        p99Idx_(lowerCutIndex(n)),
        p99Stat_(o.EnableP99Stat && o.EnableP99),
        wantSum_(o.EnableAvg || o.EnableStd || p99Stat_),
        wantSumSq_(o.EnableStd || p99Stat_),
        exceedOn_(o.EnableExceed && threshold > 0) {}

  void Visit(int64_t i, float v) {
    if (wantSum_) {
      const double w = static_cast<double>(v);
      sum_ += w;
      if (wantSumSq_) {
        sumSq_ += w * w;
      }
    }
    if (exceedOn_ && !exceedFound_ && v > threshold_) {
      m_.ExceedCount = static_cast<uint64_t>(n_ - i);
      exceedFound_ = true;
    }
    if (i == nextPos_) {
      while (nextPosition_ < positions_.size && positions_.at[nextPosition_].pos == i) {
        *positions_.at[nextPosition_++].field = v;
      }
      nextPos_ = nextPosition_ < positions_.size ? positions_.at[nextPosition_].pos : -1;
    }
    if (p99Stat_ && i == p99Idx_) {
      p99Count_ = i + 1;
      p99Sum_ = sum_;
      p99SumSq_ = sumSq_;
    }
    lastValue_ = v;
  }

  // The count, the largest value and the means and deviations.
  void Finish() {
    m_.Cnt = n_;
    if (o_.EnableMax) {
      m_.Max = lastValue_;
    }
    if (o_.EnableAvg) {
      meanAndDeviation(static_cast<double>(n_), sum_, sumSq_, &m_.Avg, o_.EnableStd ? &m_.Std : nullptr);
    }
    if (p99Stat_ && p99Count_ > 0) {
      meanAndDeviation(static_cast<double>(p99Count_), p99Sum_, p99SumSq_, &m_.P99Avg, &m_.P99Std);
    }
  }

 private:
  const int64_t n_;
  const float threshold_;
  const MetricsOptions& o_;
  DelayMetrics& m_;
  PercentilePositions positions_;
  size_t nextPosition_ = 0;
  int64_t nextPos_;
  const int64_t p99Idx_;
  const bool p99Stat_;
  const bool wantSum_;
  const bool wantSumSq_;
  const bool exceedOn_;
  bool exceedFound_ = false;
  double sum_ = 0;
  double sumSq_ = 0;
  // The lower-99 % sums run over the same values in the same order as sum_ and sumSq_, so they
  // are the running sums taken at p99Idx_.
  double p99Sum_ = 0;
  double p99SumSq_ = 0;
  int64_t p99Count_ = 0;
  float lastValue_ = 0;
};

// Every figure from the delays in sorted order: the chunks are sorted, then merged in one
// ascending pass.
DelayMetrics calculateSorted(std::span<DelayChunk> chunks, float threshold, const MetricsOptions& o) {
  const ChunkCounts counts = sortChunks(chunks);
  DelayMetrics m;
  if (counts.values == 0) {
    return m;
  }
  SortedPass pass(counts.values, threshold, o, m);
  const float min =
      mergeSortedChunks(chunks, counts.chunks, [&pass](int64_t i, float v) { pass.Visit(i, v); });
  if (o.EnableMin) {
    m.Min = min;
  }
  pass.Finish();
  return m;
}

}  // namespace

std::string DelayMetrics::StringWithSourceIP(std::string_view name, std::string_view /*interval*/,
                                             std::string_view sourceIP) const {
  // fmt prints a float's exact binary value rounded to two decimals, ties to even.
  if (!sourceIP.empty()) {
    return fmt::format("{}[source_ip={}]: cnt={} avg={:.2f}us max={:.2f}us exceed_thresh_cnt={}", name,
                       sourceIP, Cnt, Avg, Max, ExceedCount);
  }
  return fmt::format("{}: cnt={} avg={:.2f}us max={:.2f}us exceed_thresh_cnt={}", name, Cnt, Avg, Max,
                     ExceedCount);
}

StageSample NewStageSample(models::Interval interval) {
  StageSample s;
  s.Stage = models::Name(interval);
  return s;
}

StageSample NewStageSample(std::string_view stage) {
  if (auto interval = models::IntervalNamed(stage)) {
    return NewStageSample(*interval);
  }
  // Names outside the table come only from tests; each is kept once.
  StageSample s;
  static std::mutex mu;
  static std::set<std::string, std::less<>> names;
  std::lock_guard lock(mu);
  s.Stage = *names.emplace(stage).first;
  return s;
}

void StageSample::addChunk() {
  // The chunk list is not reserved ahead: one exists per interval and source address, most of
  // them with a chunk or two, and growing it moves only chunk handles, never stored delays.
  DelayChunks.emplace_back(DelayChunks.empty() ? FirstDelayChunkCap
                                               : std::min(StandardDelayChunkCap,
                                                          DelayChunks.back().capacity() * DelayChunkGrowth));
}

void StageSample::spill() {
  if (!Histogram) {
    Histogram = std::make_unique<DelayHistogram>();
  }
  while (!DelayChunks.empty()) {
    drainChunk();
  }
  ChunkList().swap(DelayChunks);
}

void StageSample::drainChunk() {
  for (float v : DelayChunks.back().values()) {
    Histogram->Add(v);
  }
  DelayChunks.pop_back();
}

int64_t StageSample::ApproximatedCount() const {
  if (!Histogram) {
    return 0;
  }
  int64_t stored = 0;
  for (const DelayChunk& chunk : DelayChunks) {
    stored += chunk.size();
  }
  return Histogram->Count() + stored;
}

void StageSample::Add(const StageSample* other) {
  if (other == nullptr || other->Stage != Stage) {
    return;
  }
  if (other->Histogram) {
    // Its running values count every delay; its histogram and the chunks not moved into it
    // yet hold them.
    if (StoreSamples) {
      if (!Histogram) {
        spill();
      }
      Histogram->Merge(*other->Histogram);
      for (const DelayChunk& chunk : other->DelayChunks) {
        for (float v : chunk.values()) {
          Histogram->Add(v);
        }
      }
    }
  } else if (other->StoreSamples && !other->DelayChunks.empty()) {
    if (other == this) {
      // Replaying into the chunks being read would read what it appends.
      std::vector<float> copy;
      for (const DelayChunk& chunk : DelayChunks) {
        copy.insert(copy.end(), chunk.values().begin(), chunk.values().end());
      }
      for (float v : copy) {
        AddDelay(v);
      }
      return;
    }
    for (const DelayChunk& chunk : other->DelayChunks) {
      for (float v : chunk.values()) {
        AddDelay(v);
      }
    }
    return;
  }
  const int64_t count = other->Count;
  const double sum = other->Sum;
  Count += count;
  Sum += sum;
  if (other->hasMax && (!hasMax || other->Max > Max)) {
    Max = other->Max;
    hasMax = true;
  }
  ExceedCount += other->ExceedCount;
}

DelayMetrics StageSample::StreamingMetrics() const {
  DelayMetrics m;
  m.Cnt = Count;
  if (Count > 0) {
    m.Avg = static_cast<float>(Sum / static_cast<double>(Count));
  }
  m.Max = hasMax ? Max : 0;
  m.ExceedCount = ExceedCount;
  return m;
}

DelayMetrics StageSample::Metrics(float threshold, const MetricsOptions& options) {
  if (!options.needsSortedPass()) {
    return StreamingMetrics();
  }
  if (Histogram) {
    spill();
    return ApproximateMetrics(*this, options);
  }
  if (StoreSamples) {
    return CalculateDelayMetricsFromChunks(DelayChunks, threshold, options);
  }
  return StreamingMetrics();
}

std::vector<BucketCount> StageSample::Buckets(float* min) {
  *min = 0;
  if (!StoreSamples || Count == 0) {
    return {};
  }
  if (!Histogram && DelayChunks.size() == 1) {
    return chunkBuckets(DelayChunks.front(), min);
  }
  spill();
  *min = Histogram->Min();
  return Histogram->Buckets();
}

std::vector<BucketCount> StageSample::chunkBuckets(DelayChunk& chunk, float* min) {
  // The smallest value as the histogram takes it: the first of the smallest in stored order.
  float smallest = std::numeric_limits<float>::infinity();
  for (float v : chunk.values()) {
    if (v < smallest) {
      smallest = v;
    }
  }
  *min = smallest;
  // In the histogram's order (see DelayHistogram::BucketOf); after a sorted pass the chunk is
  // already in it.
  const auto byKey = [](float a, float b) { return orderedKey(a) < orderedKey(b); };
  if (!std::is_sorted(chunk.values().begin(), chunk.values().end(), byKey)) {
    SmallArray<uint32_t, 2 * kRadixMinSize> scratch(2 * static_cast<size_t>(chunk.size()));
    sortChunk(chunk, scratch.data(), scratch.data() + chunk.size());
  }
  size_t distinct = 0;
  uint32_t last = 0;
  for (float v : chunk.values()) {
    const uint32_t b = DelayHistogram::BucketOf(v);
    distinct += distinct == 0 || b != last ? 1 : 0;
    last = b;
  }
  std::vector<BucketCount> out;
  out.reserve(distinct);
  for (float v : chunk.values()) {
    const uint32_t b = DelayHistogram::BucketOf(v);
    if (out.empty() || out.back().bucket != b) {
      out.push_back({b, 0});
    }
    out.back().count++;
  }
  return out;
}

DelayMetrics CalculateDelayMetricsFromChunks(std::span<DelayChunk> chunks, float threshold,
                                             const MetricsOptions& options) {
  if (options.needsSortedPass()) {
    return calculateSorted(chunks, threshold, options);
  }
  return calculateScan(chunks, threshold, options);
}

DelayMetrics ApproximateMetrics(const StageSample& sample, const MetricsOptions& o) {
  const DelayHistogram& h = *sample.Histogram;
  DelayMetrics m;
  const int64_t n = h.Count();
  if (n == 0) {
    return m;
  }
  m.Cnt = n;
  if (o.EnableMin) {
    m.Min = h.Min();
  }
  if (o.EnableMax) {
    m.Max = h.Max();
  }
  if (o.EnableAvg) {
    meanAndDeviation(static_cast<double>(n), sample.Sum, h.SumSq(), &m.Avg, o.EnableStd ? &m.Std : nullptr);
  }
  if (o.EnableExceed) {
    m.ExceedCount = sample.ExceedCount;
  }

  PercentilePositions positions(n, o, m);
  const int64_t p99Idx = lowerCutIndex(n);
  const bool p99Stat = o.EnableP99Stat && o.EnableP99;
  size_t next = 0;
  int64_t below = 0;  // delays in the buckets before the current one
  double p99Sum = 0;
  double p99SumSq = 0;
  h.ForEachBucket([&](float value, uint64_t count) {
    const int64_t end = below + static_cast<int64_t>(count);
    for (; next < positions.size && positions.at[next].pos < end; next++) {
      const int64_t pos = positions.at[next].pos;
      // The ends of the order are known exactly.
      *positions.at[next].field = pos == 0 ? h.Min() : pos == n - 1 ? h.Max() : value;
    }
    if (p99Stat && below <= p99Idx) {
      const double taken = static_cast<double>(std::min(end, p99Idx + 1) - below);
      const double w = static_cast<double>(value);
      p99Sum += taken * w;
      p99SumSq += taken * (w * w);
    }
    below = end;
  });
  if (p99Stat) {
    meanAndDeviation(static_cast<double>(p99Idx + 1), p99Sum, p99SumSq, &m.P99Avg, &m.P99Std);
  }
  return m;
}

}  // namespace lumo::stats
