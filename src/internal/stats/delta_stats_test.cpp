#include "internal/stats/delta_stats.h"

#include <gtest/gtest.h>

namespace lumo::stats {
namespace {

using models::LineInfo;

LineInfo Line(models::StageType stage, uint64_t latencyNs) {
  return LineInfo{.Stage = stage, .RecordVersion = models::RelayVersionDelta, .Latency = latencyNs};
}

void Feed(StatsInfo& info, std::initializer_list<LineInfo> lines) {
  for (const LineInfo& line : lines) {
    info.ProcessDeltaLine(&line);
  }
}

TEST(DeltaStatsInfo, LevelsSelectIntervals) {
  struct Case {
    std::string level;
    std::string wantLevel;
    std::vector<models::StageInterval> wantSorted;
  };
  const std::vector<Case> cases = {
      {"default", "default", {"drv2l4", "send2ack", "send2drv"}},
      {"bogus", "default", {"drv2l4", "send2ack", "send2drv"}},
      {"", "default", {"drv2l4", "send2ack", "send2drv"}},
      {"all",
       "all",
       {"drv2l4", "drv2recv", "send2ack", "send2drv", "send2drv_orphan", "send2qdisc", "send2qdisc_orphan",
        "send2write"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto info = NewDeltaStatsInfo(c.level);
    EXPECT_EQ(info->Level(), c.wantLevel);
    EXPECT_EQ(info->EnabledIntervals(), c.wantSorted);
    EXPECT_EQ(info->metricsOptions().needsSortedPass(), false);
  }
}

TEST(DeltaStatsInfo, ProcessDeltaLineFeedsEnabledSlotsOnly) {
  struct Case {
    std::string level;
    models::StageType stage;
    uint64_t latency;
    int64_t wantCount;
  };
  const std::vector<Case> cases = {
      {"default", models::SendDrv, 1000, 1},
      {"default", models::SendAck, 1000, 1},
      {"default", models::RecvL4, 1000, 1},
      {"default", models::SendQdisc, 1000, 0},
      {"default", models::RecvTcp, 1000, 0},
      {"default", models::SendTcpWrite, 1000, 0},
      {"default", models::HostSched, 1000, 0},
      {"default", models::HostSnd, 1000, 0},
      {"default", models::SendTcp, 1000, 0},
      {"all", models::SendTcp, 1000, 0},
      {"all", models::HostSnd, 1000, 1},
      {"all", models::RecvTcp, 1000, 1},
      {"all", 99, 1000, 0},
      {"default", models::SendDrv, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " stage " << int(c.stage) << " latency " << c.latency);
    auto info = NewDeltaStatsInfo(c.level);
    Feed(*info, {Line(c.stage, c.latency)});
    info->ProcessDeltaLine(nullptr);
    EXPECT_EQ(info->SampleCount(), c.wantCount);
  }
}

TEST(DeltaStatsInfo, LatencyBecomesMicrosecondsInSinglePrecision) {
  auto info = NewDeltaStatsInfo("default");
  // 16777217 ns is not a float: it rounds to 16777216 before the division.
  Feed(*info, {Line(models::SendAck, 1500), Line(models::SendDrv, 16777217)});
  EXPECT_EQ(info->Sample("send2ack")->Max, 1.5f);
  EXPECT_EQ(info->Sample("send2drv")->Max, 16777216.0f / 1000.0f);
}

TEST(DeltaStatsInfo, ExceedThresholdsPerInterval) {
  auto info = NewDeltaStatsInfo("default");
  ThresholdMap thresholds = {{"send2ack", 5}, {"send2write", 1}};
  info->SetExceedThresholds(&thresholds);
  EXPECT_EQ(info->Sample("send2ack")->ExceedThresholdUs, 5);
  EXPECT_EQ(info->Sample("send2drv")->ExceedThresholdUs, 0);  // missing from the map: off
  EXPECT_EQ(info->Sample("send2write"), nullptr);             // not enabled at this level
  info->SetExceedThresholds(nullptr);
  EXPECT_EQ(info->Sample("send2ack")->ExceedThresholdUs, 5);

  Feed(*info, {Line(models::SendAck, 5000), Line(models::SendAck, 6000), Line(models::SendDrv, 900000)});
  EXPECT_EQ(info->Sample("send2ack")->ExceedCount, 1u);
  EXPECT_EQ(info->Sample("send2drv")->ExceedCount, 0u);
}

TEST(DeltaStatsInfo, EnablePercentileStoresDelays) {
  auto info = NewDeltaStatsInfo("all");
  info->EnablePercentile();
  EXPECT_TRUE(info->metricsOptions().needsSortedPass());
  Feed(*info, {Line(models::HostSched, 2000)});
  ASSERT_EQ(info->Sample("send2qdisc_orphan")->DelayChunks.size(), 1u);
  EXPECT_TRUE(info->Sample("drv2recv")->StoreSamples);
}

TEST(DeltaStatResult, HostTextDefaultLevel) {
  auto info = NewDeltaStatsInfo("default");
  ThresholdMap thresholds = {{"send2ack", 2.5f}};
  info->SetExceedThresholds(&thresholds);
  Feed(*info, {Line(models::RecvL4, 1500), Line(models::SendAck, 2000), Line(models::SendAck, 3000),
               Line(models::SendAck, 0)});
  auto result = NewDeltaStatResult();
  result->Cal(info, 4, 0, nullptr);
  EXPECT_EQ(result->Level, "default");
  EXPECT_EQ(result->String(),
            "\ntuple_cnt=0\n"
            "log_cnt=4\n"
            "DrvToL4Metrics: cnt=1 avg=1.50us max=1.50us exceed_thresh_cnt=0\n"
            "TcpToAckMetrics: cnt=2 avg=2.50us max=3.00us exceed_thresh_cnt=1\n"
            "SendToDrvMetrics: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n");
}

TEST(DeltaStatResult, PerAddressTextAllLevel) {
  auto info = NewDeltaStatsInfo("all");
  Feed(*info, {Line(models::SendTcpWrite, 1234567), Line(models::RecvTcp, 10)});
  auto result = NewDeltaStatResult();
  result->SetSourceIP("10.0.0.1");
  result->Cal(info, info->SampleCount(), 0, nullptr);
  const std::string want =
      "\n[source_ip=10.0.0.1] tuple_cnt=0\n"
      "log_cnt=2\n"
      "DrvToL4Metrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
      "DrvToRecvMetrics[source_ip=10.0.0.1]: cnt=1 avg=0.01us max=0.01us exceed_thresh_cnt=0\n"
      "TcpToAckMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
      "SendToDrvMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
      "Send2DrvOrphanMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
      "Send2QdiscMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
      "Send2QdiscOrphanMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
      "Send2WriteMetrics[source_ip=10.0.0.1]: cnt=1 avg=1234.57us max=1234.57us exceed_thresh_cnt=0\n";
  EXPECT_EQ(result->String(), want);
  // An explicit address overrides the stored one.
  std::string overridden = result->StringWithSourceIP("10.0.0.9");
  EXPECT_TRUE(overridden.starts_with(
      "\n[source_ip=10.0.0.9] tuple_cnt=0\nlog_cnt=2\nDrvToL4Metrics[source_ip=10.0.0.9]: "))
      << overridden;
}

TEST(DeltaStatResult, PercentileResultUsesThresholdOfCal) {
  auto info = NewDeltaStatsInfo("default");
  ThresholdMap own = {{"send2ack", 1000}};
  info->SetExceedThresholds(&own);
  info->EnablePercentile();
  Feed(*info, {Line(models::SendAck, 1000), Line(models::SendAck, 3000), Line(models::SendAck, 5000)});
  ThresholdMap atCal = {{"send2ack", 2}};
  auto result = NewDeltaStatResult();
  result->Cal(info, 3, 0, &atCal);
  const DelayMetrics& m = result->Metrics.at("send2ack");
  EXPECT_EQ(m.ExceedCount, 2u);
  EXPECT_EQ(m.Min, 1);
  EXPECT_EQ(m.P50, 3);
  EXPECT_EQ(result->Metrics.at("send2drv"), DelayMetrics{});

  // Without a map at Cal the sorted pass counts nothing.
  auto again = NewDeltaStatResult();
  again->Cal(info, 3, 0, nullptr);
  EXPECT_EQ(again->Metrics.at("send2ack").ExceedCount, 0u);
}

class OtherStats : public StatsInfo {
 public:
  void ProcessDeltaLine(const models::LineInfo*) override {}
  int64_t SampleCount() const override { return 0; }
};

TEST(DeltaStatResult, OtherStatsTypeSetsOnlyCounts) {
  auto result = NewDeltaStatResult();
  result->Cal(std::make_shared<OtherStats>(), 7, 3, nullptr);
  EXPECT_EQ(result->String(), "\ntuple_cnt=3\nlog_cnt=7\n");
  result->Cal(nullptr, 1, 2, nullptr);
  EXPECT_EQ(result->String(), "\ntuple_cnt=2\nlog_cnt=1\n");
  EXPECT_TRUE(result->Metrics.empty());
}

TEST(DelayMetricsText, TwoDecimalsRoundedFromTheFloat) {
  struct Case {
    float v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1.5f, "1.50"},    {0.125f, "0.12"},                            // exact tie: to even
      {0.375f, "0.38"},  {0.625f, "0.62"},         {2.675f, "2.67"},  // the float is 2.67499995...
      {1.005f, "1.00"},  {0.015f, "0.01"},                            // the float is 0.01499999...
      {0.0151f, "0.02"}, {12345.125f, "12345.12"}, {16777216.0f, "16777216.00"},
      {0.0f, "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    DelayMetrics m{.Cnt = 1, .Max = c.v, .Avg = c.v};
    EXPECT_EQ(m.StringWithSourceIP("N", "send2ack", ""),
              std::string("N: cnt=1 avg=") + c.want + "us max=" + c.want + "us exceed_thresh_cnt=0");
  }
}

TEST(IntervalTables, NamesAndParts) {
  EXPECT_EQ(stageLogDisplayName("send2qdisc_orphan"), "Send2QdiscOrphanMetrics");
  EXPECT_EQ(stageLogDisplayName("nope"), "nope");
  EXPECT_EQ(MetricNamePrefix("drv2recv"), "drv_recv");
  EXPECT_EQ(MetricNamePrefix("nope"), "");
  EXPECT_EQ(stageIntervalIndex("drv2l4"), 7);
  EXPECT_EQ(stageIntervalIndex("nope"), -1);
}

}  // namespace
}  // namespace lumo::stats
