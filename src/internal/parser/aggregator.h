// One round's aggregation: per-key statistics for the whole host or per source address, and
// at the end of the round the results, written to the log and the result file and turned into
// metric groups.
//
// Threading: Process and CheckExceedAndWrite run on the round loop's thread only; Finalize runs
// on the round's finalize thread after the round loop has handed the aggregator over. Nothing
// here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/api/push.h"
#include "internal/models/models.h"
#include "internal/parser/round_report.h"
#include "internal/parser/strategy.h"
#include "internal/ringlog/manager.h"
#include "internal/stats/delta_stats.h"

namespace lumo::parser {

class Parser;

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
    if (hostDelta_ != nullptr) {
      hostDelta_->ProcessDeltaLine(&info.Line);  // direct call: the class is final
    } else if (hostStats_) {
      hostStats_->ProcessDeltaLine(&info.Line);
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

  // Receives the "agent" group of one source address, every metric tagged with the address.
  using AddressGroupSink = std::function<void(pb::MetricGroup group)>;

  // Computes, logs and records the round's results; report, when given, receives the metrics
  // of each result. In host granularity returns the round's MetricGroup. In pod granularity
  // returns nothing: each address's group goes to perAddress right after its result block was
  // made (in no particular order of addresses), and is built only when perAddress is set; the
  // address's delays are freed once its result is made. Consumes the round: call it once.
  std::optional<pb::MetricGroup> Finalize(Parser& parser, std::string_view dataType,
                                          std::optional<std::chrono::system_clock::time_point> roundStart,
                                          std::optional<std::chrono::system_clock::time_point> roundEnd,
                                          RoundReport* report = nullptr,
                                          const AddressGroupSink& perAddress = nullptr);

 private:
  stats::StatsInfo& podStatsFor(const models::SourceIPKey& key) {
    if (lastStats_ != nullptr && key == lastKey_) {
      return *lastStats_;
    }
    return lookupPodStats(key);
  }
  // Finds or creates the statistics of key and remembers them as the last ones.
  stats::StatsInfo& lookupPodStats(const models::SourceIPKey& key);
  stats::StatsInfoPtr newStatsInfo();
  // Logs once when some of the round's percentiles come from histograms.
  void logApproximation(Parser& parser, std::string_view dataType) const;

  // The round's cap on stored delays; every sample of the round points to it.
  stats::DelayBudget budget_;
  stats::StatsInfoPtr hostStats_;
  stats::DeltaStatsInfo* hostDelta_ = nullptr;  // hostStats_ when it is a DeltaStatsInfo
  std::unordered_map<models::SourceIPKey, stats::StatsInfoPtr> podStats_;
  // Records of one address tend to come in runs; the last key's statistics skip the lookup.
  models::SourceIPKey lastKey_;
  stats::StatsInfo* lastStats_ = nullptr;
  std::string granularity_;
  bool pod_;
  std::shared_ptr<ProcessStrategy> strategy_;
  int64_t logCount_ = 0;
  RingLogManagerPtr ringLogManager_;
};

}  // namespace lumo::parser
