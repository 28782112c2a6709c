#include "internal/parser/aggregator.h"

#include <malloc.h>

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

// The result of one key; its delays move into buckets (and are freed) when asked for.
RoundKeyResult keyResult(stats::DeltaStatsInfo& info, std::string sourceIP, int64_t logCnt, int64_t tupleCnt,
                         const stats::ThresholdMap& thresholds, bool buckets) {
  RoundKeyResult key;
  key.SourceIP = std::move(sourceIP);
  key.LogCnt = logCnt;
  key.TupleCnt = tupleCnt;
  key.Percentiles = info.metricsOptions().EnableP50;
  for (models::Interval interval : stats::LevelIntervals(info.Level())) {
    stats::StageSample* sample = info.Sample(interval);
    if (sample == nullptr) {
      continue;
    }
    const float threshold = thresholds.At(interval);
    IntervalResult& r = key.Intervals[models::Slot(interval)].emplace();
    r.Metrics = sample->Metrics(threshold, info.metricsOptions());
    r.Count = sample->Count;
    r.SumUs = sample->Sum;
    r.MaxUs = sample->hasMax ? sample->Max : 0;
    r.ExceedCount = r.Metrics.ExceedCount;
    r.MinUs = r.Metrics.Min;
    if (buckets) {
      r.Buckets = sample->Buckets(&r.MinUs);
    }
  }
  return key;
}

}  // namespace

DeltaAggregator::DeltaAggregator(std::shared_ptr<ProcessStrategy> strategy, std::string_view granularity,
                                 RingLogManagerPtr ringLogManager, int64_t maxStoredDelays)
    : budget_(maxStoredDelays),
      granularity_(granularity),
      pod_(granularity == models::GranularityPod),
      strategy_(std::move(strategy)),
      ringLogManager_(std::move(ringLogManager)) {
  for (int stage = 0; stage < 256; stage++) {
    validStage_[static_cast<size_t>(stage)] =
        strategy_->ValidStageType(static_cast<models::StageType>(stage)) ? 1 : 0;
  }
  if (pod_) {
    podStats_.reserve(256);
    podCache_ = std::make_unique<PodCacheSlot[]>(size_t{1} << kPodCacheBits);
  } else {
    hostStats_ = newStatsInfo();
  }
}

stats::deltaStageEntry* DeltaAggregator::lookupPodEntries(const models::SourceIPKey& key) {
  auto [it, inserted] = podStats_.try_emplace(key);
  if (inserted) {
    it->second = newStatsInfo();
    podStagePositions_ = &it->second->StagePositions();
  }
  lastKey_ = key;
  lastEntries_ = it->second->Entries();
  podCacheSlot(key) = PodCacheSlot{key, lastEntries_};
  return lastEntries_;
}

std::shared_ptr<stats::DeltaStatsInfo> DeltaAggregator::newStatsInfo() {
  std::shared_ptr<stats::DeltaStatsInfo> info = strategy_->NewStatsInfo();
  info->SetDelayBudget(&budget_);
  return info;
}

int64_t DeltaAggregator::approximated() const {
  if (budget_.Remaining > 0) {
    return 0;
  }
  int64_t n = hostStats_ ? hostStats_->ApproximatedCount() : 0;
  for (const auto& [key, info] : podStats_) {
    n += info->ApproximatedCount();
  }
  return n;
}

RoundReport DeltaAggregator::Finalize(const stats::ThresholdMap& thresholds, bool buckets) {
  // Memory freed by earlier rounds goes back to the system before this round's statistics
  // are computed, so the agent's resident size follows its current load.
  releaseFreedMemory();
  RoundReport report;
  report.Approximated = approximated();
  report.StoredDelayCap = budget_.Cap;
  if (!pod_) {
    report.Keys.push_back(keyResult(*hostStats_, "", logCount_, QuadCount(), thresholds, buckets));
    return report;
  }
  report.Keys.reserve(podStats_.size());
  lastEntries_ = nullptr;
  podCache_.reset();
  for (auto& [key, info] : podStats_) {
    // log_cnt of an address is the number of delays taken for it.
    report.Keys.push_back(keyResult(*info, key.String(), info->SampleCount(), 0, thresholds, buckets));
    // The address's statistics go with its result, not with the round.
    info.reset();
  }
  return report;
}

}  // namespace lumo::parser
