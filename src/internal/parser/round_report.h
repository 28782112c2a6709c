// A finished round's result as one value: the round's record counters and, per aggregation key,
// the intervals by slot with what the result block, the push and the exporter are made from.
//
// A report is built by the round's finalize thread; the round's sinks receive it as an immutable
// shared value that readers may keep as long as they like. Header-only, so readers of reports
// need not link the parser.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/models/models.h"
#include "internal/stats/delay_histogram.h"
#include "internal/stats/stage_sample.h"

namespace lumo::parser {

// Per-round record counters, owned by the round loop.
struct RoundStats {
  int64_t Received = 0;
  int64_t ValidStage = 0;
  int64_t InvalidStage = 0;
};

// The delays of one stage interval of one key in the round, in microseconds.
struct IntervalResult {
  int64_t Count = 0;
  double SumUs = 0;  // exact: every delay widened to 64 bits, added in arrival order
  float MinUs = 0;   // with Buckets or percentiles; else 0
  float MaxUs = 0;
  uint64_t ExceedCount = 0;  // delays over the interval's threshold
  // The result block's figures (percentiles with parser.enable_percentile).
  stats::DelayMetrics Metrics;
  // Every delay counted in stats::DelayHistogram buckets, ascending; empty when the round was
  // not asked for histograms.
  std::vector<stats::BucketCount> Buckets;
};

// An interval's place in a key's results: empty, or one IntervalResult, with the interface of
// std::optional. The result is held on the heap, so an empty slot takes a pointer: a pod round
// has a hundred thousand keys of which each measures a few of the intervals. Copies are deep.
class IntervalSlot {
 public:
  IntervalSlot() = default;
  IntervalSlot(const IntervalSlot& other)
      : result_(other.result_ ? std::make_unique<IntervalResult>(*other.result_) : nullptr) {}
  IntervalSlot(IntervalSlot&&) noexcept = default;
  IntervalSlot& operator=(const IntervalSlot& other) {
    if (this != &other) {
      result_ = other.result_ ? std::make_unique<IntervalResult>(*other.result_) : nullptr;
    }
    return *this;
  }
  IntervalSlot& operator=(IntervalSlot&&) noexcept = default;

  bool has_value() const { return result_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Precondition: has_value().
  IntervalResult& operator*() { return *result_; }
  const IntervalResult& operator*() const { return *result_; }
  IntervalResult* operator->() { return result_.get(); }
  const IntervalResult* operator->() const { return result_.get(); }
  // A fresh result in place of whatever the slot held.
  IntervalResult& emplace() {
    result_ = std::make_unique<IntervalResult>();
    return *result_;
  }
  void reset() { result_.reset(); }

 private:
  std::unique_ptr<IntervalResult> result_;
};

// The results of one aggregation key: the whole host, or one source address.
struct RoundKeyResult {
  std::string SourceIP;  // models::AddressText of the address; empty for the host
  int64_t LogCnt = 0;    // log_cnt of the result block
  int64_t TupleCnt = 0;  // tuple_cnt of the result block
  bool Percentiles = false;
  // By interval slot (models::Slot); set for every interval of the round's level.
  std::array<IntervalSlot, models::IntervalCount> Intervals;
};

struct RoundReport {
  std::chrono::system_clock::time_point RoundStart;
  std::chrono::system_clock::time_point RoundEnd;
  RoundStats Stats;
  // The round was aggregated per source address (pod granularity).
  bool Pod = false;
  // Empty for a round without records; in pod granularity one entry per source address, in no
  // particular order.
  std::vector<RoundKeyResult> Keys;
  // Delays whose percentiles came from histograms because the round stored its limit
  // (parser.percentile_max_delays), and that limit.
  int64_t Approximated = 0;
  int64_t StoredDelayCap = 0;
};

// Takes a finished round: one of the round's outputs (the result file, the push, the exporter).
// Called on the round's finalize thread with the complete report. A sink logs its own failures
// and returns; a failure never keeps the round from the sinks after it. Finalize threads of
// consecutive rounds may overlap, so calls may come concurrently and, rarely, out of order.
using RoundSink = std::function<void(std::shared_ptr<const RoundReport>)>;

// The sink that follows every round, empty ones included (the exporter).
using RoundObserver = RoundSink;

}  // namespace lumo::parser
