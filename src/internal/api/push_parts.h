// Cuts the per-address groups of a pod round into pushes that each fit one item of the host
// agent, while the groups are being built, so a round of a hundred thousand addresses never
// holds all its groups (or a copy of them all) at once.
//
// A part is measured once the estimated compressed size of its groups reaches the target
// (15/16 of the limit): the estimate is their encoded size times the ratio the last measured
// part compressed at (1 before any was measured). The measurement is exact
// (LUMODataCompressedSize, what the push will compress). A part that fits goes out; one
// still too large is cut by encoded size into as many parts as its size asks for, each
// measured again; one under half the target (the estimate was too cautious, as before the
// first measurement) keeps collecting. Parts go out in the order their groups were added, every group in
// exactly one part. A single group too large for a push still goes out alone: the push reports it.
//
// Not thread-safe; one per round.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "internal/api/push.h"
#include "protocol/agent/agent.pb.h"

namespace lumo::api {

class PushParts {
 public:
  // Receives each part; called from Add and Flush.
  using Sender = std::function<void(PushList part)>;

  explicit PushParts(Sender send, size_t limit = kMaxLUMODataCompressed);

  void Add(pb::MetricGroup group);
  // Sends what was added since the last part.
  void Flush();

  // Exact measurements taken so far (each compresses the groups measured).
  int Measurements() const { return measurements_; }

 private:
  // Measures the collected groups and sends them unless they are far below the target and
  // final is not set.
  void measure(bool final);
  void split(size_t begin, size_t end, size_t size);

  Sender send_;
  size_t limit_;
  size_t target_;
  std::vector<pb::MetricGroup> groups_;
  std::vector<size_t> sizes_;  // encoded size of each of groups_
  size_t encoded_ = 0;         // their sum
  double ratio_ = 1;           // compressed / encoded size of the last measured part
  int measurements_ = 0;
};

}  // namespace lumo::api
