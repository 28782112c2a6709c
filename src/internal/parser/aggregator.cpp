#include "internal/parser/aggregator.h"

#include <malloc.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/parser/parser.h"
#include "internal/utils/format.h"

namespace lumo::parser {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif
#else
constexpr bool kGlibcMalloc = true;
#endif

// Hands memory freed by earlier rounds back to the system. Only glibc's allocator has anything
// to trim: under a sanitizer's allocator glibc's arenas are never set up, and trimming them from
// several finalize threads at once crashes.
void releaseFreedMemory() {
  if constexpr (kGlibcMalloc) {
    malloc_trim(0);
  }
}

// Adds what the result block of result shows to report.
void addToReport(RoundReport* report, const stats::StatResult& result) {
  const auto* delta = dynamic_cast<const stats::DeltaStatResult*>(&result);
  if (report == nullptr || delta == nullptr) {
    return;
  }
  RoundKeyResult& key = report->Keys.emplace_back();
  key.SourceIP = delta->SourceIP;
  key.LogCnt = delta->TotalLogCnt;
  key.Percentiles = delta->StatsInfo != nullptr && delta->StatsInfo->metricsOptions().EnableP50;
  key.Metrics.reserve(delta->Metrics.size());
  for (const auto& [name, metrics] : delta->Metrics) {
    auto known = std::find(models::StageIntervals.begin(), models::StageIntervals.end(), name);
    if (known != models::StageIntervals.end()) {
      key.Metrics.emplace_back(*known, metrics);
    }
  }
}

}  // namespace

DeltaAggregator::DeltaAggregator(std::shared_ptr<ProcessStrategy> strategy, std::string_view granularity,
                                 RingLogManagerPtr ringLogManager, int64_t maxStoredDelays)
    : budget_(maxStoredDelays),
      granularity_(granularity),
      pod_(granularity == models::GranularityPod),
      strategy_(std::move(strategy)),
      ringLogManager_(std::move(ringLogManager)) {
  if (pod_) {
    podStats_.reserve(256);
  } else {
    hostStats_ = newStatsInfo();
    hostDelta_ = dynamic_cast<stats::DeltaStatsInfo*>(hostStats_.get());
  }
}

stats::StatsInfo& DeltaAggregator::lookupPodStats(const models::SourceIPKey& key) {
  auto [it, inserted] = podStats_.try_emplace(key);
  if (inserted) {
    it->second = newStatsInfo();
  }
  lastKey_ = key;
  lastStats_ = it->second.get();
  return *lastStats_;
}

stats::StatsInfoPtr DeltaAggregator::newStatsInfo() {
  stats::StatsInfoPtr info = strategy_->NewStatsInfo();
  if (auto* delta = dynamic_cast<stats::DeltaStatsInfo*>(info.get())) {
    delta->SetDelayBudget(&budget_);
  }
  return info;
}

void DeltaAggregator::logApproximation(Parser& parser, std::string_view dataType) const {
  if (budget_.Remaining > 0) {
    return;
  }
  int64_t approximated = 0;
  auto add = [&](const stats::StatsInfoPtr& info) {
    if (const auto* delta = dynamic_cast<const stats::DeltaStatsInfo*>(info.get())) {
      approximated += delta->ApproximatedCount();
    }
  };
  if (hostStats_) {
    add(hostStats_);
  }
  for (const auto& [key, info] : podStats_) {
    add(info);
  }
  if (approximated > 0) {
    parser.Logger()->Infof(
        "[{}] percentiles approximated (within 1%) from {} delays: the round stored its limit of {} delays "
        "(parser.percentile_max_delays)",
        dataType, approximated, budget_.Cap);
  }
}

std::optional<pb::MetricGroup> DeltaAggregator::Finalize(
    Parser& parser, std::string_view dataType,
    std::optional<std::chrono::system_clock::time_point> roundStart,
    std::optional<std::chrono::system_clock::time_point> roundEnd, RoundReport* report,
    const AddressGroupSink& perAddress) {
  // Memory freed by earlier rounds goes back to the system before this round's statistics
  // are computed, so the agent's resident size follows its current load.
  releaseFreedMemory();
  logApproximation(parser, dataType);

  auto newResult = [&] {
    std::unique_ptr<stats::StatResult> result = strategy_->NewStatResult();
    if (auto* delta = dynamic_cast<stats::DeltaStatResult*>(result.get())) {
      delta->RoundStart = roundStart;
      delta->RoundEnd = roundEnd;
    }
    return result;
  };

  if (!pod_) {
    std::unique_ptr<stats::StatResult> result = newResult();
    stats::ThresholdMap thresholds = parser.GetStagesTimeoutThreshold();
    result->Cal(hostStats_, logCount_, QuadCount(), &thresholds);
    addToReport(report, *result);
    const std::string text = result->String();
    parser.Logger()->Infof("[{}] {}", dataType, text);
    parser.RecordStat(fmt::format("[{}]\n{} {}", dataType, FormatRFC3339(parser.clock().Now()), text));
    return strategy_->BuildLUMOMetricGroup(*result);
  }

  parser.Logger()->Infof("[{}] Pod级别统计: 共 {} 个 source_ip", dataType, podStats_.size());
  const stats::ThresholdMap thresholds = parser.GetStagesTimeoutThreshold();
  // Blocks go to the result file in batches: one append per address would cost a hundred
  // thousand opens per round. Each batch is whole blocks, so the file still only ever grows by
  // whole blocks; rotation is checked per batch.
  constexpr size_t kBatchBytes = 1 << 20;
  std::string batch;
  lastStats_ = nullptr;
  for (auto& [key, statsInfo] : podStats_) {
    const std::string ip = key.String();
    std::unique_ptr<stats::StatResult> result = newResult();
    result->SetSourceIP(ip);
    // log_cnt of an address is the number of delays taken for it.
    result->Cal(statsInfo, statsInfo->SampleCount(), 0, &thresholds);
    addToReport(report, *result);
    const std::string text = result->String();
    parser.Logger()->Infof("[{}][{}] {}", dataType, ip, text);
    fmt::format_to(std::back_inserter(batch), "[{}][{}]\n{} {}", dataType, ip,
                   FormatRFC3339(parser.clock().Now()), text);
    if (batch.size() >= kBatchBytes) {
      parser.RecordStat(batch);
      batch.clear();
    }
    if (perAddress) {
      // Per-address groups are pushed side by side, so every metric carries its address.
      pb::MetricGroup group = strategy_->BuildLUMOMetricGroup(*result);
      for (pb::Metric& m : *group.mutable_metrics()) {
        (*m.mutable_tags())["source_ip"] = ip;
      }
      perAddress(std::move(group));
    }
    // The address's statistics go with its result at the end of this step, not with the round.
    statsInfo.reset();
  }
  if (!batch.empty()) {
    parser.RecordStat(batch);
  }
  return std::nullopt;
}

}  // namespace lumo::parser
