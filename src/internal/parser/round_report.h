// What a finished round publishes for readers outside the collection path (the Prometheus
// exporter): the round's record counters and, per aggregation key, the delay metrics the
// round's result block was written from.
//
// A report is built by the round's finalize thread and handed to the observer as an immutable
// shared value; readers may keep it as long as they like.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/models/models.h"
#include "internal/stats/stage_sample.h"

namespace lumo::parser {

// Per-round record counters, owned by the round loop.
struct RoundStats {
  int64_t Received = 0;
  int64_t ValidStage = 0;
  int64_t InvalidStage = 0;
};

// The results of one aggregation key: the whole host, or one source address.
struct RoundKeyResult {
  std::string SourceIP;  // dotted address; empty for the host
  int64_t LogCnt = 0;    // log_cnt of the result block
  bool Percentiles = false;
  // Every enabled interval in ascending order of name; the names point into
  // models::StageIntervals.
  std::vector<std::pair<models::StageInterval, stats::DelayMetrics>> Metrics;
};

struct RoundReport {
  std::chrono::system_clock::time_point RoundStart;
  std::chrono::system_clock::time_point RoundEnd;
  RoundStats Stats;
  // Empty for a round without records; in pod granularity one entry per source address.
  std::vector<RoundKeyResult> Keys;
};

// Called once per finished round, on that round's finalize thread, after the result block was
// written and the push made. Finalize threads of consecutive rounds may overlap, so calls may
// come concurrently and, rarely, out of order.
using RoundObserver = std::function<void(std::shared_ptr<const RoundReport>)>;

}  // namespace lumo::parser
