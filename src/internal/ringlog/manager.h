// RingLogManager decides which delay records are slow enough to keep and owns the writer of
// <output_dir>/exceed_ring.log. A record is exported when its delay in microseconds reaches
// the threshold of its direction: the send threshold for the six sending intervals, the
// receive threshold for "drv2recv" and "drv2l4". A threshold of zero or below exports nothing
// in that direction. The manager never stops the agent: failures are logged and, at worst,
// switch the export off.
//
// Callers: the parser creates the manager when delay_export is present and enabled and
// passes every reloaded configuration to UpdateConfig; each round's aggregator calls
// CheckExceedAndWriteFromDelta for every record of a valid stage; the round-finishing task
// calls Flush when IsEnabled. Nothing closes the manager: records queued since the last flush
// are lost when the process ends.
//
// Threading: any thread may call any method. The on/off state and the thresholds are atomics,
// so a record below its threshold (or any record while the export is off) costs two relaxed
// loads, a table lookup and an integer comparison, with no lock. Every call into the writer
// (a record's write, Flush, the Close of a reload) runs under one mutex, so a write, a flush
// and a close never overlap and a closed writer is never used; a reload waits for a running
// flush. A reload that switches the export on opens (and may migrate) the file without that
// mutex: records over a threshold that arrive meanwhile are dropped and counted, and the count
// is logged once the file is open, so the record path never waits for a migration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "internal/models/models.h"
#include "internal/ringlog/format.h"
#include "internal/ringlog/writer.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"
#include "internal/utils/log/logger.h"

namespace lumo::ringlog {

class RingLogManager;

// Opens, migrates or creates the ring file; NewRingLogWriter unless a test stands in.
using WriterFactory = std::function<Result<std::unique_ptr<RingLogWriter>>(const std::string& path,
                                                                           int64_t dataSize, Clock& clock)>;

// Builds the manager from the delay_export section; never fails. An absent or disabled section
// gives a manager that is off; a writer that cannot be created is logged as
// "ring log init failed, feature disabled: ..." and leaves it off. logger (may be null) receives
// every message for the manager's life; clock (outliving the manager) stamps the file.
std::shared_ptr<RingLogManager> NewRingLogManager(const config::Config& conf, log::LoggerPtr logger,
                                                  Clock& clock = SystemClock(), WriterFactory newWriter = {});

// The export rule for one direction: a record of latencyNs is exported when thresholdUs > 0
// and thresholdUs <= float(latencyNs) / 1000 in single precision. That delay never decreases
// as the latency grows, so the rule is the same as latencyNs >= minExportLatencyNs(thresholdUs),
// which this returns; 0 means that no latency is exported (a threshold of zero or below, or
// one above every delay a 64-bit latency can give).
uint64_t minExportLatencyNs(float thresholdUs);

class RingLogManager {
 public:
  // True while the export is on (a writer exists).
  bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }

  // The receive threshold for the receive intervals ("drv2recv", "drv2l4"), the send threshold
  // for the others.
  float ExceedThresholdUsForInterval(models::Interval interval) const;

  // The per-record entry point: exports info when the export is on, its stage ends an interval
  // and its Latency (ns, as a 32-bit float divided by 1000) reaches that interval's threshold.
  // A write failure is logged as "ring log write record failed: ...".
  void CheckExceedAndWriteFromDelta(const models::QuadInfo& info) {
    uint64_t latency = info.Line.Latency;
    if (!enabled_.load(std::memory_order_relaxed) || latency == 0) {
      if (opening_.load(std::memory_order_relaxed) && overThreshold(info)) {
        droppedWhileOpening_.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    if (overThreshold(info)) {
      writeRecordFromDelta(info);
    }
  }

  // For a batch of records: per threshold direction (StageDirection of the record's stage), the
  // smallest latency for which CheckExceedAndWriteFromDelta may do anything (export or count a
  // record), UINT64_MAX where it does nothing. Records below it need no call; the others are
  // passed to CheckExceedAndWriteFromDelta, which decides. Read once per batch: a reload lands
  // between batches.
  std::array<uint64_t, 3> ScreenLatencyNs() const {
    std::array<uint64_t, 3> screen = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    if (!enabled_.load(std::memory_order_relaxed) && !opening_.load(std::memory_order_relaxed)) {
      return screen;
    }
    for (size_t direction = 1; direction < screen.size(); direction++) {
      const uint64_t minLatency = minLatencyNs_[direction].load(std::memory_order_relaxed);
      screen[direction] = minLatency == 0 ? UINT64_MAX : minLatency;
    }
    return screen;
  }

  // Threshold direction of each record stage: 0 when the stage ends no interval, 1 for the
  // sending intervals, 2 for the receiving ones.
  static uint8_t StageDirection(models::StageType stage) { return stageDirection[stage]; }

  // Writes what is queued and syncs the file; success when there is no writer. The writer's
  // error is returned unchanged. A ring file that was removed or replaced meanwhile (the path
  // no longer names the open file) is first reopened or created anew, with a log line; the
  // records not yet written go to it.
  [[nodiscard]] Status Flush();

  // Applies a reloaded configuration: off -> on creates the writer (continuing or migrating an
  // existing file), on -> off closes it, on -> on replaces the thresholds only (a new
  // output_dir or disk_quota_mb takes effect after the export is switched off and on again).
  void UpdateConfig(const config::Config& conf);

 private:
  friend std::shared_ptr<RingLogManager> NewRingLogManager(const config::Config&, log::LoggerPtr, Clock&,
                                                           WriterFactory);
  friend struct RingLogManagerTestPeer;

  RingLogManager(log::LoggerPtr logger, Clock& clock, WriterFactory newWriter)
      : logger_(std::move(logger)), clock_(&clock), newWriter_(std::move(newWriter)) {}

  bool overThreshold(const models::QuadInfo& info) const {
    uint64_t latency = info.Line.Latency;
    uint64_t minLatency = minLatencyNs_[StageDirection(info.Line.Stage)].load(std::memory_order_relaxed);
    return latency != 0 && minLatency != 0 && latency >= minLatency;
  }

  // Takes the settings of section and opens the writer, outside mu_ (see the threading note);
  // called with reloadMu_ held while the export is off. On success the export is on.
  [[nodiscard]] Status switchOn(const config::DelayExport& section);
  // Called with mu_ held.
  void takeSettings(const config::DelayExport& section);
  void reopenWriter();

  void writeRecordFromDelta(const models::QuadInfo& info);

  static constexpr std::array<uint8_t, 256> stageDirection = [] {
    std::array<uint8_t, 256> t{};
    for (int stage = 0; stage < 256; stage++) {
      const auto interval = models::IntervalEndingAt(static_cast<models::StageType>(stage));
      t[static_cast<size_t>(stage)] =
          !interval ? 0 : (models::Info(*interval).Threshold == models::ThresholdSide::Send ? 1 : 2);
    }
    return t;
  }();

  void storeThresholds(float sendUs, float recvUs);

  // Serializes creation and reloads, which may open the file without holding mu_.
  std::mutex reloadMu_;
  // Guards writer_, outputDir_, diskQuotaMB_ and every call into the writer; the atomics below
  // are written only while it is held.
  std::mutex mu_;
  std::unique_ptr<RingLogWriter> writer_;
  const log::LoggerPtr logger_;
  Clock* clock_;
  const WriterFactory newWriter_;
  std::atomic<bool> enabled_{false};
  // The writer is being opened: records over a threshold are counted, not written.
  std::atomic<bool> opening_{false};
  std::atomic<uint64_t> droppedWhileOpening_{0};
  std::atomic<float> sendExceedThresholdUs_{0};
  std::atomic<float> recvExceedThresholdUs_{0};
  // minExportLatencyNs of no threshold, the send and the receive threshold, by direction.
  std::atomic<uint64_t> minLatencyNs_[3] = {0, 0, 0};
  std::string outputDir_;
  int64_t diskQuotaMB_ = 0;
};

}  // namespace lumo::ringlog
