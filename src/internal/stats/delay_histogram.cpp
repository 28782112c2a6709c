/*
 * Maps bucket numbers back to floats and maintains the counters behind them. The window grows by
 * whole powers of two, and what a 32-bit counter can't hold spills into a list keyed by bucket.
 * Reading averages the floats at a bucket's two ends, then holds the result within the exact
 * extremes.
 */
#include "internal/stats/delay_histogram.h"

#include <algorithm>

namespace lumo::stats {
namespace {

constexpr int kKeyShift = 23 - DelayHistogram::kSubBucketBits;
constexpr uint32_t kWindowAlign = DelayHistogram::kSubBuckets;  // one power of two

// Undoes the mapping in BucketOf: a set top bit marks a positive float and is cleared, otherwise
// all bits are flipped back.
float valueOfKey(uint32_t k) {
  const uint32_t bits = (k & 0x80000000u) != 0 ? (k & 0x7fffffffu) : ~k;
  return std::bit_cast<float>(bits);
}

}  // namespace

void DelayHistogram::grow(uint32_t bucket) {
  const uint64_t lo = bucket / kWindowAlign * kWindowAlign;
  const uint64_t hi = (static_cast<uint64_t>(bucket) / kWindowAlign + 1) * kWindowAlign;
  // Without counts, base_ means nothing yet and must not stretch the window down to bucket 0. The
  // value 1.0 has bucket 24512, so its window is 24512 to 24575.
  if (counts_.empty()) {
    base_ = static_cast<uint32_t>(lo);
    counts_.assign(hi - lo, 0);
    return;
  }
  const uint64_t oldEnd = static_cast<uint64_t>(base_) + counts_.size();
  const uint64_t newBase = std::min<uint64_t>(base_, lo);
  const uint64_t newEnd = std::max(oldEnd, hi);
  std::vector<uint32_t> counts(newEnd - newBase, 0);
  std::copy(counts_.begin(), counts_.end(), counts.begin() + static_cast<std::ptrdiff_t>(base_ - newBase));
  counts_ = std::move(counts);
  base_ = static_cast<uint32_t>(newBase);
}

void DelayHistogram::addOverflow(uint32_t bucket, uint64_t n) {
  for (auto& [b, extra] : overflow_) {
    if (b == bucket) {
      extra += n;
      return;
    }
  }
  overflow_.emplace_back(bucket, n);
}

uint64_t DelayHistogram::overflowOf(uint32_t bucket) const {
  for (const auto& [b, extra] : overflow_) {
    if (b == bucket) {
      return extra;
    }
  }
  return 0;
}

void DelayHistogram::Merge(const DelayHistogram& other) {
  if (other.count_ == 0) {
    return;
  }
  // Merging in place would let the overflow loop count again the excess that the counter loop had
  // just recorded.
  if (&other == this) {
    const DelayHistogram copy = other;
    Merge(copy);
    return;
  }
  // Covering both ends first keeps base_ fixed and every index below in range.
  grow(other.base_);
  grow(other.base_ + static_cast<uint32_t>(other.counts_.size()) - 1);
  constexpr uint64_t kFull = std::numeric_limits<uint32_t>::max();
  for (std::size_t i = 0; i < other.counts_.size(); i++) {
    const uint32_t b = other.base_ + static_cast<uint32_t>(i);
    uint32_t& c = counts_[b - base_];
    // 4,000,000,000 + 1,000,000,000 leaves the counter at 4,294,967,295 and sends 705,032,705 to
    // the overflow list.
    const uint64_t sum = static_cast<uint64_t>(c) + other.counts_[i];
    c = static_cast<uint32_t>(std::min(sum, kFull));
    if (sum > c) {
      addOverflow(b, sum - c);
    }
  }
  for (const auto& [b, extra] : other.overflow_) {
    addOverflow(b, extra);
  }
  count_ += other.count_;
  sumSq_ += other.sumSq_;
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
}

// Bucket 24512 runs from 1.0 to just under 1.015625, so its midpoint is about 1.0078.
float DelayHistogram::Midpoint(uint32_t b) {
  const uint32_t first = b << kKeyShift;
  const uint32_t last = first | ((1u << kKeyShift) - 1);
  return static_cast<float>((static_cast<double>(valueOfKey(first)) + valueOfKey(last)) / 2);
}

std::vector<BucketCount> DelayHistogram::Buckets() const {
  std::vector<BucketCount> out;
  constexpr uint64_t kFull = std::numeric_limits<uint32_t>::max();
  forEachCount([&](uint32_t b, uint64_t c) {
    // The strict comparison leaves at least 1 for the final entry, so no entry is zero.
    for (; c > kFull; c -= kFull) {
      out.push_back({b, static_cast<uint32_t>(kFull)});
    }
    out.push_back({b, static_cast<uint32_t>(c)});
  });
  return out;
}

float DelayHistogram::Representative(uint32_t b) const {
  float mid = Midpoint(b);
  // The first and last bucket hold values from one side only; the exact extremes bound them
  // (and keep a bucket of equal values exact).
  if (!(mid >= min_)) {
    mid = min_;
  }
  if (!(mid <= max_)) {
    mid = max_;
  }
  return mid;
}

}  // namespace lumo::stats
