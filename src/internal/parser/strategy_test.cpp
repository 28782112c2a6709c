#include "internal/parser/strategy.h"

#include <gtest/gtest.h>

namespace lumo::parser {
namespace {

using std::chrono::system_clock;

models::LineInfo Line(models::StageType stage, uint64_t latencyNs) {
  return models::LineInfo{.Stage = stage, .RecordVersion = models::RelayVersionDelta, .Latency = latencyNs};
}

std::vector<std::string> Names(const pb::MetricGroup& g) {
  std::vector<std::string> names;
  for (const auto& m : g.metrics()) {
    names.push_back(m.name());
  }
  return names;
}

TEST(DeltaStrategy, ValidStageTypesPerLevel) {
  const std::vector<models::StageType> allStages = {0, 1, 2, 11, 14, 16, 17, 18};
  const std::vector<models::StageType> defaultStages = {0, 2, 16};
  for (const std::string level : {"default", "all", "bogus"}) {
    SCOPED_TRACE(level);
    auto strategy = NewDeltaStrategy(level, nullptr, false);
    const auto& valid = level == "all" ? allStages : defaultStages;
    for (int stage = 0; stage < 256; stage++) {
      bool want = std::find(valid.begin(), valid.end(), stage) != valid.end();
      EXPECT_EQ(strategy->ValidStageType(static_cast<models::StageType>(stage)), want) << "stage " << stage;
    }
  }
}

TEST(DeltaStrategy, NewStatsInfoAppliesThresholdsAndPercentiles) {
  auto thresholds = std::make_shared<const stats::ThresholdMap>(stats::ThresholdMap{{"send2ack", 7}});
  auto plain = std::dynamic_pointer_cast<stats::DeltaStatsInfo>(
      NewDeltaStrategy("all", thresholds, false)->NewStatsInfo());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Level(), "all");
  EXPECT_EQ(plain->Sample("send2ack")->ExceedThresholdUs, 7);
  EXPECT_EQ(plain->Sample("drv2l4")->ExceedThresholdUs, 0);
  EXPECT_FALSE(plain->Sample("send2ack")->StoreSamples);

  auto full = std::dynamic_pointer_cast<stats::DeltaStatsInfo>(
      NewDeltaStrategy("default", nullptr, true)->NewStatsInfo());
  EXPECT_TRUE(full->Sample("send2drv")->StoreSamples);
  EXPECT_EQ(full->Sample("send2drv")->ExceedThresholdUs, 0);
}

TEST(DeltaStrategy, MetricGroupForDefaultLevel) {
  for (bool percentiles : {false, true}) {
    SCOPED_TRACE(percentiles ? "percentiles" : "streaming");
    auto strategy = NewDeltaStrategy("default", nullptr, percentiles);
    auto info = strategy->NewStatsInfo();
    for (auto line : {Line(models::RecvL4, 1500), Line(models::SendAck, 2000), Line(models::SendAck, 4000)}) {
      info->ProcessDeltaLine(&line);
    }
    auto result = strategy->NewStatResult();
    auto* delta = dynamic_cast<stats::DeltaStatResult*>(result.get());
    ASSERT_NE(delta, nullptr);
    delta->RoundStart = system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
    delta->RoundEnd = system_clock::time_point(std::chrono::seconds(1700000060));
    stats::ThresholdMap thresholds = {{"send2ack", 3}};
    result->Cal(info, 5, 0, &thresholds);

    pb::MetricGroup g = strategy->BuildLUMOMetricGroup(*result);
    EXPECT_EQ(g.name(), "agent");
    EXPECT_EQ(Names(g), (std::vector<std::string>{
                            "klat_drv_l4_avg", "klat_drv_l4_max", "klat_drv_l4_exceed_thresh_cnt",
                            "klat_send_ack_avg", "klat_send_ack_max", "klat_send_ack_exceed_thresh_cnt",
                            "klat_send_drv_avg", "klat_send_drv_max", "klat_send_drv_exceed_thresh_cnt",
                            "klat_round_start", "klat_round_end", "klat_log_count"}));
    const std::vector<double> want = {1.5, 1.5, 0, 3,          4,          percentiles ? 1.0 : 0.0,
                                      0,   0,   0, 1700000000, 1700000060, 5};
    for (int i = 0; i < g.metrics_size(); i++) {
      SCOPED_TRACE(g.metrics(i).name());
      ASSERT_TRUE(g.metrics(i).has_num_value());
      EXPECT_EQ(g.metrics(i).num_value(), want[i]);
      EXPECT_TRUE(g.metrics(i).tags().empty());
      EXPECT_FALSE(g.metrics(i).has_str_value());
    }
    EXPECT_EQ(g.metrics(9).ts_ns(), 1700000000123456789u);
    EXPECT_EQ(g.metrics(10).ts_ns(), 1700000060000000000u);
    EXPECT_EQ(g.metrics(0).ts_ns(), 0u);
  }
}

TEST(DeltaStrategy, MetricGroupForAllLevelIsInNameOrder) {
  auto strategy = NewDeltaStrategy("all", nullptr, false);
  auto result = strategy->NewStatResult();
  result->Cal(strategy->NewStatsInfo(), 0, 0, nullptr);
  pb::MetricGroup g = strategy->BuildLUMOMetricGroup(*result);
  std::vector<std::string> parts;
  for (const auto& name : Names(g)) {
    if (name.ends_with("_avg")) {
      parts.push_back(name.substr(5, name.size() - 9));
    }
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"drv_l4", "drv_recv", "send_ack", "send_drv", "send_drv_orphan",
                                             "send_qdisc", "send_qdisc_orphan", "send_write"}));
  // No round times set: no round metrics.
  EXPECT_EQ(g.metrics_size(), 8 * 3 + 1);
  EXPECT_EQ(g.metrics(24).name(), "klat_log_count");
}

class OtherResult : public stats::StatResult {
 public:
  void Cal(const stats::StatsInfoPtr&, int64_t, int64_t, const stats::ThresholdMap*) override {}
  void SetSourceIP(std::string) override {}
  std::string String() const override { return ""; }
  std::string StringWithSourceIP(std::string_view) const override { return ""; }
};

TEST(DeltaStrategy, MetricGroupOfOtherOrEmptyResults) {
  auto strategy = NewDeltaStrategy("default", nullptr, false);
  pb::MetricGroup other = strategy->BuildLUMOMetricGroup(OtherResult());
  EXPECT_EQ(other.name(), "agent");
  EXPECT_EQ(other.metrics_size(), 0);

  // A result without statistics carries only its log count.
  stats::DeltaStatResult bare;
  bare.TotalLogCnt = 9;
  pb::MetricGroup g = strategy->BuildLUMOMetricGroup(bare);
  ASSERT_EQ(g.metrics_size(), 1);
  EXPECT_EQ(g.metrics(0).name(), "klat_log_count");
  EXPECT_EQ(g.metrics(0).num_value(), 9);
}

TEST(StrategyFactory, StrategiesShareTheInstalledMap) {
  auto map = std::make_shared<const stats::ThresholdMap>(stats::ThresholdMap{{"drv2l4", 10000}});
  StrategyFactory factory{map, true};
  auto strategy = factory.CreateStrategy("all");
  auto info = std::dynamic_pointer_cast<stats::DeltaStatsInfo>(strategy->NewStatsInfo());
  EXPECT_EQ(info->Sample("drv2l4")->ExceedThresholdUs, 10000);
  EXPECT_TRUE(info->Sample("drv2l4")->StoreSamples);
  EXPECT_TRUE(strategy->ValidStageType(models::HostSnd));
}

}  // namespace
}  // namespace lumo::parser
