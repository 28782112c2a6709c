/*
 * Switches the delay export on and off as configurations arrive and passes slow records to the
 * ring file writer. Creation and reloads go through switchOn, which checks the settings, opens the
 * writer and only then sets enabled_. Records are built first and written under mu_, the mutex
 * that Flush holds while it replaces a writer whose file has gone. Where both mutexes are needed,
 * reloadMu_ is taken before mu_; the reverse order could deadlock.
 */
#include "internal/ringlog/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "internal/utils/format.h"

namespace lumo::ringlog {

namespace {

constexpr int64_t kBytesPerMB = 1048576;

// Callers dereference conf.DelayExport only after this returns true.
bool sectionEnabled(const config::Config& conf) {
  return conf.DelayExport && conf.DelayExport->IsEnabled();
}

float toMicroseconds(float ms) {
  return ms * 1000.0f;
}

// Creates dir and its missing parents with mode 0755; an existing directory is fine.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    // stat succeeded, so errno says nothing useful here and the error code is supplied by hand.
    return std::unexpected(SysError("mkdir", dir, ENOTDIR));
  }
  // Trailing slashes are skipped to find the parent: "/var/log/" ends at the "g", so the parent is
  // "/var". For "/var" the slash is at 0 and the recursion stops.
  std::string::size_type end = dir.find_last_not_of('/');
  if (end == std::string::npos) {
    return {};  // "/" or empty
  }
  std::string::size_type slash = dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(dir.substr(0, slash)); !parent) {
      return parent;
    }
  }
  if (mkdir(dir.c_str(), 0755) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have created the directory since the first stat; that counts as success.
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return std::unexpected(SysError("mkdir", dir, err));
  }
  return {};
}

// The delay the export rule compares, computed exactly as the rule states it.
float delayUs(uint64_t latencyNs) {
  return static_cast<float>(latencyNs) / 1000.0f;
}

}  // namespace

// Turns the float rule into one integer bound by binary search: 1.5 us gives 1500, since 1499 ns
// is 1.499 us and 1500 ns is exactly 1.5.
uint64_t minExportLatencyNs(float thresholdUs) {
  // A NaN threshold is not "zero or below" and is never greater than a delay: it exports
  // every record, as the rule reads.
  if (std::isnan(thresholdUs)) {
    return 1;
  }
  // Also guarantees that UINT64_MAX meets the threshold, so the search below has an answer to
  // find.
  if (thresholdUs <= 0 || delayUs(UINT64_MAX) < thresholdUs) {
    return 0;
  }
  // The smallest latency whose delay reaches the threshold; delayUs is non-decreasing.
  uint64_t lo = 1;
  uint64_t hi = UINT64_MAX;
  while (lo < hi) {
    // Written this way because lo + hi could overflow. mid stays below hi, so both branches shrink
    // the range and the loop ends.
    uint64_t mid = lo + (hi - lo) / 2;
    if (delayUs(mid) >= thresholdUs) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::shared_ptr<RingLogManager> NewRingLogManager(const config::Config& conf, log::LoggerPtr logger,
                                                  Clock& clock, WriterFactory newWriter) {
  // The constructor is private and reachable through friendship, which std::make_shared does not
  // have.
  std::shared_ptr<RingLogManager> m(new RingLogManager(
      std::move(logger), clock, newWriter ? std::move(newWriter) : WriterFactory(NewRingLogWriter)));
  if (!sectionEnabled(conf)) {
    return m;
  }
  std::lock_guard reload(m->reloadMu_);
  if (auto st = m->switchOn(*conf.DelayExport); !st) {
    if (m->logger_) {
      m->logger_->Errorf("ring log init failed, feature disabled: {}", st.error());
    }
  }
  return m;
}

// Slot 0 is left at 0, which overThreshold reads as no export, for stages that end no interval.
// The stores are separate, so a concurrent reader may briefly combine old and new values.
void RingLogManager::storeThresholds(float sendUs, float recvUs) {
  sendExceedThresholdUs_.store(sendUs, std::memory_order_relaxed);
  recvExceedThresholdUs_.store(recvUs, std::memory_order_relaxed);
  minLatencyNs_[1].store(minExportLatencyNs(sendUs), std::memory_order_relaxed);
  minLatencyNs_[2].store(minExportLatencyNs(recvUs), std::memory_order_relaxed);
}

void RingLogManager::takeSettings(const config::DelayExport& section) {
  storeThresholds(toMicroseconds(section.SendExceedThresholdMs),
                  toMicroseconds(section.RecvExceedThresholdMs));
  outputDir_ = section.OutputDir;
  diskQuotaMB_ = section.DiskQuotaMB;
}

// Works in three steps: settings and checks under mu_, the open without it, and publication under
// mu_ again. An error at any step leaves enabled_ false, so a later reload can try again.
Status RingLogManager::switchOn(const config::DelayExport& section) {
  std::string path;
  int64_t dataSizeBytes = 0;
  {
    std::lock_guard lock(mu_);
    // Thresholds are stored before the open, because records arriving meanwhile are judged by
    // them.
    takeSettings(section);
    if (auto st = mkdirAll(outputDir_); !st) {
      return std::unexpected(Wrapf(st.error(), "create output directory {} failed (check permissions): {}",
                                   Quote(outputDir_), st.error()));
    }
    path = (std::filesystem::path(outputDir_) / FileName).lexically_normal().string();
    // Compared by division, since the multiplication itself could overflow.
    if (diskQuotaMB_ > std::numeric_limits<int64_t>::max() / kBytesPerMB) {
      return std::unexpected(Errorf("disk_quota_mb too large: {} MB", diskQuotaMB_));
    }
    // The quota includes the header: 1 MB leaves 1048576 - 64 = 1048512 bytes, or 16383 records. A
    // quota of 0 turns negative and is refused.
    dataSizeBytes = diskQuotaMB_ * kBytesPerMB - HeaderSize;
    if (dataSizeBytes <= 0) {
      return std::unexpected(Errorf("disk_quota_mb too small: {} MB, data area would be <= 0", diskQuotaMB_));
    }
    // Clears a count that a late record may have added after the previous open had already
    // collected its total.
    droppedWhileOpening_.store(0, std::memory_order_relaxed);
    opening_.store(true, std::memory_order_relaxed);
  }
  // Opening may migrate a large file (seconds): the record path must not wait on mu_ for it.
  auto writer = newWriter_(path, dataSizeBytes, *clock_);
  std::lock_guard lock(mu_);
  // Cleared before the result is examined, so a failed open also ends the counting.
  opening_.store(false, std::memory_order_relaxed);
  uint64_t dropped = droppedWhileOpening_.exchange(0, std::memory_order_relaxed);
  if (dropped > 0 && logger_) {
    logger_->Infof("ring log dropped {} records over the threshold while its file was being opened", dropped);
  }
  if (!writer) {
    return std::unexpected(Wrapf(writer.error(), "create ring log writer: {}", writer.error()));
  }
  // The writer is in place before enabled_ is set, so the flag does not announce a writer that is
  // missing.
  writer_ = std::move(*writer);
  enabled_.store(true, std::memory_order_release);
  return {};
}

float RingLogManager::ExceedThresholdUsForInterval(models::Interval interval) const {
  if (models::Info(interval).Threshold == models::ThresholdSide::Recv) {
    return recvExceedThresholdUs_.load(std::memory_order_relaxed);
  }
  return sendExceedThresholdUs_.load(std::memory_order_relaxed);
}

void RingLogManager::writeRecordFromDelta(const models::QuadInfo& info) {
  // Built before the lock is taken, which keeps mu_ held only for the write.
  std::optional<Record> rec = BuildRecordFromDelta(info);
  if (!rec) {
    return;
  }
  Status st;
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (!writer_) {
      return;  // switched off since the check
    }
    st = writer_->WriteRecord(*rec);
    if (!st) {
      // Read under mu_ because it is a call into the writer; the logging waits until the mutex is
      // released.
      dropped = writer_->TakeDroppedRecords();
    }
  }
  if (!st && logger_) {
    if (dropped > 0) {
      logger_->Errorf("ring log write record failed: {}; {} oldest queued records dropped", st.error(),
                      dropped);
    } else {
      logger_->Errorf("ring log write record failed: {}", st.error());
    }
  }
}

Status RingLogManager::Flush() {
  std::lock_guard lock(mu_);
  if (!writer_) {
    return {};
  }
  if (!writer_->PathNamesFile()) {
    reopenWriter();
  }
  return writer_->Flush();
}

// Opens a replacement at the same path and moves the queued records over before swapping writers.
// A failure at any step keeps the old writer in place.
void RingLogManager::reopenWriter() {
  const std::string path = writer_->Path();
  if (logger_) {
    logger_->Errorf("ring log file {} was removed or replaced, reopening it", path);
  }
  Status st = mkdirAll(outputDir_);
  // Starts as an error so that a failed mkdirAll leaves no writer to use.
  Result<std::unique_ptr<RingLogWriter>> next = std::unexpected(Error());
  if (st) {
    // The size comes from the open file's header, so the replacement keeps the same capacity.
    next = newWriter_(path, writer_->Header().DataSize, *clock_);
  }
  if (st && next) {
    st = writer_->HandQueuedTo(**next);
  }
  if (!st || !next) {
    // The old file keeps the records until the next flush tries again.
    if (logger_) {
      logger_->Errorf("ring log reopen {} failed: {}", path, !st ? st.error() : next.error());
    }
    return;
  }
  writer_ = std::move(*next);
}

void RingLogManager::UpdateConfig(const config::Config& conf) {
  std::lock_guard reload(reloadMu_);
  bool newEnabled = sectionEnabled(conf);
  // A relaxed load is enough: enabled_ changes only with reloadMu_ held, as it is here.
  bool enabled = enabled_.load(std::memory_order_relaxed);
  if (!enabled && newEnabled) {
    // Called before mu_ is taken, because switchOn locks that non-recursive mutex itself.
    if (auto st = switchOn(*conf.DelayExport); !st) {
      if (logger_) {
        logger_->Errorf("ring log create writer on config update failed: {}", st.error());
      }
      return;
    }
    if (logger_) {
      logger_->Infof("ring log enabled by config update, send_threshold={:.3f}us recv_threshold={:.3f}us",
                     sendExceedThresholdUs_.load(std::memory_order_relaxed),
                     recvExceedThresholdUs_.load(std::memory_order_relaxed));
    }
    return;
  }
  std::lock_guard lock(mu_);
  if (enabled && !newEnabled) {
    // Cleared first so that new records turn away without the lock; those already past the check
    // find writer_ null.
    enabled_.store(false, std::memory_order_release);
    if (writer_) {
      (void)writer_->Close();
      writer_.reset();
    }
    storeThresholds(0, 0);
    if (logger_) {
      logger_->Infof("ring log disabled by config update");
    }
    return;
  }
  if (enabled && newEnabled) {
    // outputDir_ is left as it is, so reopenWriter still recreates the directory of the file in
    // use.
    storeThresholds(toMicroseconds(conf.DelayExport->SendExceedThresholdMs),
                    toMicroseconds(conf.DelayExport->RecvExceedThresholdMs));
  }
}

}  // namespace lumo::ringlog
