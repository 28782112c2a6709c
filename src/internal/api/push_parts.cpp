#include "internal/api/push_parts.h"

#include <algorithm>
#include <span>
#include <utility>

namespace lumo::api {

PushParts::PushParts(Sender send, size_t limit)
    : send_(std::move(send)), limit_(limit), target_(limit - limit / 16) {}

void PushParts::Add(pb::MetricGroup group) {
  const size_t size = group.ByteSizeLong();
  if (!groups_.empty() && static_cast<double>(encoded_ + size) * ratio_ > static_cast<double>(target_)) {
    measure(/*final=*/false);
  }
  encoded_ += size;
  sizes_.push_back(size);
  groups_.push_back(std::move(group));
}

void PushParts::Flush() {
  if (!groups_.empty()) {
    measure(/*final=*/true);
  }
}

void PushParts::measure(bool final) {
  const size_t size = LUMODataCompressedSize(groups_);
  measurements_++;
  if (encoded_ > 0) {
    ratio_ = static_cast<double>(size) / static_cast<double>(encoded_);
  }
  if (!final && size < target_ / 2) {
    return;
  }
  split(0, groups_.size(), size);
  groups_.clear();
  sizes_.clear();
  encoded_ = 0;
}

void PushParts::split(size_t begin, size_t end, size_t size) {
  if (size <= limit_ || end - begin == 1) {
    PushList part;
    part.reserve(end - begin);
    for (size_t i = begin; i < end; i++) {
      part.emplace_back(std::move(groups_[i]));
    }
    send_(std::move(part));
    return;
  }
  // Cut into as many parts as the size asks for (at least two), where the encoded size reaches
  // each n-th of the whole, with at least one group per part; cut again any part still too
  // large. Cutting by size rather than by count keeps one outsized group from splintering the
  // groups around it.
  const size_t n = std::min(end - begin, (size + limit_ - 1) / limit_);
  size_t whole = 0;
  for (size_t i = begin; i < end; i++) {
    whole += sizes_[i];
  }
  size_t from = begin;
  size_t taken = 0;  // encoded size of [begin, from)
  for (size_t k = 1; k <= n; k++) {
    size_t to = from;
    if (k == n) {
      to = end;
    } else {
      const size_t upTo = whole / n * k;
      do {
        taken += sizes_[to++];
      } while (to < end - (n - k) && taken + sizes_[to] <= upTo);
    }
    measurements_++;
    split(from, to, LUMODataCompressedSize(std::span(groups_).subspan(from, to - from)));
    from = to;
  }
}

}  // namespace lumo::api
