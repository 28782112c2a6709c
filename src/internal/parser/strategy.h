// What is specific to delta records in a round: which record stages count and how per-key
// statistics are created.
//
// A strategy is immutable after creation and may be read from any thread; the threshold map
// it shares with the parser's factory is never modified once installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/models/models.h"
#include "internal/stats/delta_stats.h"

namespace lumo::parser {

class ProcessStrategy {
 public:
  virtual ~ProcessStrategy() = default;
  virtual std::shared_ptr<stats::DeltaStatsInfo> NewStatsInfo() const = 0;
  // True for the end stages of the intervals of the level.
  virtual bool ValidStageType(models::StageType stage) const = 0;
};

using ThresholdMapPtr = std::shared_ptr<const stats::ThresholdMap>;

class DeltaStrategy final : public ProcessStrategy {
 public:
  // Use NewDeltaStrategy. storeDelays keeps every delay (for the round's histograms) without
  // the percentiles.
  DeltaStrategy(std::string_view level, ThresholdMapPtr stageThresholdsUs, bool enablePercentile,
                bool storeDelays = false);

  std::shared_ptr<stats::DeltaStatsInfo> NewStatsInfo() const override;
  bool ValidStageType(models::StageType stage) const override {
    return stage < 32 && ((validStages_ >> stage) & 1u) != 0;
  }

  const std::string& Level() const { return level_; }

 private:
  std::string level_;
  ThresholdMapPtr stageThresholdsUs_;  // may be null
  bool enablePercentile_;
  bool storeDelays_;
  uint32_t validStages_;  // bit s set: stage s is valid
};

std::shared_ptr<DeltaStrategy> NewDeltaStrategy(std::string_view level, ThresholdMapPtr stageThresholdsUs,
                                                bool enablePercentile, bool storeDelays = false);

// Held by the parser: the settings every new strategy gets.
struct StrategyFactory {
  ThresholdMapPtr stageThresholdsUs;
  bool enablePercentile = false;
  bool storeDelays = false;  // the rounds' histograms are wanted

  std::shared_ptr<ProcessStrategy> CreateStrategy(std::string_view level) const {
    return NewDeltaStrategy(level, stageThresholdsUs, enablePercentile, storeDelays);
  }
};

}  // namespace lumo::parser
