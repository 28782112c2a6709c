/*
 * Checks the two results of a strategy, its stage filter and the statistics objects it creates,
 * both directly and through StrategyFactory. The expected stages are written as numbers, so a
 * change to the enum values or to the masks shows up here.
 */
#include "internal/parser/strategy.h"

#include <gtest/gtest.h>

namespace lumo::parser {
namespace {

TEST(DeltaStrategy, ValidStageTypesPerLevel) {
  const std::vector<models::StageType> allStages = {0, 1, 2, 11, 14, 16, 17, 18};
  const std::vector<models::StageType> defaultStages = {0, 2, 16};
  // "bogus" stands for an unknown level, which must act like "default".
  for (const std::string level : {"default", "all", "bogus"}) {
    SCOPED_TRACE(level);
    auto strategy = NewDeltaStrategy(level, nullptr, false);
    const auto& valid = level == "all" ? allStages : defaultStages;
    // Goes past 31 on purpose: the mask has 32 bits, so larger stages must be refused before the
    // shift, which would be undefined for them.
    for (int stage = 0; stage < 256; stage++) {
      bool want = std::find(valid.begin(), valid.end(), stage) != valid.end();
      EXPECT_EQ(strategy->ValidStageType(static_cast<models::StageType>(stage)), want) << "stage " << stage;
    }
  }
}

// Only Send2Ack is in the map, so Drv2L4 has to keep the threshold 0. A null map, as in the second
// strategy, leaves Send2Drv at 0 as well.
TEST(DeltaStrategy, NewStatsInfoAppliesThresholdsAndPercentiles) {
  auto thresholds =
      std::make_shared<const stats::ThresholdMap>(stats::ThresholdMap{{models::Interval::Send2Ack, 7}});
  auto plain = std::dynamic_pointer_cast<stats::DeltaStatsInfo>(
      NewDeltaStrategy("all", thresholds, false)->NewStatsInfo());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Level(), "all");
  EXPECT_EQ(plain->Sample(models::Interval::Send2Ack)->ExceedThresholdUs, 7);
  EXPECT_EQ(plain->Sample(models::Interval::Drv2L4)->ExceedThresholdUs, 0);
  EXPECT_FALSE(plain->Sample(models::Interval::Send2Ack)->StoreSamples);

  auto full = std::dynamic_pointer_cast<stats::DeltaStatsInfo>(
      NewDeltaStrategy("default", nullptr, true)->NewStatsInfo());
  EXPECT_TRUE(full->Sample(models::Interval::Send2Drv)->StoreSamples);
  EXPECT_EQ(full->Sample(models::Interval::Send2Drv)->ExceedThresholdUs, 0);

  // Delays kept for the round's histograms only: the metrics stay the plain ones.
  auto stored = NewDeltaStrategy("default", nullptr, false, true)->NewStatsInfo();
  EXPECT_TRUE(stored->Sample(models::Interval::Send2Drv)->StoreSamples);
  // Storing delays must not switch on the percentile metrics, which would need the sorted pass.
  EXPECT_FALSE(stored->metricsOptions().needsSortedPass());
}

TEST(StrategyFactory, StrategiesShareTheInstalledMap) {
  auto map =
      std::make_shared<const stats::ThresholdMap>(stats::ThresholdMap{{models::Interval::Drv2L4, 10000}});
  // The third field, storeDelays, keeps its default of false, so the stored samples seen below
  // come from enablePercentile alone.
  StrategyFactory factory{map, true};
  auto strategy = factory.CreateStrategy("all");
  auto info = std::dynamic_pointer_cast<stats::DeltaStatsInfo>(strategy->NewStatsInfo());
  EXPECT_EQ(info->Sample(models::Interval::Drv2L4)->ExceedThresholdUs, 10000);
  EXPECT_TRUE(info->Sample(models::Interval::Drv2L4)->StoreSamples);
  EXPECT_TRUE(strategy->ValidStageType(models::HostSnd));
}

}  // namespace
}  // namespace lumo::parser
