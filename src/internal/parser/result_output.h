// What a round's result becomes outside the agent: the text of a key's result block (the log
// and the result file) and the "agent" metric group of a key (the push).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/parser/round_report.h"
#include "protocol/agent/agent.pb.h"

namespace lumo::parser {

// The result block of key, intervals in name order:
//   "\n[source_ip=<ip>] tuple_cnt=<n>\nlog_cnt=<n>\n" (without the bracket part for the host)
// then one DelayMetrics line per interval.
std::string ResultBlockText(const RoundKeyResult& key);

// The "agent" group of key: avg, max and exceed count of every interval in name order, the
// round's times when set, and the log count. Untagged.
pb::MetricGroup AgentMetricGroup(const RoundKeyResult& key,
                                 std::optional<std::chrono::system_clock::time_point> roundStart,
                                 std::optional<std::chrono::system_clock::time_point> roundEnd);

}  // namespace lumo::parser
