// The round loop: the agent's main collection loop.
//
// Run cuts time into rounds on a grid of the collector's interval that starts at local
// midnight. Each round drops what is pending in the record files, reads records until the
// next grid point (or the record limit) and hands every record to the parser, then lets the
// parser finalise the round on a thread of its own. Collection pauses in steps of the rest
// time while stop_collect is set. A listing that fails or finds no record file (the module
// loads after the agent), a record file that cannot be drained and a failing read all log
// their error and restart the loop (a new listing of the record files) after a back-off of
// 30 s doubling up to 300 s, so collection starts or resumes once the files are there again.
//
// Run never returns: no failure of the record files ends it. Every wait goes through the
// given clock. Run uses the collector's and the parser's own locked getters, so a reload on
// another thread takes effect at the next read of each setting.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/collector/collector.h"
#include "internal/parser/parser.h"
#include "internal/utils/clock.h"
#include "internal/utils/context.h"
#include "internal/utils/format.h"
#include "internal/utils/stream.h"
#include "internal/utils/time_grid.h"

namespace lumo::pipeline {

// A failure that ends the round loop; what() is the message. The record files raise none:
// their failures go to the restart back-off.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::seconds restartBackoffBase{30};
inline constexpr std::chrono::seconds restartBackoffMax{300};

// The wait before restart number restartCnt + 1: 30 s doubled per earlier restart, at most
// 300 s.
std::chrono::nanoseconds restartBackoff(int64_t restartCnt);

// A local time as "Dec  4 17:05:00.002" (month abbreviation, day padded to two with a space,
// time with milliseconds).
std::string formatStampMilli(SysTime t);

// True for the errors that end a round normally: its context's deadline passed or it was
// cancelled (told by the error's code; a failure that merely wraps one is no round end).
bool isRoundEnd(const Error& err);

// The round loop over the agent's collector and parser.
[[noreturn]] void Run(collector::Collector& collector, parser::Parser& parser, Clock& clock = SystemClock());

// The round loop over any collector and parser with the operations Run uses; the schedule
// tests run it on fakes.
//   collector: ListSources, GetInterval, ClearDebugStat, ResetForNewRound, RoundContext,
//              ReadRoundBatches(ctx, sources, callback), PrintDebugStat, GetStopCollect,
//              GetRestTime, GetDebug, logger
//   parser:    NewRoundAggregator -> (aggregator, strategy), ProcessRecords(*aggregator,
//              batch, RoundStats&), FinalizeRound(aggregator, RoundStats, start, end)
template <class Collector, class Parser>
[[noreturn]] void RunLoop(Collector& collector, Parser& parser, Clock& clock) {
  int64_t restartCnt = 0;
  for (;;) {
    auto listed = collector.ListSources();
    if (!listed) {
      collector.logger()->Errorf("check agent module,get files failed: {}", listed.error());
    } else if (listed->empty()) {
      collector.logger()->Errorf("check agent module,get files failed: <nil>");
    }
    const collector::RecordSources sources = listed ? std::move(*listed) : collector::RecordSources{};
    bool needAlign = true;
    int64_t round = 1;
    // Without a record source the rounds wait for the back-off and a new listing.
    while (!sources.empty()) {
      if (needAlign) {
        auto now = clock.Now();
        auto wait = utils::NextAlignedBoundary(now, collector.GetInterval()) - now;
        if (wait > SysTime::duration::zero()) {
          collector.logger()->Infof("collector round {}; wait aligned start {}", round, FormatDuration(wait));
          clock.SleepFor(wait);
        }
      }
      bool drainFailed = false;
      for (const auto& source : sources) {
        if (auto drained = source->DiscardPending(); !drained) {
          // A file that disappeared since the listing is left to the read, which fails on it
          // and restarts the loop with a new listing.
          if (drained.error().sysErrno() == ENOENT) {
            continue;
          }
          // Anything else (out of descriptors, an unreadable file) may pass: retry later.
          collector.logger()->Errorf("discard file {} content err: {}", source->Name(), drained.error());
          drainFailed = true;
          break;
        }
      }
      if (drainFailed) {
        break;
      }
      collector.ClearDebugStat();
      collector.ResetForNewRound();
      collector.logger()->Debugf("collector round {} start", round);

      const SysTime start = clock.Now();
      const SysTime boundary = utils::NextAlignedBoundary(start, collector.GetInterval());
      auto ctx = Context::WithDeadline(collector.RoundContext(), boundary);
      auto [aggregator, strategy] = parser.NewRoundAggregator();
      parser::RoundStats stats;
      auto read = collector.ReadRoundBatches(
          ctx, sources,
          [&, &agg = *aggregator](models::RecordBatch batch) { parser.ProcessRecords(agg, batch, stats); });
      bool restart = false;
      if (!read) {
        if (isRoundEnd(read.error())) {
          collector.logger()->Debugf("read round timeout or reached blocksPerCycle limit,type: {}",
                                     read.error());
        } else {
          collector.logger()->Errorf("read round err: {}", read.error());
          restart = true;
        }
      }
      ctx->Cancel();
      if (collector.GetDebug()) {
        collector.PrintDebugStat(round);
      }
      const SysTime end = clock.Now();
      collector.logger()->Infof("collector round {};start:{};end:{},cost: {}", round, formatStampMilli(start),
                                formatStampMilli(end), FormatDuration(end - start));
      collector.logger()->Infof("collector round {} done", round);
      parser.FinalizeRound(std::move(aggregator), stats, start, end);
      if (restart) {
        break;
      }
      auto wait = boundary - clock.Now();
      if (wait > SysTime::duration::zero()) {
        collector.logger()->Infof("collector round {};reached blocks_per_cycle, sleep {} to next boundary",
                                  round, FormatDuration(wait));
        clock.SleepFor(wait);
      }
      needAlign = false;
      while (collector.GetStopCollect()) {
        auto rest = collector.GetRestTime();
        collector.logger()->Debugf("stop collector,sleep {}", FormatDuration(rest));
        clock.SleepFor(rest);
        needAlign = true;
      }
      collector.ClearDebugStat();
      round++;
    }
    auto backoff = restartBackoff(restartCnt);
    collector.logger()->Infof("restart collector, retry: {}, sleep {}", restartCnt + 1,
                              FormatDuration(backoff));
    clock.SleepFor(backoff);
    restartCnt++;
  }
}

}  // namespace lumo::pipeline
