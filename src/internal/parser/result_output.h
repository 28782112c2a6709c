// What a round's result becomes outside the agent: the text of a key's result block (the log
// and the result file), the "agent" metric group of a key (the push), and the append of a
// round's blocks to the result file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/models/result_state.h"
#include "internal/parser/round_report.h"
#include "internal/utils/log/logger.h"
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

// A round appended to the result file whole or not at all.
//
// A round (one block in host granularity, one per address in pod granularity) goes to the file
// in one or more writes between Begin and Commit. Before the first write, the side file
// "<result>.state" (models/result_state.h) records "appending" with the file's size and
// identity; Commit records "written". A write that fails or falls short (a full disk) truncates
// the file back to its size before the round and records "failed" with the error, so lumo_check
// can tell the round is missing. A process killed in the middle leaves "appending": the next
// Begin, and PrepareResultFile at start, truncate the file back the same way. The file thus only
// ever grows by whole rounds, and its content and format are those of the blocks alone.
//
// The side file is made once with its full size and then overwritten in place, so recording a
// failure needs no space on a full disk. Without it no round is appended: a round that could
// not be taken back after a kill is worse than a round not written. Rotation is checked once
// per round, so a round never spans "result.old" and "result".
//
// Failures are logged at ERROR on the logger given, one line per round. Not thread-safe: the
// caller serializes the rounds of a file (and the agent's instance lock keeps other processes
// away from it).
class RoundAppend {
 public:
  // Takes back a round left cut off by a killed process (see PrepareResultFile), rotates a file
  // of at least limit bytes (limit > 0) to path + ".old", opens the file and records the round
  // as being appended; `now` is the round's time in the side file. Null after logging why not.
  static std::unique_ptr<RoundAppend> Begin(const std::string& path, int64_t limit,
                                            std::chrono::system_clock::time_point now, log::Logger& logger);
  // An open round is taken back, as on a failed write.
  ~RoundAppend();
  RoundAppend(const RoundAppend&) = delete;
  RoundAppend& operator=(const RoundAppend&) = delete;

  // Appends whole blocks. After a failure (logged, the round taken back) it returns false and
  // every later call does nothing.
  bool Write(std::string_view blocks);
  // Ends the round; true when all of it is in the file.
  bool Commit();

 private:
  RoundAppend(std::string path, int fd, int stateFd, models::ResultFileState state, log::Logger& logger);
  void fail(int err);
  bool record(const models::ResultFileState& state);

  std::string path_;
  int fd_;
  int stateFd_;
  models::ResultFileState state_;
  log::Logger& logger_;
  bool open_ = true;
};

// At start: makes the side file of the result file at path while there is room (when its
// directory exists), and takes back the round a killed process left half-appended: when the side
// file says "appending" and the file is still the one it names, the file is truncated to its size
// before that round (logged at ERROR) and the side file says "failed".
void PrepareResultFile(const std::string& path, log::Logger& logger);

}  // namespace lumo::parser
