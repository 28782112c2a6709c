// What is specific to delta records in a round: which record stages count, how per-key
// statistics are created, and how a result becomes the "agent" metric group.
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
#include "protocol/agent/agent.pb.h"

namespace lumo::parser {

class ProcessStrategy {
 public:
  virtual ~ProcessStrategy() = default;
  // The "agent" group of one result; without metrics when result is not a DeltaStatResult.
  virtual pb::MetricGroup BuildLUMOMetricGroup(const stats::StatResult& result) const = 0;
  virtual std::unique_ptr<stats::StatResult> NewStatResult() const = 0;
  virtual stats::StatsInfoPtr NewStatsInfo() const = 0;
  // True for the end stages of the intervals of the level.
  virtual bool ValidStageType(models::StageType stage) const = 0;
};

using ThresholdMapPtr = std::shared_ptr<const stats::ThresholdMap>;

class DeltaStrategy final : public ProcessStrategy {
 public:
  // Use NewDeltaStrategy.
  DeltaStrategy(std::string_view level, ThresholdMapPtr stageThresholdsUs, bool enablePercentile);

  pb::MetricGroup BuildLUMOMetricGroup(const stats::StatResult& result) const override;
  std::unique_ptr<stats::StatResult> NewStatResult() const override;
  stats::StatsInfoPtr NewStatsInfo() const override;
  bool ValidStageType(models::StageType stage) const override {
    return stage < 32 && ((validStages_ >> stage) & 1u) != 0;
  }

  const std::string& Level() const { return level_; }

 private:
  std::string level_;
  ThresholdMapPtr stageThresholdsUs_;  // may be null
  bool enablePercentile_;
  uint32_t validStages_;  // bit s set: stage s is valid
};

std::shared_ptr<DeltaStrategy> NewDeltaStrategy(std::string_view level, ThresholdMapPtr stageThresholdsUs,
                                                bool enablePercentile);

// Held by the parser: the settings every new strategy gets.
struct StrategyFactory {
  ThresholdMapPtr stageThresholdsUs;
  bool enablePercentile = false;

  std::shared_ptr<ProcessStrategy> CreateStrategy(std::string_view level) const {
    return NewDeltaStrategy(level, stageThresholdsUs, enablePercentile);
  }
};

}  // namespace lumo::parser
