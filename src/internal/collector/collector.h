// The collector reads the kernel module's record files for one collection round at a time.
//
// The round loop asks it for the record sources (ListSources), starts a round
// (ResetForNewRound, RoundContext) and calls ReadRoundBatches with a context that expires at the
// round's end and a callback. ReadRoundBatches opens every source, reads records from all of them
// in turns, hands them to the callback in batches of whole records read in place, and keeps
// reading after the files run dry, until the context ends or the record limit is reached.
// ReadRoundInline is the same read with a callback per record, decoded into one reused QuadInfo.
// While every file is dry it waits in poll() (or, for files that always report ready, in sleeps)
// instead of spinning. The wait backs off while the files stay dry: 1 ms after data, doubling up
// to dryWaitMax, and back to 1 ms as soon as a pass finds data. An idle agent thus wakes about 30
// times a second, a record written after a quiet spell waits at most dryWaitMax (less where
// poll() reports it), a burst after a quiet spell is met within dryWaitMax, and the deadline is
// kept to the millisecond. poll() only wakes the wait early: after every wait each file is read
// again, so a file whose poll() reports less than it has loses nothing.
//
// Records come from the record files (collector.source "module") or from the agent's own eBPF
// probes ("ebpf"): then ListSources returns the probes' ring buffer as the one source, and the
// same reading path consumes it (record_source.h). "auto" takes the record files when the watch
// directory holds any at start, else the probes (config::ChooseSource). The source is chosen at
// construction; a reload that asks for another one is logged as needing a restart.
//
// Threading: settings are guarded by a reader-writer lock; UpdateConfig may run on any thread.
// ReadRoundBatches, ReadRoundInline, the callback, ResetForNewRound and RoundContext belong to
// the round loop's thread. DebugStat counters are atomics.
#pragma once

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/collector/file_reader.h"
#include "internal/collector/record_source.h"
#include "internal/models/models.h"
#include "internal/models/source_counters.h"
#include "internal/utils/clock.h"
#include "internal/utils/context.h"
#include "internal/utils/error.h"
#include "internal/utils/log/logger.h"

namespace lumo::collector {

using models::BlockSizeDelta;
using models::deltaOptionOffset;
using models::SourceCounterReader;

// Bytes of read buffer per record file. A read asks for at most defaultReadSize of them
// (file_reader.h); only the pages that reads touch take memory.
inline constexpr size_t BufferSize = 2097152;
inline constexpr int64_t DefaultBlocksPerCycle = 500000000;
inline constexpr std::string_view DefaultWatchDir = config::DefaultWatchDir;
inline constexpr std::string_view recordFilePrefix = config::RecordFilePrefix;
using config::SourceAuto;
using config::SourceEbpf;
using config::SourceModule;
// Items handled per file before the next file gets its turn.
inline constexpr int itemsPerPass = 4096;
// The context is tested once per this many items (a power of two).
inline constexpr uint64_t contextTestEvery = 128;
static_assert((contextTestEvery & (contextTestEvery - 1)) == 0);
// Records handed to the callback at most in one batch: a batch never spans a context test.
inline constexpr size_t maxBatchRecords = contextTestEvery;
inline constexpr std::chrono::seconds restTime{60};
// Steps of the wait while every file is dry (in poll(), or a sleep when a file always reports
// ready): the first wait after data is dryWaitMin and each further dry wait doubles up to
// dryWaitMax, which bounds the delay of a record written after a quiet spell.
inline constexpr std::chrono::milliseconds dryWaitMin{1};
inline constexpr std::chrono::milliseconds dryWaitMax{32};

// Waits up to timeout for one of fds to become readable, as ppoll() does, and returns its
// result.
using PollFunc = std::function<int(std::span<pollfd> fds, std::chrono::nanoseconds timeout)>;
int PollFiles(std::span<pollfd> fds, std::chrono::nanoseconds timeout);

// The collector's working settings.
struct Conf {
  bool stopCollect = false;
  std::chrono::nanoseconds intervalSec{std::chrono::minutes(1)};
  int64_t blocksPerCycle = DefaultBlocksPerCycle;
  std::string watchDir;
  std::chrono::nanoseconds restTimeSec{restTime};
};

// Counters of the current round.
struct DebugStat {
  std::atomic<uint64_t> validBlocks{0};
  std::atomic<uint64_t> sentBlocks{0};
  std::atomic<uint64_t> skippedBytes{0};
  std::atomic<uint64_t> incompleteBlocks{0};

  void Clear();
  // Seven INFO lines: a banner with the round, the MB of valid records, the four counters,
  // and a closing banner.
  void Print(int64_t round, const log::LoggerPtr& logger) const;
};

// Fixes the collector section in place: interval_min outside 1..5 becomes 1, a blocks_per_cycle
// that is not positive becomes DefaultBlocksPerCycle, and a watch_dir that is not an existing
// directory (also when empty) becomes DefaultWatchDir.
void validateCollectorConfig(config::Collector& section);

// Decodes one record of version 102 (40 bytes) or 106 (80 bytes). Errors: "invalid block
// header" (fewer than 2 bytes or no 'B'), "unsupported relay version: <n> (only v102 delta
// supported)" for any other version, "delta block too short: <n>",
// "delta line does not end with 'E'". out is left unchanged on error.
[[nodiscard]] Status ParseRawLogLineInto(std::span<const uint8_t> bytes, models::QuadInfo* out);

class Collector {
 public:
  Collector(config::Config& config, config::GlobalEntityPtr entity, Clock& clock);

  // Validates the collector section of config (writing the fixes back into it), then takes
  // its settings and the entity. A changed watch_dir applies to the next ListFiles.
  Status UpdateConfig(config::Config& config, config::GlobalEntityPtr entity);

  bool GetStopCollect() const;
  std::chrono::nanoseconds GetInterval() const;
  std::chrono::nanoseconds GetRestTime() const;
  int64_t getBlocksPerCycle() const;
  std::string getWatchDir() const;
  // global.debug of the configuration of the last construction or update.
  bool GetDebug() const;
  // The entity's current logger.
  log::LoggerPtr logger() const;

  // The regular files (no links, directories or devices) of the watch directory whose names
  // begin with "lumo-trace-log", as joined paths in name order. An unreadable directory
  // returns "open <dir>: <system error>".
  [[nodiscard]] Result<std::vector<std::string>> ListFiles() const;

  // What the round loop reads: the configured record source, or a FileSource for each of
  // ListFiles' paths (errors as ListFiles').
  [[nodiscard]] Result<RecordSources> ListSources() const;
  // The record source other than the module's files, nullptr when they are the module's files.
  RecordSource* Source() const { return source_.get(); }
  // Replaces the record source (construction, tests); ListSources then returns only it.
  // counters reads its counters (see CounterReader).
  void SetSource(std::unique_ptr<RecordSource> source, SourceCounterReader counters = {}) {
    source_ = std::move(source);
    sourceCounters_ = std::move(counters);
  }
  // Reads the source's own counters ("dropped", records per stage, losses), callable from any
  // thread while the source lives; empty when the records come from the module, whose counters
  // are in its own status file.
  SourceCounterReader CounterReader() const { return sourceCounters_; }

  // Cancels the previous round's context and makes a new cancellable one without deadline.
  void ResetForNewRound();
  ContextPtr RoundContext() const { return roundCtx_; }

  // Reads one round from sources until ctx ends or the record limit is reached. The callback is
  // called as callback(models::RecordBatch) with 1 to maxBatchRecords records of one source in
  // stream order, as views into its read buffer that are valid until the callback returns.
  // Returns no error when the limit was reached, ctx's error when it ended ("context deadline
  // exceeded" / "context canceled"), an open error, or "failed to skip option data: <cause>"
  // when option data could not be read. ctx must carry a deadline or be cancelled by the
  // caller, or the call does not return.
  template <class BatchCallback>
  [[nodiscard]] Status ReadRoundBatches(const ContextPtr& ctx, const RecordSources& sources,
                                        BatchCallback&& callback);

  // ReadRoundBatches with the callback called as callback(const models::QuadInfo&) once per
  // record, decoded into one QuadInfo that is reused for the whole call: it must copy what it
  // keeps.
  template <class Callback>
  [[nodiscard]] Status ReadRoundInline(const ContextPtr& ctx, const RecordSources& sources,
                                       Callback&& callback);

  // The read buffer of each file, BufferSize unless a test or fuzz target picks a small one
  // (at least minBufferSize bytes) to exercise records that cross refills. Round loop thread only.
  void SetReadBufferSize(size_t bytes) { readBufferSize_ = bytes; }
  // The most one read asks for, defaultReadSize unless a test picks another size (at least 1)
  // to put read boundaries inside records. Round loop thread only.
  void SetReadSize(size_t bytes) { readSize_ = bytes; }
  // The wait of dry files, PollFiles unless a test stands in for a file's poll(). Round loop
  // thread only.
  void SetPoll(PollFunc poll) { poll_ = std::move(poll); }

  void ClearDebugStat() { debugStat_.Clear(); }
  void PrintDebugStat(int64_t round) const { debugStat_.Print(round, logger()); }
  const DebugStat& GetDebugStat() const { return debugStat_; }

  // Reading steps, public for tests.
  //
  // The next record start in reader: line feeds are skipped, stray bytes are skipped and
  // counted. Returns its bytes (40 of version 102; 80 of version 106, or only its first 40 when
  // they already show it invalid), or nullptr when no complete record is available now; a
  // partial record ('B' with fewer bytes than its version has) stays buffered for a later pass
  // and is counted as incomplete once per call that meets it.
  const uint8_t* peekRecord(fileReader& reader) const;
  // Skips n bytes. Returns true on success; false at the end of the data so far (what was
  // there is consumed, counted as incomplete); an error for any other read failure.
  [[nodiscard]] Result<bool> discardBytes(fileReader& reader, size_t n) const;

 private:
  // Opens every source; on failure closes the ones already open (with their DEBUG lines).
  Status openSources(const RecordSources& sources, std::vector<std::unique_ptr<fileReader>>& readers) const;
  // Sets DebugStat.validBlocks, closes every reader, adds its counters and logs its line.
  Status finishRound(std::vector<std::unique_ptr<fileReader>>& readers, uint64_t valid, Status result);
  const uint8_t* peekShort(fileReader& reader) const;
  // peekRecord for a version-106 record at the front, its first 40 bytes buffered.
  const uint8_t* peekRecord6(fileReader& reader) const;
  // What one scanRecords call found.
  struct scanResult {
    // Items as the round counts them: records met (valid or not), and the last look that found
    // no record.
    int items = 0;
    // Views written.
    size_t records = 0;
    // A record was consumed.
    bool progress = false;
    // The reader has no further record in this pass.
    bool dry = false;
    // A read failure while skipping option data ("failed to skip option data: ...").
    Status status;
  };
  // Takes records from reader into out, at most maxItems items (at least 1) and out.size()
  // records (at least 1): consumes them, writes a view of each valid one, and counts skipped
  // bytes and invalid records in the reader's stats. Records are taken in place while the
  // buffer holds one with the longest option data; the next one that needs a read is taken
  // alone in a call of its own (a read may move the buffer the earlier views point into).
  scanResult scanRecords(fileReader& reader, std::span<models::DeltaRecordView> out, int maxItems) const;
  // The record at the front has option data that is not fully there yet: counts it, and
  // returns an error when a read failed rather than the data having ended.
  Status optionDataShort(fileReader& reader) const;
  void logParseFailure(const Error& err) const;
  void logLimitReached(int64_t limit) const;
  // Waits until a dry file may have data, ctx's deadline, or one short step, whichever is
  // first.
  // dryWaits counts the waits since the last pass that made progress.
  void waitForData(const ContextPtr& ctx, std::vector<std::unique_ptr<fileReader>>& readers,
                   int dryWaits) const;

  mutable std::shared_mutex mu_;
  config::Config globalConf_;
  Conf conf_;
  DebugStat debugStat_;
  config::GlobalEntityPtr entity_;
  Clock& clock_;
  ContextPtr roundCtx_;
  std::shared_ptr<RecordSource> source_;
  SourceCounterReader sourceCounters_;
  // The source settings taken at start, and the last ones a reload asked for.
  std::string startSourceSettings_;
  std::string seenSourceSettings_;
  bool is64Bit_ = true;
  size_t readBufferSize_ = BufferSize;
  size_t readSize_ = defaultReadSize;
  PollFunc poll_ = PollFiles;
};

// Validates the collector section of config (in place, with the loader's rules) and builds the
// collector with the configured source; for "auto" it logs which source it took and why.
// Errors: the section's validation errors (an unknown collector.source or send_path), an eBPF
// source that this build lacks, or the eBPF source's start errors (ebpf/source.h).
[[nodiscard]] Result<std::unique_ptr<Collector>> NewCollector(config::Config& config,
                                                              config::GlobalEntityPtr entity,
                                                              Clock& clock = SystemClock());

inline const uint8_t* Collector::peekRecord(fileReader& reader) const {
  for (;;) {
    if (reader.fill(BlockSizeDelta) < BlockSizeDelta) {
      return peekShort(reader);
    }
    const uint8_t* p = reader.data();
    if (p[0] == models::recordStartMarker && p[1] == models::RelayVersionDelta) {
      return p;
    }
    if (p[0] == models::recordStartMarker && p[1] == models::RelayVersionDelta6) [[unlikely]] {
      return peekRecord6(reader);
    }
    reader.consume(1);
    if (p[0] != models::lineFeed) {
      reader.stats.skippedBytes++;
    }
  }
}

template <class BatchCallback>
Status Collector::ReadRoundBatches(const ContextPtr& ctx, const RecordSources& sources,
                                   BatchCallback&& callback) {
  std::vector<std::unique_ptr<fileReader>> readers;
  if (auto opened = openSources(sources, readers); !opened) {
    return opened;
  }
  const int64_t limit = getBlocksPerCycle();
  uint64_t valid = 0;
  uint64_t items = 0;
  std::array<models::DeltaRecordView, maxBatchRecords> batch;
  int dryWaits = 0;
  for (;;) {
    bool progress = false;
    for (auto& readerPtr : readers) {
      fileReader& reader = *readerPtr;
      for (int k = 0; k < itemsPerPass;) {
        // A batch ends before the next item whose number is a multiple of contextTestEvery, so
        // the context is tested at the same items as one item at a time.
        const uint64_t next = items + 1;
        if ((next & (contextTestEvery - 1)) == 0) {
          if (auto err = ctx->Err()) {
            return finishRound(readers, valid, std::unexpected(*err));
          }
        }
        const int maxItems = std::min<int>(
            itemsPerPass - k, static_cast<int>(contextTestEvery - (next & (contextTestEvery - 1))));
        size_t maxRecords = batch.size();
        if (limit > 0) {
          maxRecords = std::min<uint64_t>(maxRecords, static_cast<uint64_t>(limit) - valid);
        }
        scanResult scan = scanRecords(reader, std::span(batch.data(), maxRecords), maxItems);
        items += static_cast<uint64_t>(scan.items);
        k += scan.items;
        progress = progress || scan.progress;
        if (!scan.status) {
          return finishRound(readers, valid, std::move(scan.status));
        }
        if (scan.records > 0) {
          reader.stats.validBlocks += scan.records;
          reader.stats.sentBlocks += scan.records;
          valid += scan.records;
          callback(models::RecordBatch(batch.data(), scan.records));
          if (limit > 0 && valid >= static_cast<uint64_t>(limit)) {
            logLimitReached(limit);
            return finishRound(readers, valid, Status{});
          }
        }
        if (scan.dry) {
          break;
        }
      }
    }
    if (progress) {
      dryWaits = 0;
    } else {
      if (auto err = ctx->Err()) {
        return finishRound(readers, valid, std::unexpected(*err));
      }
      waitForData(ctx, readers, dryWaits++);
    }
  }
}

template <class Callback>
Status Collector::ReadRoundInline(const ContextPtr& ctx, const RecordSources& sources, Callback&& callback) {
  models::QuadInfo record;
  return ReadRoundBatches(ctx, sources, [&](models::RecordBatch batch) {
    for (const models::DeltaRecordView& view : batch) {
      view.DecodeInto(&record);
      callback(std::as_const(record));
    }
  });
}

}  // namespace lumo::collector
