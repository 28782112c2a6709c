// The one process-wide object every agent component receives: it holds the current logger
// and the run-time settings of the `global` section. Components ask Logger() for every line
// they write, so a logger replaced by a reload takes over at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "internal/utils/log/logger.h"

namespace lumo::config {

// Maps the YAML log section to the logger's settings, unclamped (the logger applies its own
// defaults).
log::Config buildLogConfig(const Log& log);

class GlobalEntity {
 public:
  // The current logger; a lock-free atomic read, never null.
  log::LoggerPtr Logger() const { return logger_.load(); }

  // Applies the global section of a newly loaded configuration: an unchanged log section does
  // nothing; a change the running logger can take is applied in place; otherwise a new logger
  // replaces it. A replaced logger is not closed here: it writes its pending lines and closes
  // its file when its last holder drops it. When the new logger cannot be made the old one
  // stays, silently, and the next reload tries again. Called by the reload task only.
  void UpdateConfig(const Global& global);

  bool Debug() const { return debug_.load(); }
  int64_t DebugLogIntervalSec() const { return debugLogIntervalSec_.load(); }

 private:
  friend Result<std::shared_ptr<GlobalEntity>> LoadGlobalEntity(const Global& global);
  GlobalEntity() = default;

  std::mutex mu_;
  std::atomic<bool> debug_{false};
  std::atomic<int64_t> debugLogIntervalSec_{0};
  std::atomic<std::shared_ptr<log::Logger>> logger_;
  log::Config lastLogConf_;
};

using GlobalEntityPtr = std::shared_ptr<GlobalEntity>;

// What LoadGlobalEntity refuses before it makes a logger, so that a reload can refuse it too:
// a log file switched on without a path ("file path is empty", the logger's own words).
[[nodiscard]] Status CheckLogSettings(const Global& global);

// Builds the entity and its logger: CheckLogSettings' error, or the logger's error unchanged.
[[nodiscard]] Result<GlobalEntityPtr> LoadGlobalEntity(const Global& global);

}  // namespace lumo::config
