// One round's aggregation: per-key statistics for the whole host or per source address, and
// at the end of the round the results as one value (RoundReport) for the parser to write, push
// and hand to its observer.
//
// Threading: Process and CheckExceedAndWrite run on the round loop's thread only; Finalize runs
// on the round's finalize thread after the round loop has handed the aggregator over. Nothing
// here locks.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/models/models.h"
#include "internal/parser/round_report.h"
#include "internal/parser/strategy.h"
#include "internal/ringlog/manager.h"
#include "internal/stats/delta_stats.h"

namespace lumo::parser {

using RingLogManagerPtr = std::shared_ptr<ringlog::RingLogManager>;

class DeltaAggregator {
 public:
  // Exactly "pod" aggregates per source address; any other granularity means the host.
  // ringLogManager (may be null) is the one current when the round began. The samples of the
  // round store at most maxStoredDelays delays for exact percentiles, over all keys and
  // intervals; later ones are counted in histograms (see stats::DelayBudget).
  DeltaAggregator(std::shared_ptr<ProcessStrategy> strategy, std::string_view granularity,
                  RingLogManagerPtr ringLogManager,
                  int64_t maxStoredDelays = std::numeric_limits<int64_t>::max());

  void Process(const models::QuadInfo& info) {
    logCount_++;
    if (hostStats_) {
      hostStats_->ProcessDeltaLine(&info.Line);  // direct call: the class is final
    } else {
      podStatsFor(info.Key.GetSourceIPKey()).ProcessDeltaLine(&info.Line);
    }
  }

  // Offers the record to the slow-record export, when there is one.
  void CheckExceedAndWrite(const models::QuadInfo& info) {
    if (ringLogManager_) {
      ringLogManager_->CheckExceedAndWriteFromDelta(info);
    }
  }

  int64_t LogCount() const { return logCount_; }
  // Number of source addresses in pod granularity, else 0.
  int64_t QuadCount() const { return pod_ ? static_cast<int64_t>(podStats_.size()) : 0; }
  bool IsPod() const { return pod_; }

  // Computes the round's results: per key, the metrics of every interval of the level (a
  // sorted pass counts exceeds at thresholds, in microseconds per interval name) and, with
  // buckets, every delay in histogram buckets. Each key's statistics are freed as soon as its
  // result is made. The report's Keys, Approximated and StoredDelayCap are set; the round's
  // times and counters are the caller's. Consumes the round: call it once.
  RoundReport Finalize(const stats::ThresholdMap& thresholds, bool buckets);

 private:
  stats::DeltaStatsInfo& podStatsFor(const models::SourceIPKey& key) {
    if (lastStats_ != nullptr && key == lastKey_) {
      return *lastStats_;
    }
    PodCacheSlot& slot = podCacheSlot(key);
    if (slot.stats != nullptr && slot.key == key) {
      lastKey_ = key;
      lastStats_ = slot.stats;
      return *slot.stats;
    }
    return lookupPodStats(key);
  }

  // A direct-mapped cache of the addresses' statistics in front of podStats_: a lookup there
  // hashes with a division and follows a node pointer, which per record is most of the pod
  // path's cost once records of many addresses interleave.
  static constexpr int kPodCacheBits = 12;
  struct PodCacheSlot {
    models::SourceIPKey key;
    stats::DeltaStatsInfo* stats = nullptr;  // null: empty
  };
  PodCacheSlot& podCacheSlot(const models::SourceIPKey& key) {
    uint32_t v;
    std::memcpy(&v, key.bytes.data(), sizeof v);
    return podCache_[(v * 0x9E3779B1u) >> (32 - kPodCacheBits)];
  }
  // Finds or creates the statistics of key and remembers them as the last ones.
  stats::DeltaStatsInfo& lookupPodStats(const models::SourceIPKey& key);
  std::shared_ptr<stats::DeltaStatsInfo> newStatsInfo();
  // Delays of the round whose percentiles come from histograms.
  int64_t approximated() const;

  // The round's cap on stored delays; every sample of the round points to it.
  stats::DelayBudget budget_;
  std::shared_ptr<stats::DeltaStatsInfo> hostStats_;
  std::unordered_map<models::SourceIPKey, std::shared_ptr<stats::DeltaStatsInfo>> podStats_;
  // Pod granularity only; the statistics it points to are owned by podStats_.
  std::unique_ptr<PodCacheSlot[]> podCache_;
  // Records of one address tend to come in runs; the last key's statistics skip the lookup.
  models::SourceIPKey lastKey_;
  stats::DeltaStatsInfo* lastStats_ = nullptr;
  std::string granularity_;
  bool pod_;
  std::shared_ptr<ProcessStrategy> strategy_;
  int64_t logCount_ = 0;
  RingLogManagerPtr ringLogManager_;
};

}  // namespace lumo::parser
