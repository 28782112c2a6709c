// Delay accumulation for one stage interval during one round, and the metrics computed from it.
//
// Every delay is microseconds as a 32-bit float. A StageSample keeps running values (count,
// sum, maximum, exceed count) and, when StoreSamples is set, every delay in fixed-capacity
// chunks (64, 256, 1024, then 4096 delays each). A chunk never grows: when the last one is full
// a new one is appended, so storing millions of delays never moves what is already stored. The
// small steps keep an address of a pod round that saw a few more delays than the first chunk
// holds from taking a whole standard chunk.
//
// A round may cap how many delays its samples store (DelayBudget). Once the cap is spent, a
// sample that would store another delay starts a DelayHistogram and counts every later delay
// there; what it stored moves into the histogram a chunk at a time, one chunk per
// DrainEveryDelays later delays (moving millions of delays at once would stall the record
// path for tens of milliseconds), and whatever is left moves when the metrics are computed.
// Its percentiles are then within 1 % of the exact ones, while count, sum, average, minimum,
// maximum, deviation and exceed count stay exact.
//
// Not thread-safe: a sample is filled by one thread and read by another only after a hand-over.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "internal/stats/delay_histogram.h"

namespace lumo::stats {

inline constexpr uint32_t FirstDelayChunkCap = 64;
inline constexpr uint32_t StandardDelayChunkCap = 4096;
// Each chunk holds this many times the delays of the one before, up to the standard size.
inline constexpr uint32_t DelayChunkGrowth = 4;
// A sample over the cap moves one stored chunk into its histogram per this many delays (a power
// of two): a standard chunk every 256 delays empties the chunks 16 times faster than delays come.
inline constexpr int64_t DrainEveryDelays = 256;

// A block of delays with a capacity fixed at creation.
class DelayChunk {
 public:
  explicit DelayChunk(uint32_t capacity)
      : data_(std::make_unique_for_overwrite<float[]>(capacity)), capacity_(capacity) {}

  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }
  // Precondition: !full().
  void push_back(float v) {
    assert(size_ < capacity_);
    data_[size_++] = v;
  }
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::span<float> values() { return {data_.get(), size_}; }
  std::span<const float> values() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<float[]> data_;
  uint32_t size_ = 0;
  uint32_t capacity_;
};

using ChunkList = std::vector<DelayChunk>;

// Which metrics to compute.
struct MetricsOptions {
  bool EnableAvg = false;
  bool EnableMax = false;
  bool EnableMin = false;
  bool EnableStd = false;
  bool EnableExceed = false;
  bool EnableP50 = false;
  bool EnableP90 = false;
  bool EnableP95 = false;
  bool EnableP99 = false;
  bool EnableP999 = false;
  bool EnableP99Stat = false;

  // Average, maximum and exceed count come from a plain scan; everything else needs the
  // delays in ascending order.
  bool needsSortedPass() const {
    return EnableMin || EnableStd || EnableP50 || EnableP90 || EnableP95 || EnableP99 || EnableP999 ||
           EnableP99Stat;
  }
};

inline constexpr MetricsOptions DefaultMetricsOptions{
    .EnableAvg = true, .EnableMax = true, .EnableExceed = true};
inline constexpr MetricsOptions FullMetricsOptions{
    .EnableAvg = true,
    .EnableMax = true,
    .EnableMin = true,
    .EnableStd = true,
    .EnableExceed = true,
    .EnableP50 = true,
    .EnableP90 = true,
    .EnableP95 = true,
    .EnableP99 = true,
    .EnableP999 = true,
    .EnableP99Stat = true,
};

// The metrics of one interval; a field that was not computed is 0.
struct DelayMetrics {
  int64_t Cnt = 0;
  float Min = 0;
  float Max = 0;
  float Avg = 0;
  float Std = 0;
  float P50 = 0;
  float P90 = 0;
  float P95 = 0;
  float P99 = 0;
  float P999 = 0;
  float P99Avg = 0;  // mean of the delays up to the 99 % cut position
  float P99Std = 0;  // population standard deviation of the same delays
  uint64_t ExceedCount = 0;

  // One result line without a line break:
  //   "<name>[source_ip=<ip>]: cnt=<n> avg=<avg>us max=<max>us exceed_thresh_cnt=<n>"
  // (the bracket part only when sourceIP is not empty); avg and max with two decimals,
  // correctly rounded from the 32-bit value. interval does not influence the text.
  std::string StringWithSourceIP(std::string_view name, std::string_view interval,
                                 std::string_view sourceIP) const;

  bool operator==(const DelayMetrics&) const = default;
};

// How many delays the samples of one round may still store for exact percentiles; shared by
// every sample of the round and touched by the round's filling thread only.
struct DelayBudget {
  explicit DelayBudget(int64_t cap) : Cap(cap), Remaining(cap) {}
  int64_t Cap;
  int64_t Remaining;
};

struct StageSample {
  // The interval name; NewStageSample keeps it in static storage.
  std::string_view Stage;
  int64_t Count = 0;
  double Sum = 0;
  uint64_t ExceedCount = 0;     // delays strictly above ExceedThresholdUs
  float Max = 0;                // meaningful only when hasMax is set
  float ExceedThresholdUs = 0;  // 0 or less: exceed counting off
  bool hasMax = false;
  bool StoreSamples = false;  // keep every delay in DelayChunks
  ChunkList DelayChunks;
  // The round's cap on stored delays; null: no cap. Must outlive the sample's filling.
  DelayBudget* Budget = nullptr;
  // Set once this sample needed to store a delay beyond the round's cap; from then on it counts
  // every later delay, and DelayChunks (which takes no more delays) moves into it (see above).
  std::unique_ptr<DelayHistogram> Histogram;

  void AddDelay(float delay) {
    Count++;
    Sum += static_cast<double>(delay);
    if (!hasMax || delay > Max) {
      Max = delay;
      hasMax = true;
    }
    if (ExceedThresholdUs > 0 && delay > ExceedThresholdUs) {
      ExceedCount++;
    }
    if (StoreSamples) {
      if (Histogram) {
        Histogram->Add(delay);
        if (!DelayChunks.empty() && (Count & (DrainEveryDelays - 1)) == 0) [[unlikely]] {
          drainChunk();
        }
      } else if (Budget == nullptr) {
        storeDelay(delay);
      } else if (Budget->Remaining > 0) {
        Budget->Remaining--;
        storeDelay(delay);
      } else {
        Histogram = std::make_unique<DelayHistogram>();
        Histogram->Add(delay);
      }
    }
  }

  // Merges other (same Stage only; nullptr and other stages are ignored). Stored delays of
  // other are replayed through AddDelay, so this sample's threshold, storage and budget apply;
  // a histogram of other is merged into this sample's (which this sample then starts, when
  // storing); otherwise only the running values are merged.
  void Add(const StageSample* other);

  // Metrics from the running values only: Cnt, Avg, Max, ExceedCount.
  DelayMetrics StreamingMetrics() const;

  // The metrics of this sample: from its histogram when it went over the cap (the stored
  // delays not moved yet move first; see ApproximateMetrics), from its stored delays when it
  // stores (CalculateDelayMetricsFromChunks, which sorts the chunks in place), else
  // StreamingMetrics(). Options that need no ordering always take StreamingMetrics(): a sample
  // may store its delays for Buckets alone.
  DelayMetrics Metrics(float threshold, const MetricsOptions& options);

  // Every delay of the sample counted in DelayHistogram buckets, and the smallest one; empty
  // and 0 when it stores no delays. Moves the stored delays into the histogram (and frees them),
  // so call it after Metrics. A sample within the cap that stores one chunk (most addresses of a
  // pod round) is counted straight from that chunk, sorted in place, without a histogram.
  std::vector<BucketCount> Buckets(float* min);

  // Delays whose percentiles come from a histogram: every delay of a sample that went over the
  // cap (those still in its chunks included), or 0.
  int64_t ApproximatedCount() const;

 private:
  // Starts the histogram, when there is none, with every stored delay and frees the chunks.
  void spill();
  // Moves the last stored chunk into the histogram and frees it.
  void drainChunk();
  // Buckets of one chunk's delays, the same as a histogram of them would give.
  static std::vector<BucketCount> chunkBuckets(DelayChunk& chunk, float* min);
  void storeDelay(float delay) {
    if (DelayChunks.empty() || DelayChunks.back().full()) [[unlikely]] {
      addChunk();
    }
    DelayChunks.back().push_back(delay);
  }
  // Appends the next chunk (64, 256, 1024, then 4096 delays); kept out of the per-record
  // path.
  void addChunk();
};

// An empty sample of the given interval.
StageSample NewStageSample(models::Interval interval);
// The same by name, for tests and benchmarks: a name of the interval table is not copied; any
// other is kept once for the life of the process.
StageSample NewStageSample(std::string_view stage);

// Metrics of the delays in chunks. With options that need ordering (see needsSortedPass)
// every chunk is sorted ascending in place and the chunks are merged through a heap of chunk
// indices; every metric comes from that one merge. Otherwise one scan in stored order.
// threshold (microseconds) > 0 enables the exceed count (delays strictly above it).
DelayMetrics CalculateDelayMetricsFromChunks(std::span<DelayChunk> chunks, float threshold,
                                             const MetricsOptions& options);

// Metrics of a sample that went over the cap, from its histogram (delays still in its chunks
// are not seen: StageSample::Metrics moves them first), at the same options and percentile
// positions as the sorted pass. Exact: Cnt, Min, Max, Avg (the running sum), Std (the histogram's sum of
// squares), ExceedCount (the sample's own count, taken with its ExceedThresholdUs). Within
// 0.79 % of the exact value: every percentile (the midpoint of the bucket holding the position;
// position 0 and the last position are the exact minimum and maximum) and P99Avg (each delay up
// to the cut position taken at its bucket's midpoint). P99Std is computed from the same
// midpoints; its error is at most 0.79 % of the root mean square of those delays.
// Precondition: sample.Histogram is set.
DelayMetrics ApproximateMetrics(const StageSample& sample, const MetricsOptions& options);

}  // namespace lumo::stats
