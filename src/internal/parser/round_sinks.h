// Two of a round's outputs, each a sink of the finished RoundReport: ResultFile appends the
// round's result blocks to <output_dir>/result, RoundPusher pushes the round's "agent" groups to
// the host agent. The agent hands them to the Parser (ParserOptions) with the exporter after
// them; each logs its own failures, so a failed write never stops the push, nor the other way
// round.
//
// Threading: settings are guarded by a reader-writer lock (UpdateConfig writes, the sinks read);
// finalize threads of consecutive rounds may call a sink at the same time. ResultFile serializes
// the rounds it appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/api/push.h"
#include "internal/parser/result_output.h"
#include "internal/parser/round_report.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo::parser {

inline constexpr std::string_view DefaultOutputDir = "/opt/lumo_agent/";
inline constexpr int64_t DefaultResultMaxSizeMB = 50;
inline constexpr std::string_view ResultFileName = "result";

// The result file of the parser section's output_dir and result_max_size_mb.
class ResultFile {
 public:
  // Takes back a round the previous run was cut off in the middle of (PrepareResultFile), before
  // anyone reads the file. clock gives the blocks' times and must outlive the ResultFile.
  ResultFile(const config::Config& conf, config::GlobalEntityPtr entity, Clock& clock);
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // A reloaded configuration's output_dir and result_max_size_mb, from the next round on.
  void UpdateConfig(const config::Config& conf);

  std::string getOutputDir() const;
  // result_max_size_mb in bytes; 0 when negative (never rotate).
  int64_t getResultMaxSizeBytes() const;

  // The round's result blocks: logged, and appended to the result file as one round (see
  // RoundAppend). Rounds without records write nothing.
  void Write(const RoundReport& report);
  // Appends text to the result file as one round, rotating a file that reached the size limit
  // to "result.old" first. Failures are logged and drop the round. Serialized.
  void RecordStat(std::string_view text);
  // Write as a sink; the ResultFile must outlive the rounds given to it.
  RoundSink Sink() {
    return [this](std::shared_ptr<const RoundReport> report) { Write(*report); };
  }

 private:
  // Makes the output directory and begins a round of the result file; null after logging why
  // not. Under recordMu_.
  std::unique_ptr<RoundAppend> beginRound();

  mutable std::shared_mutex mu_;
  std::string outputDir_;
  int64_t resultMaxSizeMB_ = 0;
  config::GlobalEntityPtr entity_;
  Clock& clock_;
  // Serializes the rounds of the result file: overlapping finalize threads never rotate at the
  // same time, and a round's batches are never interleaved with another round's.
  std::mutex recordMu_;
};

// Makes the pusher of one push from pusher.method.
using PusherFactory = std::function<Result<api::PushPtr>(const std::string& method)>;

// The push of each round with records when pusher.push is set: the host's group in one push, a
// pod round's per-address groups in parts (see PushParts). Once a part failed, the round's other
// parts are not tried.
class RoundPusher {
 public:
  // factory defaults to api::NewPusher; partBytes is the compressed size a part may reach, the
  // host agent's item limit unless a test makes parts small.
  RoundPusher(const config::Config& conf, config::GlobalEntityPtr entity, PusherFactory factory = {},
              size_t partBytes = api::kMaxLUMODataCompressed);
  RoundPusher(const RoundPusher&) = delete;
  RoundPusher& operator=(const RoundPusher&) = delete;

  // A reloaded configuration's pusher section, from the next push on.
  void UpdateConfig(const config::Config& conf);

  void Push(const RoundReport& report);
  // Pushes data through a new pusher when pusher.push is set; success without pushing otherwise.
  [[nodiscard]] Status PushLUMOData(const api::PushData& data);
  // Push as a sink; the RoundPusher must outlive the rounds given to it.
  RoundSink Sink() {
    return [this](std::shared_ptr<const RoundReport> report) { Push(*report); };
  }

 private:
  // pusher.push and pusher.method of the current configuration; an absent section reads as
  // push: false.
  std::pair<bool, std::string> settings() const;

  mutable std::shared_mutex mu_;
  bool push_ = false;
  std::string method_;
  config::GlobalEntityPtr entity_;
  PusherFactory factory_;
  size_t partBytes_;
};

}  // namespace lumo::parser
