// Bounded-error counts of delays, for rounds that saw more delays than they may store.
//
// A log-linear histogram: every power of two is split into 64 equal buckets, taken straight
// from a float's bits (the exponent and the top 6 mantissa bits, after the order-preserving
// mapping that puts negative values below positive ones). A bucket [lo, hi) is at most lo/64
// wide, so its midpoint lies within 1/128 (0.79 %) of every value in it: any rank read back is
// within 0.79 % of the delay that holds that rank. Values of one round span a few powers of two,
// so the counts are kept as one dense window of buckets that grows to cover what was added
// (64 buckets, 256 bytes, per power of two covered).
//
// Besides the counts it keeps the exact figures that need no ordering: count, minimum, maximum,
// sum of squares.
//
// Not thread-safe; filled by one thread, read by another after a hand-over.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace lumo::stats {

// One non-empty bucket of a DelayHistogram: its number and how many values fell into it.
struct BucketCount {
  uint32_t bucket;
  uint32_t count;
  bool operator==(const BucketCount&) const = default;
};

class DelayHistogram {
 public:
  // Relative width of a bucket at most 1/kSubBuckets of its lower bound.
  static constexpr int kSubBucketBits = 6;
  static constexpr uint32_t kSubBuckets = 1u << kSubBucketBits;

  void Add(float v) {
    const uint32_t b = BucketOf(v);
    if (b - base_ >= counts_.size()) [[unlikely]] {
      grow(b);
    }
    uint32_t& c = counts_[b - base_];
    if (c == std::numeric_limits<uint32_t>::max()) [[unlikely]] {
      // Never seen in practice (4 G delays in one bucket); the bucket's excess goes elsewhere.
      addOverflow(b, 1);
    } else {
      c++;
    }
    count_++;
    const double w = static_cast<double>(v);
    sumSq_ += w * w;
    if (v < min_) {
      min_ = v;
    }
    if (v > max_) {
      max_ = v;
    }
  }

  // Adds every count and figure of other.
  void Merge(const DelayHistogram& other);

  int64_t Count() const { return count_; }
  // Smallest and largest value added; 0 when empty.
  float Min() const { return count_ > 0 ? min_ : 0; }
  float Max() const { return count_ > 0 ? max_ : 0; }
  // Sum of the squares of the values added, each widened to 64 bits first, in arrival order.
  double SumSq() const { return sumSq_; }

  // Calls f(value, count) for every non-empty bucket in ascending order: value is the bucket's
  // midpoint, kept within [Min(), Max()], count how many values fell into it.
  template <class F>
  void ForEachBucket(F&& f) const {
    forEachCount([&](uint32_t b, uint64_t c) { f(Representative(b), c); });
  }

  // The non-empty buckets in ascending order; a bucket holding more than a 32-bit count takes
  // several entries.
  std::vector<BucketCount> Buckets() const;

  // Heap bytes the counts take.
  std::size_t Bytes() const { return counts_.capacity() * sizeof(uint32_t); }

  static uint32_t BucketOf(float v) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    bits = (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
    return bits >> (23 - kSubBucketBits);
  }

  // The midpoint of bucket b, within [Min(), Max()].
  float Representative(uint32_t b) const;
  // The midpoint of bucket b.
  static float Midpoint(uint32_t b);

 private:
  // Calls f(bucket, count) for every non-empty bucket in ascending order.
  template <class F>
  void forEachCount(F&& f) const {
    for (std::size_t i = 0; i < counts_.size(); i++) {
      uint64_t c = counts_[i];
      if (c == 0) {
        continue;
      }
      const uint32_t b = base_ + static_cast<uint32_t>(i);
      if (!overflow_.empty()) {
        c += overflowOf(b);
      }
      f(b, c);
    }
  }
  void grow(uint32_t bucket);
  void addOverflow(uint32_t bucket, uint64_t n);
  uint64_t overflowOf(uint32_t bucket) const;

  uint32_t base_ = 0;  // bucket of counts_[0]
  std::vector<uint32_t> counts_;
  // (bucket, excess over a full counter); empty in practice.
  std::vector<std::pair<uint32_t, uint64_t>> overflow_;
  int64_t count_ = 0;
  double sumSq_ = 0;
  float min_ = std::numeric_limits<float>::infinity();
  float max_ = -std::numeric_limits<float>::infinity();
};

}  // namespace lumo::stats
