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

// An interval of the round's level: its slot, the position of its sample among a key's entries
// and its exceed threshold.
struct LevelInterval {
  models::Interval interval;
  size_t slot;
  int position;
  float threshold;
};

std::vector<LevelInterval> levelIntervals(const stats::DeltaStatsInfo& shape,
                                          const stats::ThresholdMap& thresholds) {
  std::vector<LevelInterval> out;
  for (models::Interval interval : stats::LevelIntervals(shape.Level())) {
    const int position = shape.PositionOf(interval);
    if (position < 0) {
      continue;
    }
    out.push_back({interval, models::Slot(interval), position, thresholds.At(interval)});
  }
  return out;
}

// The result of one key from its entries (made as shape's are); its delays move into buckets
// (and are freed) when asked for.
RoundKeyResult keyResult(const stats::DeltaStatsInfo& shape, stats::deltaStageEntry* entries,
                         const std::vector<LevelInterval>& intervals, std::string sourceIP, int64_t logCnt,
                         int64_t tupleCnt, bool buckets) {
  RoundKeyResult key;
  key.SourceIP = std::move(sourceIP);
  key.LogCnt = logCnt;
  key.TupleCnt = tupleCnt;
  key.Percentiles = shape.metricsOptions().EnableP50;
  for (const LevelInterval& interval : intervals) {
    stats::StageSample* sample = &entries[interval.position].Sample;
    IntervalResult& r = key.Intervals[interval.slot].emplace();
    r.Metrics = sample->Metrics(interval.threshold, shape.metricsOptions());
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

// Addresses per block of entries: a block of the default level's three intervals is about
// 300 KiB.
constexpr size_t kPodBlockKeys = 1024;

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
    podShape_ = newStatsInfo();
    podStagePositions_ = &podShape_->StagePositions();
    podIndex_.assign(256, 0);
    podCache_ = std::make_unique<PodCacheSlot[]>(size_t{1} << kPodCacheBits);
  } else {
    hostStats_ = newStatsInfo();
  }
}

size_t DeltaAggregator::podIndexPlace(const models::SourceIPKey& key) const {
  const uint64_t h = key.Hash();
  const size_t mask = podIndex_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const uint32_t v = podIndex_[i];
    if (v == 0 || sameKey(podKeys_[v - 1], key)) {
      return i;
    }
  }
}

void DeltaAggregator::growPodIndex() {
  podIndex_.assign(podIndex_.size() * 2, 0);
  for (size_t k = 0; k < podKeys_.size(); k++) {
    podIndex_[podIndexPlace(podKeys_[k])] = static_cast<uint32_t>(k + 1);
  }
}

stats::deltaStageEntry* DeltaAggregator::newPodEntries() {
  const size_t n = podShape_->EntryCount();
  if (podBlockFree_ < n) {
    // Blocks grow with the round, so a pod of a few addresses takes little.
    const size_t keys = std::clamp<size_t>(podKeys_.size(), 16, kPodBlockKeys);
    podBlocks_.push_back(std::make_unique<stats::deltaStageEntry[]>(keys * n));
    podBlockNext_ = podBlocks_.back().get();
    podBlockFree_ = keys * n;
  }
  stats::deltaStageEntry* entries = podBlockNext_;
  podBlockNext_ += n;
  podBlockFree_ -= n;
  podShape_->InitEntries(entries);
  return entries;
}

stats::deltaStageEntry* DeltaAggregator::lookupPodEntries(const models::SourceIPKey& key) {
  size_t place = podIndexPlace(key);
  stats::deltaStageEntry* entries;
  if (podIndex_[place] != 0) {
    entries = podEntries_[podIndex_[place] - 1];
  } else {
    entries = newPodEntries();
    podKeys_.push_back(key);
    podEntries_.push_back(entries);
    podIndex_[place] = static_cast<uint32_t>(podKeys_.size());
    if (podKeys_.size() * 2 > podIndex_.size()) {
      growPodIndex();
    }
  }
  lastKey_ = key;
  lastEntries_ = entries;
  podCacheSlot(key) = PodCacheSlot{key, entries};
  return entries;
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
  for (const stats::deltaStageEntry* entries : podEntries_) {
    n += podShape_->ApproximatedCountOf(entries);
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
    report.Keys.push_back(keyResult(*hostStats_, hostStats_->Entries(),
                                    levelIntervals(*hostStats_, thresholds), "", logCount_, QuadCount(),
                                    buckets));
    return report;
  }
  const std::vector<LevelInterval> intervals = levelIntervals(*podShape_, thresholds);
  report.Keys.reserve(podKeys_.size());
  lastEntries_ = nullptr;
  podCache_.reset();
  std::vector<uint32_t>().swap(podIndex_);
  const size_t entryCount = podShape_->EntryCount();
  for (size_t k = 0; k < podKeys_.size(); k++) {
    stats::deltaStageEntry* entries = podEntries_[k];
    // log_cnt of an address is the number of delays taken for it.
    report.Keys.push_back(keyResult(*podShape_, entries, intervals, podKeys_[k].String(),
                                    podShape_->SampleCountOf(entries), 0, buckets));
    // The address's delays go with its result, not with the round.
    for (size_t i = 0; i < entryCount; i++) {
      entries[i].Sample = stats::StageSample{};
    }
  }
  std::vector<stats::deltaStageEntry*>().swap(podEntries_);
  std::vector<std::unique_ptr<stats::deltaStageEntry[]>>().swap(podBlocks_);
  return report;
}

}  // namespace lumo::parser
