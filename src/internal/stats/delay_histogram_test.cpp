/*
 * Checks the histogram through its public methods: how closely values read back, how the window
 * grows, and how merging combines counts with the exact figures. Random inputs come from fixed
 * seeds and are drawn by exponent, which spreads them evenly over the powers of two instead of
 * crowding the largest.
 */
#include "internal/stats/delay_histogram.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace lumo::stats {
namespace {

TEST(DelayHistogram, EveryValueComesBackWithinItsBucket) {
  // 1 + 1/64 opens the bucket after that of 1.0; 1.9999 and 2.0 sit on either side of a power of
  // two.
  std::vector<float> values = {0.001f, 0.0015f, 1.0f,    1.0f + 1.0f / 64, 1.9999f, 2.0f,
                               3.0f,   100.0f,  1000.5f, 65536.0f,         4.0e9f,  1.8e16f};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> exponent(-10, 50);
  for (int i = 0; i < 20000; i++) {
    values.push_back(std::exp2(exponent(rng)));
  }
  for (float v : values) {
    SCOPED_TRACE(v);
    DelayHistogram h;
    h.Add(v);
    // Stays 0 if no bucket is reported, which then fails the comparison because every input is
    // positive.
    float seen = 0;
    h.ForEachBucket([&](float value, uint64_t count) {
      EXPECT_EQ(count, 1u);
      seen = value;
    });
    EXPECT_EQ(seen, v);  // alone in its bucket: the exact extremes pin it
  }
}

TEST(DelayHistogram, MidpointsWithin0Point79Percent) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> exponent(-10, 50);
  DelayHistogram wide;  // extremes far away: every representative is the plain midpoint
  wide.Add(1e-6f);
  wide.Add(1e30f);
  for (int i = 0; i < 100000; i++) {
    const float v = std::exp2(exponent(rng));
    const float rep = wide.Representative(DelayHistogram::BucketOf(v));
    // The worst case is a value at its bucket's lower end, such as 1.0 read back as about 1.0078;
    // the 1e-7 leaves room for float rounding.
    ASSERT_LE(std::fabs(rep - v) / v, 1.0 / 128 + 1e-7) << v;
  }
}

TEST(DelayHistogram, CountsGrowTheWindowBothWays) {
  DelayHistogram h;
  // After 100 sets the window, 1 and 0.01 extend it downwards and 100000 upwards; the repeats must
  // land in existing buckets.
  const std::vector<float> values = {100, 1, 100000, 0.01f, 100, 0.01f};
  for (float v : values) {
    h.Add(v);
  }
  EXPECT_EQ(h.Count(), 6);
  EXPECT_EQ(h.Min(), 0.01f);
  EXPECT_EQ(h.Max(), 100000);
  std::vector<std::pair<float, uint64_t>> buckets;
  h.ForEachBucket([&](float v, uint64_t c) { buckets.emplace_back(v, c); });
  ASSERT_EQ(buckets.size(), 4u);
  // Exact because the bucket's midpoint, about 0.00995, lies below the minimum and is raised to
  // it.
  EXPECT_EQ(buckets[0], (std::pair<float, uint64_t>{0.01f, 2}));
  EXPECT_NEAR(buckets[1].first, 1, 1.0 / 64);
  EXPECT_EQ(buckets[2].second, 2u);
  EXPECT_NEAR(buckets[2].first, 100, 100.0 / 128);
  EXPECT_NEAR(buckets[3].first, 100000, 100000.0 / 128);
  // 0.01 to 100000 spans 24 powers of two, 256 bytes each.
  EXPECT_LE(h.Bytes(), 24u * 256);
}

TEST(DelayHistogram, MergeAddsCountsAndFigures) {
  DelayHistogram a, b;
  for (float v : {1.0f, 2.0f, 3.0f}) {
    a.Add(v);
  }
  for (float v : {0.5f, 3.0f, 1000.0f}) {
    b.Add(v);
  }
  a.Merge(b);
  EXPECT_EQ(a.Count(), 6);
  EXPECT_EQ(a.Min(), 0.5f);
  EXPECT_EQ(a.Max(), 1000.0f);
  // Exact equality holds since these squares and their sums are all representable in a double.
  EXPECT_EQ(a.SumSq(), 1 + 4 + 9 + 0.25 + 9 + 1e6);
  uint64_t total = 0;
  a.ForEachBucket([&](float, uint64_t c) { total += c; });
  EXPECT_EQ(total, 6u);
  a.Merge(a);
  EXPECT_EQ(a.Count(), 12);
}

}  // namespace
}  // namespace lumo::stats
