/*
 * Checks how a level and a record's stage decide which sample takes a delay, and what the samples
 * then report. Most tests build a DeltaStatsInfo, feed it records with latencies in nanoseconds
 * through Line and Feed, and read counts or maxima back in microseconds. One test fills a separate
 * entry array through another key's tables and compares it with a key fed directly. The last two
 * cover the metrics text and the interval tables without any key.
 */
#include "internal/stats/delta_stats.h"

#include <gtest/gtest.h>

namespace lumo::stats {
namespace {

using models::Interval;
using models::LineInfo;

LineInfo Line(models::StageType stage, uint64_t latencyNs) {
  return LineInfo{.Stage = stage, .RecordVersion = models::RelayVersionDelta, .Latency = latencyNs};
}

// Goes through the StatsInfo interface, so the virtual per-record call is tested too. Each pointer
// refers to an element of the list and is valid only during the call.
void Feed(StatsInfo& info, std::initializer_list<LineInfo> lines) {
  for (const LineInfo& line : lines) {
    info.ProcessDeltaLine(&line);
  }
}

TEST(DeltaStatsInfo, LevelsSelectIntervals) {
  struct Case {
    std::string level;
    std::string wantLevel;
    std::vector<std::string_view> wantSorted;
  };
  // An unknown or empty level must report "default" as its name as well as use its intervals. The
  // wanted lists are in byte order, where a name comes before its longer forms, as send2drv does
  // before send2drv_orphan.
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
    std::vector<std::string_view> sorted;
    for (models::Interval interval : info->EnabledIntervals()) {
      sorted.push_back(models::Name(interval));
    }
    EXPECT_EQ(sorted, c.wantSorted);
    // Holds for both levels, since only EnablePercentile switches the options to a sorted pass.
    EXPECT_EQ(info->metricsOptions().needsSortedPass(), false);
  }
}

// Entries kept apart from any key's statistics (InitEntries) are filled through the key's stage
// positions and count as that key's own entries would.
TEST(DeltaStatsInfo, EntriesMadeLikeAKeysCountAsItsOwn) {
  // With these thresholds the delays fed below fall on both sides: for Send2Ack 1.0 us is under
  // 1.5 and 2.0 us is over it, and for Drv2L4 3.0 us is over 2.5.
  const ThresholdMap thresholds = {{models::Interval::Send2Ack, 1.5f}, {models::Interval::Drv2L4, 2.5f}};
  // One budget serves both keys in every pass of the loops. The comparisons below cover counts and
  // settings, not the stored delays.
  DelayBudget budget(2);
  for (const std::string level : {"default", "all"}) {
    for (bool percentiles : {false, true}) {
      SCOPED_TRACE(level + (percentiles ? " with percentiles" : ""));
      // shape only lends its settings and tables and is never fed; own receives the same delays
      // directly and gives the wanted values.
      auto shape = NewDeltaStatsInfo(level);
      shape->SetExceedThresholds(&thresholds);
      shape->SetDelayBudget(&budget);
      if (percentiles) {
        shape->EnablePercentile();
      }
      auto own = NewDeltaStatsInfo(level);
      own->SetExceedThresholds(&thresholds);
      own->SetDelayBudget(&budget);
      if (percentiles) {
        own->EnablePercentile();
      }
      // InitEntries writes EntryCount() elements without a size check, so the vector needs its
      // full length beforehand.
      std::vector<deltaStageEntry> entries(shape->EntryCount());
      shape->InitEntries(entries.data());
      for (const auto& [stage, latency] :
           std::vector<std::pair<models::StageType, uint64_t>>{{models::SendAck, 1000},
                                                               {models::SendAck, 2000},
                                                               {models::RecvL4, 3000},
                                                               {models::SendQdisc, 7}}) {
        // At "default" SendQdisc ends no enabled interval, so SampleAt returns nullptr and three
        // of the four delays count. ProcessDelay makes the same check for own.
        if (StageSample* s = DeltaStatsInfo::SampleAt(entries.data(), shape->StagePositions(), stage)) {
          DeltaStatsInfo::AddLatency(*s, latency);
        }
        own->ProcessDelay(stage, latency);
      }
      EXPECT_EQ(shape->SampleCountOf(entries.data()), own->SampleCount());
      EXPECT_EQ(shape->SampleCount(), 0) << "the shape's own entries stay empty";
      const std::vector<models::Interval> levelIntervals = LevelIntervals(level);
      for (models::Interval interval : levelIntervals) {
        SCOPED_TRACE(std::string(models::Name(interval)));
        const int position = shape->PositionOf(interval);
        // Stops the test here on -1, which the cast below would turn into a huge index.
        ASSERT_GE(position, 0);
        const StageSample& got = entries[static_cast<size_t>(position)].Sample;
        const StageSample& want = *own->Sample(interval);
        EXPECT_EQ(got.Stage, want.Stage);
        EXPECT_EQ(got.Count, want.Count);
        EXPECT_EQ(got.ExceedCount, want.ExceedCount);
        EXPECT_EQ(got.StoreSamples, want.StoreSamples);
        // Compared with the address itself: the entries must share the one budget, not hold an
        // equal one.
        EXPECT_EQ(got.Budget, &budget);
      }
      // At "default" this checks the five intervals left out of the level; at "all" none is left
      // to check.
      for (models::Interval interval : models::AllIntervals) {
        if (std::find(levelIntervals.begin(), levelIntervals.end(), interval) == levelIntervals.end()) {
          EXPECT_EQ(shape->PositionOf(interval), -1) << models::Name(interval) << " is not of the level";
        }
      }
    }
  }
}

TEST(DeltaStatsInfo, ProcessDeltaLineFeedsEnabledSlotsOnly) {
  struct Case {
    std::string level;
    models::StageType stage;
    uint64_t latency;
    int64_t wantCount;
  };
  // Each case feeds a single record, so the wanted count is 1 or 0. HostSnd and RecvTcp count only
  // at "all", SendTcp at neither level, and the last case shows that a latency of 0 is dropped
  // even for an enabled stage.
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
    // Must leave the count of the record before it unchanged.
    info->ProcessDeltaLine(nullptr);
    EXPECT_EQ(info->SampleCount(), c.wantCount);
  }
}

TEST(DeltaStatsInfo, LatencyBecomesMicrosecondsInSinglePrecision) {
  auto info = NewDeltaStatsInfo("default");
  // 16777217 ns is not a float: it rounds to 16777216 before the division.
  Feed(*info, {Line(models::SendAck, 1500), Line(models::SendDrv, 16777217)});
  EXPECT_EQ(info->Sample(Interval::Send2Ack)->Max, 1.5f);
  // The wanted value repeats the single precision division, so exact equality holds; dividing in
  // double first could round differently.
  EXPECT_EQ(info->Sample(Interval::Send2Drv)->Max, 16777216.0f / 1000.0f);
}

TEST(DeltaStatsInfo, ExceedThresholdsPerInterval) {
  auto info = NewDeltaStatsInfo("default");
  // Send2Write is not enabled at "default", so its threshold is passed over without creating a
  // sample.
  ThresholdMap thresholds = {{Interval::Send2Ack, 5}, {Interval::Send2Write, 1}};
  info->SetExceedThresholds(&thresholds);
  EXPECT_EQ(info->Sample(Interval::Send2Ack)->ExceedThresholdUs, 5);
  EXPECT_EQ(info->Sample(Interval::Send2Drv)->ExceedThresholdUs, 0);  // missing from the map: off
  EXPECT_EQ(info->Sample(Interval::Send2Write), nullptr);             // not enabled at this level
  info->SetExceedThresholds(nullptr);
  EXPECT_EQ(info->Sample(Interval::Send2Ack)->ExceedThresholdUs, 5);

  // The comparison is strict: 5000 ns is exactly the 5 us threshold and does not count, while 6000
  // ns does. Send2Drv has threshold 0, so even 900 us is not counted.
  Feed(*info, {Line(models::SendAck, 5000), Line(models::SendAck, 6000), Line(models::SendDrv, 900000)});
  EXPECT_EQ(info->Sample(Interval::Send2Ack)->ExceedCount, 1u);
  EXPECT_EQ(info->Sample(Interval::Send2Drv)->ExceedCount, 0u);
}

TEST(DeltaStatsInfo, EnablePercentileStoresDelays) {
  auto info = NewDeltaStatsInfo("all");
  info->EnablePercentile();
  EXPECT_TRUE(info->metricsOptions().needsSortedPass());
  Feed(*info, {Line(models::HostSched, 2000)});
  // HostSched ends Send2QdiscOrphan, whose first stored delay opens its first chunk.
  ASSERT_EQ(info->Sample(Interval::Send2QdiscOrphan)->DelayChunks.size(), 1u);
  // Storage is switched on for intervals that have received no delay, too.
  EXPECT_TRUE(info->Sample(Interval::Drv2Recv)->StoreSamples);
}

TEST(DelayMetricsText, TwoDecimalsRoundedFromTheFloat) {
  struct Case {
    float v;
    const char* want;
  };
  // 12345.125 is also an exact tie in binary, so it goes to the even digit and gives 12345.12.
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
    // The interval argument does not appear in the text, and an empty source address selects the
    // form without the source_ip part.
    EXPECT_EQ(m.StringWithSourceIP("N", "send2ack", ""),
              std::string("N: cnt=1 avg=") + c.want + "us max=" + c.want + "us exceed_thresh_cnt=0");
  }
}

TEST(IntervalTables, NamesAndParts) {
  EXPECT_EQ(models::Info(Interval::Send2QdiscOrphan).Display, "Send2QdiscOrphanMetrics");
  EXPECT_EQ(models::Info(Interval::Drv2Recv).MetricPart, "drv_recv");
  // A slot is fixed for an interval whatever the level, unlike the position of its entry, which
  // for Drv2L4 is 2 at "default".
  EXPECT_EQ(models::Slot(Interval::Drv2L4), 7u);
}

}  // namespace
}  // namespace lumo::stats
