/*
 * Keeps the delays of one key in an array with one sample per enabled interval. A record's stage
 * leads through a table shared by the keys of a level to a position in that array, and an interval
 * leads to the same position through a table held per object. Both tables follow the order of
 * LevelIntervals, as must entry arrays that callers keep themselves. Storage, thresholds and
 * budget have to be set before InitEntries, which copies them as they are at that moment.
 */
#include "internal/stats/delta_stats.h"

#include <algorithm>

namespace lumo::stats {

const std::vector<models::Interval>& LevelIntervals(std::string_view level) {
  using models::Interval;
  // Built once and never changed: objects keep a pointer to the list, and an interval's place in
  // it is the position of its entry.
  static const std::vector<Interval> defaultIntervals = {Interval::Send2Drv, Interval::Send2Ack,
                                                         Interval::Drv2L4};
  static const std::vector<Interval> allIntervals(models::AllIntervals.begin(), models::AllIntervals.end());
  return level == models::LevelAll ? allIntervals : defaultIntervals;
}

namespace {

// Slot number to the position of its interval in intervals; -1 for the slots not there.
std::array<int8_t, models::IntervalCount> slotPositions(const std::vector<models::Interval>& intervals) {
  std::array<int8_t, models::IntervalCount> positions;
  positions.fill(-1);
  for (size_t i = 0; i < intervals.size(); i++) {
    // At "default", Drv2L4 comes third in the list, so its slot 7 gets position 2.
    positions[models::Slot(intervals[i])] = static_cast<int8_t>(i);
  }
  return positions;
}

// Record stage to the position of the interval it ends in intervals; -1 for the others.
std::array<int8_t, 256> stagePositions(const std::vector<models::Interval>& intervals) {
  const auto positions = slotPositions(intervals);
  std::array<int8_t, 256> byStage;
  for (size_t stage = 0; stage < byStage.size(); stage++) {
    const int slot = kStageSlots[stage];
    // The slot is tested before the cast, as -1 turned into size_t would index far outside
    // positions.
    byStage[stage] = slot < 0 ? int8_t{-1} : positions[static_cast<size_t>(slot)];
  }
  return byStage;
}

const std::array<int8_t, 256>* stagePositionsOfLevel(std::string_view level) {
  static const std::array<int8_t, 256> defaultPositions =
      stagePositions(LevelIntervals(models::LevelDefault));
  static const std::array<int8_t, 256> allPositions = stagePositions(LevelIntervals(models::LevelAll));
  return level == models::LevelAll ? &allPositions : &defaultPositions;
}

}  // namespace

// level_ views one of two constants, not the caller's string, which may not live as long. The
// initializers run in member declaration order and build on each other, so level_ and enabled_
// must stay declared before the tables and entries.
DeltaStatsInfo::DeltaStatsInfo(std::string_view level)
    : level_(level == models::LevelAll ? models::LevelAll : models::LevelDefault),
      enabled_(&LevelIntervals(level_)),
      position_(slotPositions(*enabled_)),
      entryOfStage_(stagePositionsOfLevel(level_)),
      entries_(std::make_unique<deltaStageEntry[]>(enabled_->size())) {
  for (size_t i = 0; i < enabled_->size(); i++) {
    entries_[i].Sample = NewStageSample((*enabled_)[i]);
  }
}

std::shared_ptr<DeltaStatsInfo> NewDeltaStatsInfo(std::string_view level) {
  return std::make_shared<DeltaStatsInfo>(level);
}

// Both settings are needed: without StoreSamples or a histogram, StageSample::Metrics returns the
// running values whatever the options ask for.
void DeltaStatsInfo::EnablePercentile() {
  metricsOptions_ = FullMetricsOptions;
  for (size_t i = 0; i < enabled_->size(); i++) {
    entries_[i].Sample.StoreSamples = true;
  }
}

void DeltaStatsInfo::StoreDelays() {
  for (size_t i = 0; i < enabled_->size(); i++) {
    entries_[i].Sample.StoreSamples = true;
  }
}

void DeltaStatsInfo::SetExceedThresholds(const ThresholdMap* thresholds) {
  if (thresholds == nullptr) {
    return;
  }
  for (size_t i = 0; i < enabled_->size(); i++) {
    // A second call replaces the earlier thresholds and does not merge with them.
    entries_[i].Sample.ExceedThresholdUs = thresholds->At((*enabled_)[i]);
  }
}

std::vector<models::Interval> DeltaStatsInfo::EnabledIntervals() const {
  // A copy is sorted because the order of the shared list ties positions to entries.
  std::vector<models::Interval> sorted = *enabled_;
  std::sort(sorted.begin(), sorted.end(),
            [](models::Interval a, models::Interval b) { return models::Name(a) < models::Name(b); });
  return sorted;
}

void DeltaStatsInfo::SetDelayBudget(DelayBudget* budget) {
  for (size_t i = 0; i < enabled_->size(); i++) {
    entries_[i].Sample.Budget = budget;
  }
}

int64_t DeltaStatsInfo::ApproximatedCount() const {
  return ApproximatedCountOf(entries_.get());
}

int64_t DeltaStatsInfo::ApproximatedCountOf(const deltaStageEntry* entries) const {
  int64_t total = 0;
  for (size_t i = 0; i < enabled_->size(); i++) {
    total += entries[i].Sample.ApproximatedCount();
  }
  return total;
}

int64_t DeltaStatsInfo::SampleCount() const {
  return SampleCountOf(entries_.get());
}

int64_t DeltaStatsInfo::SampleCountOf(const deltaStageEntry* entries) const {
  int64_t total = 0;
  for (size_t i = 0; i < enabled_->size(); i++) {
    total += entries[i].Sample.Count;
  }
  return total;
}

int DeltaStatsInfo::PositionOf(models::Interval interval) const {
  return position_[models::Slot(interval)];
}

void DeltaStatsInfo::InitEntries(deltaStageEntry* entries) const {
  for (size_t i = 0; i < enabled_->size(); i++) {
    const StageSample& model = entries_[i].Sample;
    StageSample& s = entries[i].Sample;
    // Drops old counts, chunks and histogram before the settings are copied. entries must not be
    // this key's own array, or the reset would wipe model before it is read.
    s = StageSample{};
    s.Stage = model.Stage;
    s.ExceedThresholdUs = model.ExceedThresholdUs;
    s.StoreSamples = model.StoreSamples;
    s.Budget = model.Budget;
  }
}

StageSample* DeltaStatsInfo::Sample(models::Interval interval) {
  const int position = PositionOf(interval);
  return position >= 0 ? &entries_[position].Sample : nullptr;
}

const StageSample* DeltaStatsInfo::Sample(models::Interval interval) const {
  // The cast selects the other overload, which only looks the sample up; without it this method
  // would call itself.
  return const_cast<DeltaStatsInfo*>(this)->Sample(interval);
}

}  // namespace lumo::stats
