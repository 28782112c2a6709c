#include "internal/stats/stage_sample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace lumo::stats {
namespace {

// Chunks laid out exactly as given (each chunk's capacity equals its size).
ChunkList MakeChunks(const std::vector<std::vector<float>>& layout) {
  ChunkList chunks;
  for (const auto& values : layout) {
    DelayChunk& chunk = chunks.emplace_back(std::max<uint32_t>(1, static_cast<uint32_t>(values.size())));
    for (float v : values) {
      chunk.push_back(v);
    }
  }
  return chunks;
}

// A storing sample fed with values in order, so its chunks are laid out as AddDelay does it.
StageSample StoringSample(const std::vector<float>& values, float threshold = 0) {
  StageSample s = NewStageSample("send2ack");
  s.StoreSamples = true;
  s.ExceedThresholdUs = threshold;
  for (float v : values) {
    s.AddDelay(v);
  }
  return s;
}

// The metrics by their plain definition: one sorted copy, one loop. The optimized merge must
// give bit-identical figures.
DelayMetrics Reference(std::vector<float> values, float threshold) {
  std::sort(values.begin(), values.end());
  DelayMetrics m;
  const int64_t n = static_cast<int64_t>(values.size());
  if (n == 0) {
    return m;
  }
  auto at = [&](float q) { return values[static_cast<int64_t>(q * static_cast<float>(n - 1))]; };
  int64_t p99Idx = std::min<int64_t>(static_cast<int64_t>(static_cast<float>(n) * 0.99f), n - 1);
  double sum = 0, sumSq = 0, pSum = 0, pSumSq = 0;
  int64_t pCount = 0;
  for (int64_t i = 0; i < n; i++) {
    volatile double w = values[i];  // keeps the products separately rounded
    volatile double sq = w * w;
    sum += w;
    sumSq += sq;
    if (i <= p99Idx) {
      pCount++;
      pSum += w;
      pSumSq += sq;
    }
    if (threshold > 0 && values[i] > threshold) {
      m.ExceedCount++;
    }
  }
  m.Cnt = n;
  m.Min = values.front();
  m.Max = values.back();
  m.Avg = static_cast<float>(sum / static_cast<double>(n));
  volatile double avgSq = static_cast<double>(m.Avg) * static_cast<double>(m.Avg);
  double var = sumSq / static_cast<double>(n) - avgSq;
  m.Std = var > 0 ? static_cast<float>(std::sqrt(var)) : 0;
  m.P50 = at(0.5f);
  m.P90 = at(0.9f);
  m.P95 = at(0.95f);
  m.P99 = at(0.99f);
  m.P999 = at(0.999f);
  m.P99Avg = static_cast<float>(pSum / static_cast<double>(pCount));
  volatile double pAvgSq = static_cast<double>(m.P99Avg) * static_cast<double>(m.P99Avg);
  double pVar = pSumSq / static_cast<double>(pCount) - pAvgSq;
  m.P99Std = pVar > 0 ? static_cast<float>(std::sqrt(pVar)) : 0;
  return m;
}

TEST(StageSample, ChunksGrowFrom64To4096AndNeverGrowThemselves) {
  constexpr int kSmall = 64 + 256 + 1024;
  struct Case {
    int n;
    std::vector<uint32_t> sizes;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      {64, {64}},
      {65, {64, 1}},
      {64 + 256 + 1, {64, 256, 1}},
      {kSmall + 4096, {64, 256, 1024, 4096}},
      {kSmall + 2 * 4096 + 1, {64, 256, 1024, 4096, 4096, 1}},
  };
  const std::vector<uint32_t> capacities = {64, 256, 1024, 4096, 4096, 4096};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    StageSample s = StoringSample(std::vector<float>(c.n, 1.0f));
    ASSERT_EQ(s.DelayChunks.size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); i++) {
      EXPECT_EQ(s.DelayChunks[i].size(), c.sizes[i]);
      EXPECT_EQ(s.DelayChunks[i].capacity(), capacities[i]);
    }
    EXPECT_EQ(s.Count, c.n);
  }
}

TEST(StageSample, NonStoringSampleKeepsOnlyCounters) {
  StageSample s = NewStageSample("send2drv");
  s.ExceedThresholdUs = 10;
  for (float v : {5.0f, 10.0f, 10.5f, 3.0f}) {
    s.AddDelay(v);
  }
  EXPECT_TRUE(s.DelayChunks.empty());
  EXPECT_EQ(s.Count, 4);
  EXPECT_DOUBLE_EQ(s.Sum, 28.5);
  EXPECT_EQ(s.Max, 10.5f);
  EXPECT_EQ(s.ExceedCount, 1u);  // 10 equals the threshold and does not count
  DelayMetrics m = s.StreamingMetrics();
  EXPECT_EQ(m, (DelayMetrics{.Cnt = 4, .Max = 10.5f, .Avg = 7.125f, .ExceedCount = 1}));
}

TEST(StageSample, ExceedCountingNeedsPositiveThreshold) {
  for (float threshold : {0.0f, -1.0f}) {
    SCOPED_TRACE(threshold);
    StageSample s = NewStageSample("send2drv");
    s.ExceedThresholdUs = threshold;
    s.AddDelay(100);
    EXPECT_EQ(s.ExceedCount, 0u);
  }
}

TEST(StageSample, MaxOfNegativeDelays) {
  StageSample s = NewStageSample("send2drv");
  s.AddDelay(-3);
  s.AddDelay(-5);
  EXPECT_EQ(s.StreamingMetrics().Max, -3.0f);
}

TEST(StageSample, AddReplaysStoredDelaysAndMergesCounters) {
  // A storing other: its delays go through this sample's AddDelay, with this threshold.
  StageSample storing = StoringSample({1, 50, 200}, /*threshold=*/1000);
  StageSample target = NewStageSample("send2ack");
  target.ExceedThresholdUs = 40;
  target.StoreSamples = true;
  target.Add(&storing);
  EXPECT_EQ(target.Count, 3);
  EXPECT_EQ(target.ExceedCount, 2u);
  ASSERT_EQ(target.DelayChunks.size(), 1u);
  EXPECT_EQ(target.DelayChunks[0].size(), 3u);

  // A non-storing other: counters merged, its own exceed count kept.
  StageSample counters = NewStageSample("send2ack");
  counters.ExceedThresholdUs = 1;
  counters.AddDelay(300);
  counters.AddDelay(2);
  target.Add(&counters);
  EXPECT_EQ(target.Count, 5);
  EXPECT_DOUBLE_EQ(target.Sum, 553);
  EXPECT_EQ(target.Max, 300.0f);
  EXPECT_EQ(target.ExceedCount, 4u);
  EXPECT_EQ(target.DelayChunks[0].size(), 3u);  // nothing to store from counters

  // A smaller maximum does not replace the current one; empty others merge nothing.
  StageSample small = NewStageSample("send2ack");
  small.AddDelay(7);
  target.Add(&small);
  EXPECT_EQ(target.Max, 300.0f);
  StageSample empty = NewStageSample("send2ack");
  target.Add(&empty);
  EXPECT_EQ(target.Count, 6);
  EXPECT_EQ(target.Max, 300.0f);
}

TEST(StageSample, AddIgnoresOtherStageAndNull) {
  StageSample target = NewStageSample("send2ack");
  StageSample other = NewStageSample("send2drv");
  other.AddDelay(5);
  target.Add(&other);
  target.Add(nullptr);
  EXPECT_EQ(target.Count, 0);
  EXPECT_FALSE(target.hasMax);
}

TEST(StageSample, AddToItselfDoublesStoredDelays) {
  StageSample s = StoringSample(std::vector<float>(70, 2.0f));
  s.Add(&s);
  EXPECT_EQ(s.Count, 140);
  EXPECT_EQ(s.DelayChunks.size(), 2u);
  EXPECT_EQ(s.DelayChunks[1].size(), 76u);
}

TEST(DelayMetrics, NoDelaysGiveZeros) {
  const std::vector<MetricsOptions> optionSets = {DefaultMetricsOptions, FullMetricsOptions};
  for (const auto& options : optionSets) {
    ChunkList none;
    EXPECT_EQ(CalculateDelayMetricsFromChunks(none, 1, options), DelayMetrics{});
    ChunkList empties = MakeChunks({{}, {}});
    EXPECT_EQ(CalculateDelayMetricsFromChunks(empties, 1, options), DelayMetrics{});
  }
  EXPECT_EQ(NewStageSample("drv2l4").StreamingMetrics(), DelayMetrics{});
}

TEST(DelayMetrics, OneDelayWithAllOptions) {
  ChunkList chunks = MakeChunks({{42.5f}});
  DelayMetrics m = CalculateDelayMetricsFromChunks(chunks, 0, FullMetricsOptions);
  EXPECT_EQ(m, (DelayMetrics{.Cnt = 1,
                             .Min = 42.5f,
                             .Max = 42.5f,
                             .Avg = 42.5f,
                             .Std = 0,
                             .P50 = 42.5f,
                             .P90 = 42.5f,
                             .P95 = 42.5f,
                             .P99 = 42.5f,
                             .P999 = 42.5f,
                             .P99Avg = 42.5f,
                             .P99Std = 0,
                             .ExceedCount = 0}));
}

// Delays 0 .. n-1 in shuffled order: each percentile reads back its own position, and the
// lower-99 % mean is p99Idx / 2.
TEST(DelayMetrics, PercentilePositions) {
  struct Case {
    int n;
    int p50, p90, p95, p99, p999, p99Idx;
  };
  const std::vector<Case> cases = {
      {1, 0, 0, 0, 0, 0, 0},
      {2, 0, 0, 0, 0, 0, 1},
      {10, 4, 8, 8, 8, 8, 9},
      {100, 49, 89, 94, 98, 98, 99},
      {1000, 499, 899, 949, 989, 998, 990},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<float> values(c.n);
    std::iota(values.begin(), values.end(), 0.0f);
    std::shuffle(values.begin(), values.end(), rng);
    StageSample s = StoringSample(values);
    DelayMetrics m = CalculateDelayMetricsFromChunks(s.DelayChunks, 0, FullMetricsOptions);
    EXPECT_EQ(m.P50, c.p50);
    EXPECT_EQ(m.P90, c.p90);
    EXPECT_EQ(m.P95, c.p95);
    EXPECT_EQ(m.P99, c.p99);
    EXPECT_EQ(m.P999, c.p999);
    EXPECT_EQ(m.P99Avg, c.p99Idx / 2.0f);
    EXPECT_EQ(m.Min, 0);
    EXPECT_EQ(m.Max, c.n - 1);
  }
}

TEST(DelayMetrics, OneToHundred) {
  std::vector<float> values(100);
  std::iota(values.begin(), values.end(), 1.0f);
  std::reverse(values.begin(), values.end());
  StageSample s = StoringSample(values);
  ASSERT_EQ(s.DelayChunks.size(), 2u);
  DelayMetrics m = CalculateDelayMetricsFromChunks(s.DelayChunks, 0, FullMetricsOptions);
  EXPECT_EQ(m.P50, 50);
  EXPECT_EQ(m.P90, 90);
  EXPECT_EQ(m.P95, 95);
  EXPECT_EQ(m.P99, 99);
  EXPECT_EQ(m.P999, 99);
  EXPECT_EQ(m.P99Avg, 50.5f);  // p99Idx is 99: all 100 values
  EXPECT_EQ(m.Avg, 50.5f);
  EXPECT_EQ(m.P99Std, m.Std);
  EXPECT_EQ(m.Std, static_cast<float>(std::sqrt(3383.5 - 50.5 * 50.5)));
  // The chunks are left sorted.
  EXPECT_TRUE(std::is_sorted(s.DelayChunks[0].values().begin(), s.DelayChunks[0].values().end()));
  EXPECT_TRUE(std::is_sorted(s.DelayChunks[1].values().begin(), s.DelayChunks[1].values().end()));
}

TEST(DelayMetrics, ExceedThresholdInBothPasses) {
  struct Case {
    const char* name;
    float threshold;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"zero threshold", 0, 0}, {"negative threshold", -5, 0}, {"equal values do not exceed", 20, 1},
      {"below all", 1, 4},      {"above all", 100, 0},
  };
  const std::vector<MetricsOptions> optionSets = {DefaultMetricsOptions, FullMetricsOptions};
  for (const auto& c : cases) {
    for (const auto& options : optionSets) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(options.needsSortedPass() ? "sorted" : "scan");
      ChunkList chunks = MakeChunks({{20, 30}, {10, 20}});
      EXPECT_EQ(CalculateDelayMetricsFromChunks(chunks, c.threshold, options).ExceedCount, c.want);
    }
  }
}

TEST(DelayMetrics, DependentOptionsStayZero) {
  ChunkList chunks = MakeChunks({{1, 2, 3, 10}});
  MetricsOptions stdWithoutAvg{.EnableStd = true};
  DelayMetrics m = CalculateDelayMetricsFromChunks(chunks, 0, stdWithoutAvg);
  EXPECT_EQ(m, (DelayMetrics{.Cnt = 4}));

  MetricsOptions p99StatWithoutP99{.EnableAvg = true, .EnableP99Stat = true};
  m = CalculateDelayMetricsFromChunks(chunks, 0, p99StatWithoutP99);
  EXPECT_EQ(m, (DelayMetrics{.Cnt = 4, .Avg = 4}));

  MetricsOptions minOnly{.EnableMin = true};
  m = CalculateDelayMetricsFromChunks(chunks, 0, minOnly);
  EXPECT_EQ(m, (DelayMetrics{.Cnt = 4, .Min = 1}));
}

TEST(DelayMetrics, ScanPassKeepsStoredOrderAndMetrics) {
  ChunkList chunks = MakeChunks({{3, 1}, {2}});
  DelayMetrics m = CalculateDelayMetricsFromChunks(chunks, 1.5f, DefaultMetricsOptions);
  EXPECT_EQ(m, (DelayMetrics{.Cnt = 3, .Max = 3, .Avg = 2, .ExceedCount = 2}));
  EXPECT_EQ(chunks[0].values()[0], 3);  // not sorted by a scan
}

TEST(DelayMetrics, SixtyFiveDelaysTwoChunksEqualOneChunk) {
  std::mt19937 rng(65);
  std::lognormal_distribution<float> dist(3, 1);
  std::vector<float> values(65);
  for (float& v : values) {
    v = dist(rng);
  }
  StageSample s = StoringSample(values);
  ASSERT_EQ(s.DelayChunks.size(), 2u);
  ChunkList one = MakeChunks({values});
  DelayMetrics two = CalculateDelayMetricsFromChunks(s.DelayChunks, 30, FullMetricsOptions);
  EXPECT_EQ(two, CalculateDelayMetricsFromChunks(one, 30, FullMetricsOptions));
  EXPECT_EQ(two, Reference(values, 30));
}

// The radix sort, the heap of many chunks and the tie handling must give the figures of the
// plain definition, bit for bit, whatever the layout of the chunks.
TEST(DelayMetrics, MergeMatchesPlainDefinition) {
  struct Case {
    const char* name;
    int n;
    bool ties;
  };
  const std::vector<Case> cases = {
      {"small", 300, false},
      {"many chunks", 50000, false},
      {"heavy ties", 30000, true},
  };
  std::mt19937 rng(2024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::lognormal_distribution<float> dist(4, 1.5);
    std::vector<float> values(c.n);
    for (float& v : values) {
      // Latencies arrive as integer nanoseconds and become microseconds in single precision.
      float ns = std::floor(dist(rng) * 1000);
      v = (c.ties ? std::floor(ns / 100000) * 100000 : ns) / 1000.0f;
    }
    StageSample s = StoringSample(values);
    DelayMetrics got = CalculateDelayMetricsFromChunks(s.DelayChunks, 200, FullMetricsOptions);
    EXPECT_EQ(got, Reference(values, 200));
    for (const DelayChunk& chunk : s.DelayChunks) {
      EXPECT_TRUE(std::is_sorted(chunk.values().begin(), chunk.values().end()));
    }
    // Chunks of uneven sizes, including tiny and empty ones.
    std::vector<std::vector<float>> layout;
    for (size_t i = 0; i < values.size();) {
      size_t len = std::min<size_t>(values.size() - i, (layout.size() * 7919) % 5000);  // first one empty
      layout.emplace_back(values.begin() + i, values.begin() + i + len);
      i += len;
    }
    ChunkList uneven = MakeChunks(layout);
    EXPECT_EQ(CalculateDelayMetricsFromChunks(uneven, 200, FullMetricsOptions), got);
  }
}

TEST(DelayMetrics, NegativeAndZeroDelaysSortBeforePositive) {
  std::vector<float> values;
  for (int i = 0; i < 600; i++) {
    values.push_back(static_cast<float>(i % 7) - 3.0f);
  }
  values.push_back(-0.0f);
  StageSample s = StoringSample(values);
  DelayMetrics m = CalculateDelayMetricsFromChunks(s.DelayChunks, 0, FullMetricsOptions);
  EXPECT_EQ(m.Min, -3);
  EXPECT_EQ(m.Max, 3);
  EXPECT_EQ(m, Reference(values, 0));
}

// Buckets of a sample hold every delay as a histogram of the delays in arrival order does,
// whether the sample stores one chunk (counted straight from it), several, or went over the cap,
// and whether or not a sorted pass ran first.
TEST(StageSample, BucketsEqualAHistogramOfTheDelays) {
  std::mt19937 rng(3);
  std::lognormal_distribution<float> spread(std::log(200.0f), 1.0f);
  auto randomDelays = [&](size_t n) {
    std::vector<float> v(n);
    for (float& d : v) {
      d = spread(rng);
    }
    return v;
  };
  struct Case {
    std::string name;
    std::vector<float> delays;
    int64_t cap;  // stored delays allowed
  };
  const std::vector<Case> cases = {
      {"one delay", {7.5f}, 1000},
      {"equal delays", {3.0f, 3.0f, 3.0f}, 1000},
      {"zero, negative and both zeros", {0.0f, 2.0f, -0.0f, -1.0f, 0.0f}, 1000},
      {"one chunk in arrival order", randomDelays(40), 1000},
      {"first chunk full", randomDelays(FirstDelayChunkCap), 1000},
      {"two chunks", randomDelays(FirstDelayChunkCap + 1), 1000},
      {"many chunks", randomDelays(5000), 100000},
      {"over the cap", randomDelays(300), 20},
  };
  for (const Case& c : cases) {
    for (bool sortedFirst : {false, true}) {
      SCOPED_TRACE(c.name + (sortedFirst ? ", after a sorted pass" : ""));
      DelayHistogram want;
      for (float v : c.delays) {
        want.Add(v);
      }
      DelayBudget budget(c.cap);
      StageSample s = NewStageSample("send2ack");
      s.StoreSamples = true;
      s.Budget = &budget;
      for (float v : c.delays) {
        s.AddDelay(v);
      }
      if (sortedFirst) {
        s.Metrics(0, FullMetricsOptions);
      }
      float min = -1;
      EXPECT_EQ(s.Buckets(&min), want.Buckets());
      EXPECT_EQ(std::bit_cast<uint32_t>(min), std::bit_cast<uint32_t>(want.Min()));
    }
  }
}

}  // namespace
}  // namespace lumo::stats

namespace lumo::stats {
namespace {

// A sample that stores under a cap of `cap` delays and is fed values in order.
struct CappedSample {
  DelayBudget budget;
  StageSample sample;

  CappedSample(int64_t cap, const std::vector<float>& values, float threshold = 0)
      : budget(cap), sample(NewStageSample("send2ack")) {
    sample.StoreSamples = true;
    sample.ExceedThresholdUs = threshold;
    sample.Budget = &budget;
    for (float v : values) {
      sample.AddDelay(v);
    }
  }
};

void ExpectWithinOnePercent(float got, float want, const char* what) {
  EXPECT_LE(std::fabs(static_cast<double>(got) - want), 0.01 * std::fabs(static_cast<double>(want)))
      << what << ": got " << got << ", exact " << want;
}

// Every percentile of a sample over the cap within 1 % of the exact one; the figures that need
// no order are the exact ones.
TEST(DelayBudget, OverTheCapPercentilesWithinOnePercent) {
  std::mt19937 rng(99);
  auto lognormal = [&](int n) {
    std::lognormal_distribution<float> d(std::log(40.0f), 1.2f);
    std::vector<float> v(n);
    for (float& x : v) {
      x = std::floor(d(rng) * 1000) / 1000.0f;
    }
    return v;
  };
  auto bimodal = [&](int n) {
    std::normal_distribution<float> fast(30, 3), slow(5000, 400);
    std::uniform_real_distribution<float> pick(0, 1);
    std::vector<float> v(n);
    for (float& x : v) {
      x = std::max(0.001f, pick(rng) < 0.8f ? fast(rng) : slow(rng));
    }
    return v;
  };
  auto outliers = [&](int n) {
    std::vector<float> v = lognormal(n);
    for (int i = 0; i < 5; i++) {
      v[static_cast<size_t>(i) * 997 % v.size()] = 1e9f * static_cast<float>(i + 1);
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  const std::vector<Case> cases = {
      {"lognormal", lognormal(200000)},
      {"bimodal", bimodal(100000)},
      {"all equal", std::vector<float>(50000, 123.456f)},
      {"a few huge outliers", outliers(100000)},
      {"tiny", lognormal(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DelayMetrics exact = Reference(c.values, 100);
    CappedSample capped(static_cast<int64_t>(c.values.size()) / 3, c.values, 100);
    ASSERT_NE(capped.sample.Histogram, nullptr);
    EXPECT_EQ(capped.sample.ApproximatedCount(), capped.sample.Count);
    const DelayMetrics got = capped.sample.Metrics(100, FullMetricsOptions);
    EXPECT_TRUE(capped.sample.DelayChunks.empty());
    EXPECT_EQ(got.Cnt, exact.Cnt);
    EXPECT_EQ(got.Min, exact.Min);
    EXPECT_EQ(got.Max, exact.Max);
    EXPECT_EQ(got.ExceedCount, exact.ExceedCount);
    // Summed in arrival order rather than ascending: equal up to the last bits.
    EXPECT_NEAR(got.Avg, exact.Avg, 1e-5 * exact.Avg);
    EXPECT_NEAR(got.Std, exact.Std, 1e-4 * exact.Std + 1e-3);
    ExpectWithinOnePercent(got.P50, exact.P50, "P50");
    ExpectWithinOnePercent(got.P90, exact.P90, "P90");
    ExpectWithinOnePercent(got.P95, exact.P95, "P95");
    ExpectWithinOnePercent(got.P99, exact.P99, "P99");
    ExpectWithinOnePercent(got.P999, exact.P999, "P999");
    ExpectWithinOnePercent(got.P99Avg, exact.P99Avg, "P99Avg");
  }
}

// The cap counts delays: exactly cap stored delays keep the exact computation, one more starts
// the histogram, whichever sample of the round takes it.
TEST(DelayBudget, SwitchHappensAtExactlyTheCap) {
  std::vector<float> values;
  for (int i = 1; i <= 5000; i++) {
    values.push_back(static_cast<float>((i * 7919) % 5000) + 0.5f);
  }
  {
    CappedSample atCap(5000, values, 100);
    EXPECT_EQ(atCap.sample.Histogram, nullptr);
    EXPECT_EQ(atCap.budget.Remaining, 0);
    EXPECT_EQ(atCap.sample.Metrics(100, FullMetricsOptions), Reference(values, 100));
  }
  {
    CappedSample overCap(4999, values, 100);
    ASSERT_NE(overCap.sample.Histogram, nullptr);
    EXPECT_EQ(overCap.sample.ApproximatedCount(), 5000);
    EXPECT_EQ(overCap.sample.Count, 5000);
  }
  // Two samples of one round share the cap: the first fills it and stays exact, the second
  // goes to a histogram with its first delay.
  DelayBudget budget(3);
  StageSample first = NewStageSample("send2ack"), second = NewStageSample("send2drv");
  for (StageSample* s : {&first, &second}) {
    s->StoreSamples = true;
    s->Budget = &budget;
  }
  for (float v : {1.0f, 2.0f, 3.0f}) {
    first.AddDelay(v);
  }
  second.AddDelay(4.0f);
  EXPECT_EQ(first.Histogram, nullptr);
  EXPECT_EQ(first.Metrics(0, FullMetricsOptions), Reference({1, 2, 3}, 0));
  ASSERT_NE(second.Histogram, nullptr);
  EXPECT_EQ(second.Metrics(0, FullMetricsOptions).P50, 4.0f);
}

// Past the cap the stored delays move into the histogram a chunk per DrainEveryDelays delays,
// never all at once on the record path; the metrics move the rest and see every delay.
TEST(DelayBudget, StoredDelaysMoveAChunkAtATime) {
  constexpr int64_t kCap = 64 + 256 + 1024 + 4096 + 4096;  // five chunks
  std::vector<float> values;
  for (int64_t i = 0; i < kCap; i++) {
    values.push_back(static_cast<float>(i % 1000) + 0.25f);
  }
  CappedSample capped(kCap, values);
  StageSample& s = capped.sample;
  ASSERT_EQ(s.DelayChunks.size(), 5u);
  auto add = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      s.AddDelay(2000.5f);
    }
  };
  const int64_t toFirstMove = DrainEveryDelays - kCap % DrainEveryDelays;
  add(toFirstMove - 1);
  ASSERT_NE(s.Histogram, nullptr);
  EXPECT_EQ(s.DelayChunks.size(), 5u) << "nothing moved before the first step";
  EXPECT_EQ(s.ApproximatedCount(), s.Count);
  add(1);
  EXPECT_EQ(s.DelayChunks.size(), 4u);
  EXPECT_EQ(s.ApproximatedCount(), s.Count);
  add(DrainEveryDelays);
  EXPECT_EQ(s.DelayChunks.size(), 3u);
  const DelayMetrics m = s.Metrics(0, FullMetricsOptions);
  EXPECT_TRUE(s.DelayChunks.empty());
  EXPECT_EQ(m.Cnt, s.Count);
  EXPECT_EQ(m.Min, 0.25f);
  EXPECT_EQ(m.Max, 2000.5f);
  ExpectWithinOnePercent(m.P50, 500, "P50");
}

// Below the cap the results are the plain definition's, bit for bit.
TEST(DelayBudget, BelowTheCapNothingChanges) {
  std::mt19937 rng(5);
  std::lognormal_distribution<float> dist(4, 1.5);
  std::vector<float> values(30000);
  for (float& v : values) {
    v = std::floor(dist(rng) * 1000) / 1000.0f;
  }
  CappedSample capped(static_cast<int64_t>(values.size()) + 1, values, 200);
  EXPECT_EQ(capped.sample.Histogram, nullptr);
  EXPECT_EQ(capped.sample.Metrics(200, FullMetricsOptions), Reference(values, 200));
}

TEST(DelayBudget, AddMergesHistograms) {
  CappedSample a(0, {1, 2, 3}, 2);
  CappedSample b(10, {10, 20}, 2);
  b.sample.Add(&a.sample);
  ASSERT_NE(b.sample.Histogram, nullptr);
  EXPECT_TRUE(b.sample.DelayChunks.empty());
  const DelayMetrics m = b.sample.Metrics(2, FullMetricsOptions);
  EXPECT_EQ(m.Cnt, 5);
  EXPECT_EQ(m.Min, 1);
  EXPECT_EQ(m.Max, 20);
  EXPECT_EQ(m.ExceedCount, 3u);  // 3 of a, 10 and 20 of b
  EXPECT_FLOAT_EQ(m.Avg, 36.0f / 5);
  ExpectWithinOnePercent(m.P50, 3, "P50");
}

// A sample over the cap whose stored delays have not all moved into its histogram yet merges
// whole: every delay counted once, into a sample that stores and into one that does not.
TEST(DelayBudget, AddMergesASampleStillMovingItsChunks) {
  std::vector<float> values;
  for (int i = 1; i <= 5000; i++) {
    values.push_back(static_cast<float>(i));
  }
  CappedSample over(4500, values, 4000);
  ASSERT_NE(over.sample.Histogram, nullptr);
  ASSERT_FALSE(over.sample.DelayChunks.empty());
  for (bool stores : {true, false}) {
    SCOPED_TRACE(stores ? "storing" : "not storing");
    StageSample into = NewStageSample("send2ack");
    into.StoreSamples = stores;
    into.ExceedThresholdUs = 4000;
    into.Add(&over.sample);
    const DelayMetrics m = into.Metrics(4000, FullMetricsOptions);
    EXPECT_EQ(m.Cnt, 5000);
    EXPECT_EQ(m.Max, 5000);
    EXPECT_EQ(m.ExceedCount, 1000u);
    EXPECT_FLOAT_EQ(m.Avg, 2500.5f);
    if (stores) {
      ExpectWithinOnePercent(m.P50, 2500, "P50");
    }
  }
}

}  // namespace
}  // namespace lumo::stats
