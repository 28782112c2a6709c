#include "internal/parser/strategy.h"

#include <chrono>

namespace lumo::parser {
namespace {

constexpr uint32_t stageBit(models::StageType s) {
  return 1u << s;
}

constexpr uint32_t kAllStages = stageBit(models::SendDrv) | stageBit(models::SendQdisc) |
                                stageBit(models::SendAck) | stageBit(models::RecvTcp) |
                                stageBit(models::SendTcpWrite) | stageBit(models::RecvL4) |
                                stageBit(models::HostSched) | stageBit(models::HostSnd);
constexpr uint32_t kDefaultStages =
    stageBit(models::SendDrv) | stageBit(models::SendAck) | stageBit(models::RecvL4);

void addNum(pb::MetricGroup& group, std::string name, double value) {
  pb::Metric* m = group.add_metrics();
  m->set_name(std::move(name));
  m->set_num_value(value);
}

void addRoundTime(pb::MetricGroup& group, const char* name, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  pb::Metric* m = group.add_metrics();
  m->set_name(name);
  m->set_num_value(static_cast<double>(floor<seconds>(t.time_since_epoch()).count()));
  m->set_ts_ns(static_cast<uint64_t>(duration_cast<nanoseconds>(t.time_since_epoch()).count()));
}

}  // namespace

DeltaStrategy::DeltaStrategy(std::string_view level, ThresholdMapPtr stageThresholdsUs, bool enablePercentile)
    : level_(level),
      stageThresholdsUs_(std::move(stageThresholdsUs)),
      enablePercentile_(enablePercentile),
      validStages_(level == models::LevelAll ? kAllStages : kDefaultStages) {}

std::shared_ptr<DeltaStrategy> NewDeltaStrategy(std::string_view level, ThresholdMapPtr stageThresholdsUs,
                                                bool enablePercentile) {
  return std::make_shared<DeltaStrategy>(level, std::move(stageThresholdsUs), enablePercentile);
}

stats::StatsInfoPtr DeltaStrategy::NewStatsInfo() const {
  auto info = stats::NewDeltaStatsInfo(level_);
  if (stageThresholdsUs_) {
    info->SetExceedThresholds(stageThresholdsUs_.get());
  }
  if (enablePercentile_) {
    info->EnablePercentile();
  }
  return info;
}

std::unique_ptr<stats::StatResult> DeltaStrategy::NewStatResult() const {
  return stats::NewDeltaStatResult();
}

pb::MetricGroup DeltaStrategy::BuildLUMOMetricGroup(const stats::StatResult& result) const {
  pb::MetricGroup group;
  group.set_name("agent");
  const auto* delta = dynamic_cast<const stats::DeltaStatResult*>(&result);
  if (delta == nullptr) {
    return group;
  }
  if (delta->StatsInfo) {
    for (models::StageInterval interval : delta->StatsInfo->EnabledIntervals()) {
      auto it = delta->Metrics.find(interval);
      std::string_view part = stats::MetricNamePrefix(interval);
      if (it == delta->Metrics.end() || part.empty()) {
        continue;
      }
      const std::string prefix = "klat_" + std::string(part);
      addNum(group, prefix + "_avg", static_cast<double>(it->second.Avg));
      addNum(group, prefix + "_max", static_cast<double>(it->second.Max));
      addNum(group, prefix + "_exceed_thresh_cnt", static_cast<double>(it->second.ExceedCount));
    }
  }
  if (delta->RoundStart) {
    addRoundTime(group, "klat_round_start", *delta->RoundStart);
  }
  if (delta->RoundEnd) {
    addRoundTime(group, "klat_round_end", *delta->RoundEnd);
  }
  addNum(group, "klat_log_count", static_cast<double>(delta->TotalLogCnt));
  return group;
}

}  // namespace lumo::parser
