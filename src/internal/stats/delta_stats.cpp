#include "internal/stats/delta_stats.h"

#include <algorithm>

namespace lumo::stats {
namespace {

constexpr std::array<std::string_view, models::StageIntervalCount> kDisplayNames = {
    "TcpToAckMetrics",         "SendToDrvMetrics",      "Send2WriteMetrics", "Send2QdiscMetrics",
    "Send2QdiscOrphanMetrics", "Send2DrvOrphanMetrics", "DrvToRecvMetrics",  "DrvToL4Metrics",
};

constexpr std::array<std::string_view, models::StageIntervalCount> kMetricNameParts = {
    "send_ack",          "send_drv",        "send_write", "send_qdisc",
    "send_qdisc_orphan", "send_drv_orphan", "drv_recv",   "drv_l4",
};

}  // namespace

int stageIntervalIndex(std::string_view interval) {
  for (size_t i = 0; i < models::StageIntervals.size(); i++) {
    if (models::StageIntervals[i] == interval) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string_view stageLogDisplayName(std::string_view interval) {
  int slot = stageIntervalIndex(interval);
  return slot < 0 ? interval : kDisplayNames[slot];
}

std::string_view MetricNamePrefix(std::string_view interval) {
  int slot = stageIntervalIndex(interval);
  return slot < 0 ? std::string_view() : kMetricNameParts[slot];
}

const std::vector<models::StageInterval>& LevelIntervals(std::string_view level) {
  static const std::vector<models::StageInterval> defaultIntervals = {"send2drv", "send2ack", "drv2l4"};
  static const std::vector<models::StageInterval> allIntervals = {
      "send2ack",          "send2drv",        "send2write", "send2qdisc",
      "send2qdisc_orphan", "send2drv_orphan", "drv2recv",   "drv2l4",
  };
  return level == models::LevelAll ? allIntervals : defaultIntervals;
}

namespace {

// Slot number to the position of its interval in intervals; -1 for the slots not there.
std::array<int8_t, models::StageIntervalCount> slotPositions(
    const std::vector<models::StageInterval>& intervals) {
  std::array<int8_t, models::StageIntervalCount> positions;
  positions.fill(-1);
  for (size_t i = 0; i < intervals.size(); i++) {
    if (int slot = stageIntervalIndex(intervals[i]); slot >= 0) {
      positions[static_cast<size_t>(slot)] = static_cast<int8_t>(i);
    }
  }
  return positions;
}

// Record stage to the position of the interval it ends in intervals; -1 for the others.
std::array<int8_t, 256> stagePositions(const std::vector<models::StageInterval>& intervals) {
  const auto positions = slotPositions(intervals);
  std::array<int8_t, 256> byStage;
  for (size_t stage = 0; stage < byStage.size(); stage++) {
    const int slot = kStageSlots[stage];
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
  for (models::StageInterval interval : *enabled_) {
    StageSample* sample = Sample(interval);
    if (sample == nullptr) {
      continue;
    }
    auto it = thresholds->find(interval);
    sample->ExceedThresholdUs = it == thresholds->end() ? 0 : it->second;
  }
}

std::vector<models::StageInterval> DeltaStatsInfo::EnabledIntervals() const {
  std::vector<models::StageInterval> sorted = *enabled_;
  std::sort(sorted.begin(), sorted.end());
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

int DeltaStatsInfo::PositionOf(std::string_view interval) const {
  const int slot = stageIntervalIndex(interval);
  return slot >= 0 ? position_[static_cast<size_t>(slot)] : -1;
}

void DeltaStatsInfo::InitEntries(deltaStageEntry* entries) const {
  for (size_t i = 0; i < enabled_->size(); i++) {
    const StageSample& model = entries_[i].Sample;
    StageSample& s = entries[i].Sample;
    s = StageSample{};
    s.Stage = model.Stage;
    s.ExceedThresholdUs = model.ExceedThresholdUs;
    s.StoreSamples = model.StoreSamples;
    s.Budget = model.Budget;
  }
}

StageSample* DeltaStatsInfo::Sample(std::string_view interval) {
  const int position = PositionOf(interval);
  return position >= 0 ? &entries_[position].Sample : nullptr;
}

const StageSample* DeltaStatsInfo::Sample(std::string_view interval) const {
  return const_cast<DeltaStatsInfo*>(this)->Sample(interval);
}

}  // namespace lumo::stats
