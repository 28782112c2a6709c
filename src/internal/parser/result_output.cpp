#include "internal/parser/result_output.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/stats/delta_stats.h"

namespace lumo::parser {
namespace {

// Interval slots in byte order of their names, the order of result lines and pushed metrics.
const std::array<size_t, models::StageIntervalCount>& slotsByName() {
  static const auto slots = [] {
    std::array<size_t, models::StageIntervalCount> s{};
    for (size_t i = 0; i < s.size(); i++) {
      s[i] = i;
    }
    std::sort(s.begin(), s.end(),
              [](size_t a, size_t b) { return models::StageIntervals[a] < models::StageIntervals[b]; });
    return s;
  }();
  return slots;
}

void addNum(pb::MetricGroup& group, std::string name, double value) {
  pb::Metric* m = group.add_metrics();
  m->set_name(std::move(name));
  m->set_num_value(value);
}

void addRoundTime(pb::MetricGroup& group, const char* name, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  pb::Metric* m = group.add_metrics();
  m->set_name(name);
  m->set_num_value(static_cast<double>(floor<seconds>(t.time_since_epoch()).count()));
  m->set_ts_ns(static_cast<uint64_t>(duration_cast<nanoseconds>(t.time_since_epoch()).count()));
}

}  // namespace

std::string ResultBlockText(const RoundKeyResult& key) {
  std::string out;
  if (!key.SourceIP.empty()) {
    fmt::format_to(std::back_inserter(out), "\n[source_ip={}] tuple_cnt={}\n", key.SourceIP, key.TupleCnt);
  } else {
    fmt::format_to(std::back_inserter(out), "\ntuple_cnt={}\n", key.TupleCnt);
  }
  fmt::format_to(std::back_inserter(out), "log_cnt={}\n", key.LogCnt);
  for (size_t slot : slotsByName()) {
    if (const auto& r = key.Intervals[slot]) {
      const models::StageInterval interval = models::StageIntervals[slot];
      out += r->Metrics.StringWithSourceIP(stats::stageLogDisplayName(interval), interval, key.SourceIP);
      out += '\n';
    }
  }
  return out;
}

pb::MetricGroup AgentMetricGroup(const RoundKeyResult& key,
                                 std::optional<std::chrono::system_clock::time_point> roundStart,
                                 std::optional<std::chrono::system_clock::time_point> roundEnd) {
  pb::MetricGroup group;
  group.set_name("agent");
  for (size_t slot : slotsByName()) {
    const auto& r = key.Intervals[slot];
    if (!r) {
      continue;
    }
    const std::string prefix = "klat_" + std::string(stats::MetricNamePrefix(models::StageIntervals[slot]));
    addNum(group, prefix + "_avg", static_cast<double>(r->Metrics.Avg));
    addNum(group, prefix + "_max", static_cast<double>(r->Metrics.Max));
    addNum(group, prefix + "_exceed_thresh_cnt", static_cast<double>(r->Metrics.ExceedCount));
  }
  if (roundStart) {
    addRoundTime(group, "klat_round_start", *roundStart);
  }
  if (roundEnd) {
    addRoundTime(group, "klat_round_end", *roundEnd);
  }
  addNum(group, "klat_log_count", static_cast<double>(key.LogCnt));
  return group;
}

}  // namespace lumo::parser
