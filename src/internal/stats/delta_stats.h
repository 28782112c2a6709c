// Per-key statistics of one round: DeltaStatsInfo collects the delays of one aggregation key
// (the host, or one source address) per stage interval, and reaches the per-record path through
// the small interface StatsInfo.
//
// A DeltaStatsInfo is filled by the round loop's thread and read by the finalize thread after
// the hand-over; no locking is done here.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "internal/stats/stage_sample.h"

namespace lumo::stats {

// Exceed thresholds in microseconds by interval; an interval never set has 0 (off).
class ThresholdMap {
 public:
  ThresholdMap() = default;
  ThresholdMap(std::initializer_list<std::pair<models::Interval, float>> values) {
    for (const auto& [interval, us] : values) {
      Set(interval, us);
    }
  }
  void Set(models::Interval interval, float us) { us_[models::Slot(interval)] = us; }
  float At(models::Interval interval) const { return us_[models::Slot(interval)]; }
  bool operator==(const ThresholdMap&) const = default;

 private:
  std::array<float, models::IntervalCount> us_{};
};

// The enabled intervals of a level in creation order; any level other than "all" is "default".
const std::vector<models::Interval>& LevelIntervals(std::string_view level);

// Slot of each record stage value, -1 where no interval ends. A table rather than a switch, so
// a random mix of stages costs no mispredicted branches on the per-record path.
inline constexpr std::array<int8_t, 256> kStageSlots = [] {
  std::array<int8_t, 256> slots{};
  for (int stage = 0; stage < 256; stage++) {
    slots[stage] = static_cast<int8_t>(models::StageSlot(static_cast<models::StageType>(stage)));
  }
  return slots;
}();

class StatsInfo {
 public:
  virtual ~StatsInfo() = default;
  // Adds one record; nullptr is ignored.
  virtual void ProcessDeltaLine(const models::LineInfo* line) = 0;
  // Delays taken so far over every interval.
  virtual int64_t SampleCount() const = 0;
};

using StatsInfoPtr = std::shared_ptr<StatsInfo>;

struct deltaStageEntry {
  StageSample Sample;
};

class DeltaStatsInfo final : public StatsInfo {
 public:
  // Use NewDeltaStatsInfo.
  explicit DeltaStatsInfo(std::string_view level);

  // Full metrics: every delay is stored from now on.
  void EnablePercentile();
  // Every delay is stored from now on (for the round's histograms), the metrics unchanged.
  void StoreDelays();
  // Per-interval exceed thresholds for the sample's own count; an interval not set in the map
  // gets 0 (off). nullptr changes nothing.
  void SetExceedThresholds(const ThresholdMap* thresholds);
  // The round's cap on stored delays for every sample (null: no cap); see DelayBudget.
  void SetDelayBudget(DelayBudget* budget);
  // Delays of this key whose percentiles come from a histogram (the round's cap was spent).
  int64_t ApproximatedCount() const;
  // The enabled intervals sorted by name (byte order).
  std::vector<models::Interval> EnabledIntervals() const;

  void ProcessDeltaLine(const models::LineInfo* line) override {
    if (line != nullptr) {
      ProcessDelay(line->Stage, line->Latency);
    }
  }

  // Adds the delay of a record ending at stage; a latency of 0 and a stage that ends no
  // enabled interval are ignored.
  void ProcessDelay(models::StageType stage, uint64_t latency) {
    if (StageSample* sample = SampleOfStage(stage); sample != nullptr) {
      AddLatency(*sample, latency);
    }
  }

  // The entries of the enabled intervals, and the position of each record stage's entry among
  // them (-1: none). The positions are one table for every key of a level, so a caller that
  // finds the samples of many keys may keep the entries of each and the table once.
  deltaStageEntry* Entries() { return entries_.get(); }
  const std::array<int8_t, 256>& StagePositions() const { return *entryOfStage_; }

  // The sample of the enabled interval that ends at stage, nullptr when there is none.
  StageSample* SampleOfStage(models::StageType stage) {
    return SampleAt(entries_.get(), *entryOfStage_, stage);
  }
  // The same for the entries and positions of some key's statistics (Entries, StagePositions).
  static StageSample* SampleAt(deltaStageEntry* entries, const std::array<int8_t, 256>& positions,
                               models::StageType stage) {
    const int position = positions[stage];
    return position < 0 ? nullptr : &entries[position].Sample;
  }

  // Adds a record's latency (ns) to sample as a delay in microseconds; a latency of 0 is ignored.
  static void AddLatency(StageSample& sample, uint64_t latency) {
    if (latency != 0) {
      // Nanoseconds to microseconds in single precision.
      sample.AddDelay(static_cast<float>(latency) / 1000.0f);
    }
  }

  int64_t SampleCount() const override;

  // Entries of the enabled intervals (the size of Entries()).
  size_t EntryCount() const { return enabled_->size(); }
  // Position of an enabled interval's entry, -1 for any other interval.
  int PositionOf(models::Interval interval) const;
  // Sets entries[0, EntryCount()) to empty samples made as this key's are (interval, exceed
  // threshold, storage, budget), in the same order: the statistics of another key of the same
  // level and options, for a caller that keeps many keys' entries in storage of its own and
  // reads them with this key's StagePositions, PositionOf, Level and metricsOptions.
  void InitEntries(deltaStageEntry* entries) const;
  // Delays taken over the given entries (as SampleCount does for this key's).
  int64_t SampleCountOf(const deltaStageEntry* entries) const;
  // ApproximatedCount over the given entries.
  int64_t ApproximatedCountOf(const deltaStageEntry* entries) const;

  std::string_view Level() const { return level_; }
  const MetricsOptions& metricsOptions() const { return metricsOptions_; }
  // The sample of an enabled interval, nullptr otherwise.
  StageSample* Sample(models::Interval interval);
  const StageSample* Sample(models::Interval interval) const;

 private:
  // One of these exists per source address in pod granularity, so it holds only what it
  // must: static level and interval lists, and one entry per enabled interval.
  std::string_view level_;
  const std::vector<models::Interval>* enabled_;
  // Slot number to the position of its entry in entries_; -1 when the interval is not enabled.
  std::array<int8_t, models::IntervalCount> position_;
  // Record stage to the position of its entry; -1 when the stage ends no enabled interval.
  // Shared by every key of the level.
  const std::array<int8_t, 256>* entryOfStage_;
  std::unique_ptr<deltaStageEntry[]> entries_;  // in enabled_ order
  MetricsOptions metricsOptions_ = DefaultMetricsOptions;
};

std::shared_ptr<DeltaStatsInfo> NewDeltaStatsInfo(std::string_view level);

}  // namespace lumo::stats
