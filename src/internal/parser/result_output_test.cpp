/*
 * Feeds made-up delays through a real strategy and aggregator and compares the finished report,
 * and the block text and metric group made from it, with values worked out by hand. Round builds
 * the strategy from a RoundSetup, processes one record per Delay and finalizes; the tests then
 * read the first key of the report, directly or through Interval and Names. Latencies go in as
 * nanoseconds, while thresholds and expected figures are in microseconds. The tests share no
 * mutable state, so their order does not matter.
 */
#include "internal/parser/result_output.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "internal/parser/aggregator.h"

namespace lumo::parser {
namespace {

using std::chrono::system_clock;

constexpr std::array<uint8_t, 4> kIP = {10, 0, 0, 1};

struct Delay {
  models::StageType stage;
  uint64_t latencyNs;
};

// Tests set fields by designated initializers, which C++ accepts only in declaration order.
// Reordering fields breaks those calls, and a new field needs a default that leaves the existing
// tests unchanged.
struct RoundSetup {
  std::string level = "default";
  std::string granularity = "host";
  bool percentiles = false;
  bool storeDelays = false;
  stats::ThresholdMap ownThresholds;  // the strategy's, counted per record
  // The default is far above any count used here, so the cap matters only in tests that lower it.
  int64_t maxStoredDelays = std::numeric_limits<int64_t>::max();
};

// One round of delays (all from kIP) through an aggregator, finalized with thresholds.
RoundReport Round(const RoundSetup& setup, std::initializer_list<Delay> delays,
                  const stats::ThresholdMap& thresholds = {}, bool buckets = false) {
  // The strategy gets its own shared copy of the threshold map and so does not depend on the
  // lifetime of setup.
  auto strategy =
      NewDeltaStrategy(setup.level, std::make_shared<const stats::ThresholdMap>(setup.ownThresholds),
                       setup.percentiles, setup.storeDelays);
  DeltaAggregator aggregator(strategy, setup.granularity, nullptr, setup.maxStoredDelays);
  for (const Delay& d : delays) {
    models::QuadInfo q;
    q.Key.SrcIP = models::IPAddress::FromIPv4(kIP.data());
    q.Line = models::LineInfo{
        .Stage = d.stage, .RecordVersion = models::RelayVersionDelta, .Latency = d.latencyNs};
    aggregator.Process(q);
  }
  // These thresholds are separate from setup.ownThresholds, which went to the strategy; which of
  // the two decides the exceed count depends on whether percentiles are on.
  return aggregator.Finalize(thresholds, buckets);
}

// The reference points into key, so the report must outlive its use. The interval must belong to
// the round's level: EXPECT_TRUE records a failure but does not return before the dereference.
const IntervalResult& Interval(const RoundKeyResult& key, std::string_view interval) {
  const auto& r = key.Intervals.at(models::Slot(models::IntervalNamed(interval).value()));
  EXPECT_TRUE(r.has_value()) << interval;
  return *r;
}

// Keeps the order of the group, so comparing the result checks the order of the metrics as well as
// their names.
std::vector<std::string> Names(const pb::MetricGroup& g) {
  std::vector<std::string> names;
  for (const auto& m : g.metrics()) {
    names.push_back(m.name());
  }
  return names;
}

// The delay of 0 counts in log_cnt=4 but not in the interval, which keeps cnt=2 and
// avg=(2+3)/2=2.50us. Only 3us is over the 2.5us threshold. TcpToAck comes before SendToDrv
// because lines are sorted by interval name (send2ack, send2drv), not by the displayed name.
TEST(ResultBlockText, HostAtTheDefaultLevel) {
  RoundReport r =
      Round({.ownThresholds = {{models::Interval::Send2Ack, 2.5f}}},
            {{models::RecvL4, 1500}, {models::SendAck, 2000}, {models::SendAck, 3000}, {models::SendAck, 0}});
  ASSERT_EQ(r.Keys.size(), 1u);
  EXPECT_EQ(ResultBlockText(r.Keys[0]),
            "\ntuple_cnt=0\n"
            "log_cnt=4\n"
            "DrvToL4Metrics: cnt=1 avg=1.50us max=1.50us exceed_thresh_cnt=0\n"
            "TcpToAckMetrics: cnt=2 avg=2.50us max=3.00us exceed_thresh_cnt=1\n"
            "SendToDrvMetrics: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n");
}

// Intervals without delays still get a line of zeros. The figures are rounded to two decimals:
// 1234567ns prints as 1234.57us and 10ns as 0.01us.
TEST(ResultBlockText, AddressAtTheAllLevel) {
  RoundReport r =
      Round({.level = "all", .granularity = "pod"}, {{models::SendTcpWrite, 1234567}, {models::RecvTcp, 10}});
  ASSERT_EQ(r.Keys.size(), 1u);
  EXPECT_EQ(ResultBlockText(r.Keys[0]),
            "\n[source_ip=10.0.0.1] tuple_cnt=0\n"
            "log_cnt=2\n"
            "DrvToL4Metrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
            "DrvToRecvMetrics[source_ip=10.0.0.1]: cnt=1 avg=0.01us max=0.01us exceed_thresh_cnt=0\n"
            "TcpToAckMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
            "SendToDrvMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
            "Send2DrvOrphanMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
            "Send2QdiscMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
            "Send2QdiscOrphanMetrics[source_ip=10.0.0.1]: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
            "Send2WriteMetrics[source_ip=10.0.0.1]: cnt=1 avg=1234.57us max=1234.57us exceed_thresh_cnt=0\n");
}

// The sorted pass counts exceeds at the thresholds given to Finalize, not the strategy's.
TEST(RoundResult, PercentilesCountExceedsAtTheFinalizeThresholds) {
  // The strategy's threshold of 1000us is above every delay, so a count taken from it would be 0;
  // the 2us given to Finalize is passed by 3us and 5us, hence 2.
  const RoundSetup setup{.percentiles = true, .ownThresholds = {{models::Interval::Send2Ack, 1000}}};
  const std::initializer_list<Delay> delays = {
      {models::SendAck, 1000}, {models::SendAck, 3000}, {models::SendAck, 5000}};
  RoundReport r = Round(setup, delays, {{models::Interval::Send2Ack, 2}});
  const IntervalResult& ack = Interval(r.Keys[0], "send2ack");
  EXPECT_TRUE(r.Keys[0].Percentiles);
  EXPECT_EQ(ack.ExceedCount, 2u);
  EXPECT_EQ(ack.Metrics.ExceedCount, 2u);
  EXPECT_EQ(ack.Metrics.Min, 1);
  EXPECT_EQ(ack.Metrics.P50, 3);
  EXPECT_EQ(Interval(r.Keys[0], "send2drv").Metrics, stats::DelayMetrics{});
  EXPECT_EQ(Round(setup, delays).Keys[0].Intervals[0]->ExceedCount, 0u) << "no thresholds: nothing counted";
}

// Count, sum, minimum and maximum are exact, and the buckets hold every delay, whether the
// delays were stored for percentiles, for the buckets alone, or went over the round's cap.
TEST(RoundResult, BucketsHoldEveryDelay) {
  struct Case {
    const char* name;
    RoundSetup setup;
  } cases[] = {
      {"percentiles", {.percentiles = true}},
      {"stored for the buckets", {.storeDelays = true}},
      {"over the cap", {.percentiles = true, .maxStoredDelays = 2}},
      {"pod, over the cap", {.granularity = "pod", .storeDelays = true, .maxStoredDelays = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundReport r = Round(c.setup,
                          {{models::RecvL4, 1500},
                           {models::RecvL4, 250000},
                           {models::RecvL4, 1500},
                           {models::RecvL4, 7000},
                           {models::SendAck, 3000}},
                          {}, true);
    ASSERT_EQ(r.Keys.size(), 1u);
    const IntervalResult& l4 = Interval(r.Keys[0], "drv2l4");
    EXPECT_EQ(l4.Count, 4);
    // 1.5 + 250 + 1.5 + 7 = 260; these values have exact binary forms, so comparing for equality
    // is sound.
    EXPECT_EQ(l4.SumUs, 260.0);
    EXPECT_EQ(l4.MinUs, 1.5f);
    EXPECT_EQ(l4.MaxUs, 250.0f);
    uint64_t total = 0;
    for (const stats::BucketCount& b : l4.Buckets) {
      total += b.count;
    }
    EXPECT_EQ(total, 4u);
    // The two delays of 1.5us share the lowest bucket, and 7us and 250us take one each.
    ASSERT_EQ(l4.Buckets.size(), 3u);
    EXPECT_EQ(l4.Buckets[0], (stats::BucketCount{stats::DelayHistogram::BucketOf(1.5f), 2}));
    EXPECT_EQ(Interval(r.Keys[0], "send2drv").Buckets.size(), 0u);
  }
  // Buckets need both the request to Finalize and stored delays; each of these two checks leaves
  // one out. The temporary report lives until the end of the full expression, long enough for the
  // reference from Interval.
  EXPECT_TRUE(
      Interval(Round({.percentiles = true}, {{models::RecvL4, 1500}}).Keys[0], "drv2l4").Buckets.empty())
      << "not asked for";
  EXPECT_TRUE(Interval(Round({}, {{models::RecvL4, 1500}}, {}, true).Keys[0], "drv2l4").Buckets.empty())
      << "nothing stored";
}

TEST(AgentMetricGroup, DefaultLevel) {
  for (bool percentiles : {false, true}) {
    SCOPED_TRACE(percentiles ? "percentiles" : "streaming");
    RoundReport r = Round({.percentiles = percentiles},
                          {{models::RecvL4, 1500}, {models::SendAck, 2000}, {models::SendAck, 4000}},
                          {{models::Interval::Send2Ack, 3}});
    // The start has a fraction of a second to show that the metric's value is floored to whole
    // seconds while ts_ns keeps every nanosecond.
    pb::MetricGroup g =
        AgentMetricGroup(r.Keys[0], system_clock::time_point(std::chrono::nanoseconds(1700000000123456789)),
                         system_clock::time_point(std::chrono::seconds(1700000060)));
    EXPECT_EQ(g.name(), "agent");
    EXPECT_EQ(Names(g), (std::vector<std::string>{
                            "klat_drv_l4_avg", "klat_drv_l4_max", "klat_drv_l4_exceed_thresh_cnt",
                            "klat_send_ack_avg", "klat_send_ack_max", "klat_send_ack_exceed_thresh_cnt",
                            "klat_send_drv_avg", "klat_send_drv_max", "klat_send_drv_exceed_thresh_cnt",
                            "klat_round_start", "klat_round_end", "klat_log_count"}));
    // In the order of the names above. The strategy has no thresholds of its own, so the streaming
    // pass counts no exceeds, while the percentile pass applies the 3us given to Finalize and
    // counts the 4us delay.
    const std::vector<double> want = {1.5, 1.5, 0, 3,          4,          percentiles ? 1.0 : 0.0,
                                      0,   0,   0, 1700000000, 1700000060, 3};
    for (int i = 0; i < g.metrics_size(); i++) {
      SCOPED_TRACE(g.metrics(i).name());
      ASSERT_TRUE(g.metrics(i).has_num_value());
      EXPECT_EQ(g.metrics(i).num_value(), want[i]);
      EXPECT_TRUE(g.metrics(i).tags().empty());
      EXPECT_FALSE(g.metrics(i).has_str_value());
    }
    // Three intervals of three metrics fill indexes 0 to 8, so the round times are at 9 and 10.
    // Other metrics leave ts_ns at 0.
    EXPECT_EQ(g.metrics(9).ts_ns(), 1700000000123456789u);
    EXPECT_EQ(g.metrics(10).ts_ns(), 1700000060000000000u);
    EXPECT_EQ(g.metrics(0).ts_ns(), 0u);
  }
}

TEST(AgentMetricGroup, AllLevelIsInNameOrder) {
  RoundReport r = Round({.level = "all"}, {});
  pb::MetricGroup g = AgentMetricGroup(r.Keys[0], std::nullopt, std::nullopt);
  std::vector<std::string> parts;
  for (const auto& name : Names(g)) {
    if (name.ends_with("_avg")) {
      // Cuts the 5 characters of "klat_" and the 4 of "_avg": "klat_drv_l4_avg" has 15, leaving
      // the 6 of "drv_l4".
      parts.push_back(name.substr(5, name.size() - 9));
    }
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"drv_l4", "drv_recv", "send_ack", "send_drv", "send_drv_orphan",
                                             "send_qdisc", "send_qdisc_orphan", "send_write"}));
  // No round times set: no round metrics.
  EXPECT_EQ(g.metrics_size(), 8 * 3 + 1);
  EXPECT_EQ(g.metrics(24).name(), "klat_log_count");
}

}  // namespace
}  // namespace lumo::parser
