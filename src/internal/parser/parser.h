// The Parser owns the analysis of collection rounds. The round loop asks it for a fresh
// aggregator per round (NewRoundAggregator), passes it every record (ProcessRecords, in the
// collector's batches; ProcessRecord takes one at a time) and hands the round over at the end
// (FinalizeRound). The Parser logs a processing summary and finalizes the round on a thread of
// its own: statistics into a RoundReport, the flush of the slow-record ring log, and the report
// handed to the round's sinks (ParserOptions). The Parser writes no file of its own and pushes
// nothing: the result file, the push and the exporter are sinks the agent hands it.
//
// Threading: the settings are guarded by a reader-writer lock (UpdateConfig writes, every other
// reader reads); ProcessRecords and ProcessRecord take no lock and allocate nothing beyond a new
// address's statistics. The ring log manager is an atomic reference, published once and never
// removed. Finalize threads of consecutive rounds may overlap, and so may their calls of the
// sinks. The destructor waits for every finalize thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/models/models.h"
#include "internal/parser/aggregator.h"
#include "internal/parser/round_report.h"
#include "internal/parser/strategy.h"
#include "internal/ringlog/manager.h"
#include "internal/stats/delta_stats.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"
#include "internal/utils/log/logger.h"

namespace lumo::parser {

// Delays a round stores for exact percentiles (4 bytes each): 61 MiB, so the round being read
// and the one being finalized fit the shipped 512 MiB limit with room.
inline constexpr int64_t DefaultPercentileMaxDelays = 16'000'000;

// The Parser's own settings.
struct Conf {
  std::string level;
  std::string granularity;
  int64_t percentileMaxDelays = DefaultPercentileMaxDelays;
};

// The finalize task of a round with records hands its report to resultSink, then to pushSink;
// "[STATS] cost" covers the statistics and the result sink, and a pod round's push as well.
// Then the ring log is flushed, and roundObserver receives every round, empty ones included.
// Any of the three may be empty; each must outlive the Parser's rounds.
struct ParserOptions {
  // Time of the cost figures; defaults to SystemClock(). Must outlive the Parser.
  Clock* clock = nullptr;
  // Opens the ring log file; defaults to ringlog::NewRingLogWriter.
  ringlog::WriterFactory ringWriterFactory;
  RoundSink resultSink;
  RoundSink pushSink;
  // The rounds it receives carry their histograms.
  RoundObserver roundObserver;
};

// Success for "default" and "all"; otherwise
// "invalid parser.level: <level>, valid values are: default, all".
[[nodiscard]] Status ValidateLevel(std::string_view level);

// The exceed thresholds in microseconds per interval from parser.send_threshold_ms and
// parser.recv_threshold_ms (each times 1000 in single precision).
stats::ThresholdMap stageThresholdsUsFromConf(const config::Config& config);

class Parser {
 public:
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Applies a reloaded configuration; an invalid level changes nothing and returns
  // "parser config validation failed: ...". Called by the reload task only. The ring log
  // manager gets the configuration after the settings lock is released: opening its file may
  // migrate it for seconds, and the round loop must not wait for that.
  [[nodiscard]] Status UpdateConfig(const config::Config& config, config::GlobalEntityPtr entity);

  std::string getLevel() const;
  std::string getGranularity() const;
  // parser.percentile_max_delays, or the default when not positive.
  int64_t getPercentileMaxDelays() const;
  // A new threshold map from the current configuration.
  stats::ThresholdMap GetStagesTimeoutThreshold() const;
  // The current logger of the global entity.
  log::LoggerPtr Logger() const;
  Clock& clock() const { return *clock_; }
  // The ring log manager, or null while delay export was never configured on.
  RingLogManagerPtr RingLogManager() const { return ringLogManager_.load(); }

  // A fresh aggregator for a round, with the strategy of the current level and settings.
  std::pair<std::unique_ptr<DeltaAggregator>, std::shared_ptr<ProcessStrategy>> NewRoundAggregator();

  // The per-record path: counts the record and feeds records of a valid stage to the
  // aggregator and the slow-record export.
  void ProcessRecord(DeltaAggregator& aggregator, const ProcessStrategy& strategy,
                     const models::QuadInfo& info, RoundStats& stats) const {
    stats.Received++;
    if (strategy.ValidStageType(info.Line.Stage)) {
      aggregator.Process(info);
      aggregator.CheckExceedAndWrite(info);
      stats.ValidStage++;
    } else {
      stats.InvalidStage++;
    }
  }

  // ProcessRecord for each record of batch, in order, with the aggregator's own strategy.
  void ProcessRecords(DeltaAggregator& aggregator, models::RecordBatch batch, RoundStats& stats) const {
    const auto received = static_cast<int64_t>(batch.size());
    const auto valid = static_cast<int64_t>(aggregator.ProcessBatch(batch));
    stats.Received += received;
    stats.ValidStage += valid;
    stats.InvalidStage += received - valid;
  }

  // Logs the processing summary and starts the round's finalize thread; returns at once.
  void FinalizeRound(std::unique_ptr<DeltaAggregator> aggregator, RoundStats stats,
                     std::chrono::system_clock::time_point roundStart,
                     std::chrono::system_clock::time_point roundEnd);

  // Waits for every finalize thread started so far.
  void WaitIdle();

 private:
  friend Result<std::unique_ptr<Parser>> NewParser(const config::Config& config,
                                                   config::GlobalEntityPtr entity, ParserOptions options);
  Parser(ParserOptions options);

  // Finalize threads run detached (the process may exit while one runs); this counts the
  // ones not yet done. Each thread shares it, so its last step never touches the Parser.
  struct Running {
    std::mutex mu;
    std::condition_variable idle;
    int count = 0;
  };

  void finalizeTask(DeltaAggregator& aggregator, const RoundStats& stats,
                    std::chrono::system_clock::time_point roundStart,
                    std::chrono::system_clock::time_point roundEnd);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const config::Config> globalConf_;
  Conf conf_;
  config::GlobalEntityPtr entity_;
  std::atomic<RingLogManagerPtr> ringLogManager_;
  StrategyFactory strategyFactory_;

  Clock* clock_;
  ringlog::WriterFactory ringWriterFactory_;
  RoundSink resultSink_;
  RoundSink pushSink_;
  RoundObserver roundObserver_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

// Builds the Parser from the configuration. An absent parser section reads as an empty one with
// the defaults of the configuration keys. When delay_export is present and enabled the ring log
// manager is created now. Fails only on an invalid level:
// "parser config validation failed: invalid parser.level: ...".
[[nodiscard]] Result<std::unique_ptr<Parser>> NewParser(const config::Config& config,
                                                        config::GlobalEntityPtr entity,
                                                        ParserOptions options = {});

}  // namespace lumo::parser
