/*
 * Chooses the valid stages for a level and prepares the statistics objects of a round. The
 * constructor turns the level into a bit mask that ValidStageType tests, and NewStatsInfo applies
 * the stored settings to a fresh object on each call.
 */
#include "internal/parser/strategy.h"

namespace lumo::parser {
namespace {

// Stage 2 gives the mask value 4. The stage must be below 32 to fit the mask.
constexpr uint32_t stageBit(models::StageType s) {
  return 1u << s;
}

constexpr uint32_t kAllStages = stageBit(models::SendDrv) | stageBit(models::SendQdisc) |
                                stageBit(models::SendAck) | stageBit(models::RecvTcp) |
                                stageBit(models::SendTcpWrite) | stageBit(models::RecvL4) |
                                stageBit(models::HostSched) | stageBit(models::HostSnd);
constexpr uint32_t kDefaultStages =
    stageBit(models::SendDrv) | stageBit(models::SendAck) | stageBit(models::RecvL4);

}  // namespace

DeltaStrategy::DeltaStrategy(std::string_view level, ThresholdMapPtr stageThresholdsUs, bool enablePercentile,
                             bool storeDelays)
    : level_(level),
      stageThresholdsUs_(std::move(stageThresholdsUs)),
      enablePercentile_(enablePercentile),
      storeDelays_(storeDelays),
      validStages_(level == models::LevelAll ? kAllStages : kDefaultStages) {}

std::shared_ptr<DeltaStrategy> NewDeltaStrategy(std::string_view level, ThresholdMapPtr stageThresholdsUs,
                                                bool enablePercentile, bool storeDelays) {
  return std::make_shared<DeltaStrategy>(level, std::move(stageThresholdsUs), enablePercentile, storeDelays);
}

std::shared_ptr<stats::DeltaStatsInfo> DeltaStrategy::NewStatsInfo() const {
  auto info = stats::NewDeltaStatsInfo(level_);
  if (stageThresholdsUs_) {
    info->SetExceedThresholds(stageThresholdsUs_.get());
  }
  // Enabling percentiles already stores the delays, so storeDelays_ matters only when they are
  // off.
  if (enablePercentile_) {
    info->EnablePercentile();
  } else if (storeDelays_) {
    info->StoreDelays();
  }
  return info;
}

}  // namespace lumo::parser
