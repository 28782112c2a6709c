// The agent's logger.
//
// A log call formats one line ("LEVEL: text\n") and places it in a fixed-size ring of entries.
// In asynchronous mode (the default) a writer thread drains the ring every FlushInterval, at
// most FlushBatchSize lines per tick; a producer that outruns it overwrites the oldest unwritten
// lines, which are counted as dropped; a log call never waits for output. ERROR lines are never
// dropped (see LineRing). Once the ring has room again the writer says how many lines were
// dropped: "INFO: warning: <n> log lines dropped: ...". In synchronous mode
// the caller writes its line at once. Output goes to standard output, to a file, or both; each
// written line gets the prefix "YYYY/MM/DD HH:MM:SS " of the moment it is written. The file is
// rotated by size into numbered backups used in a cycle (agent.1.log, agent.2.log, ...).
//
// An ERROR line whose text repeats within 10 s of its last written line is counted instead of
// written; one line "<text> (repeated <n> times in the last <elapsed>)" stands for the counted
// lines when the 10 s have passed (written with the next ERROR line, writer tick, Flush or
// Close), so a fault that fails on every record logs one line per 10 s, not one per record.
//
// Thread-safe: any thread may log at any time. A logger writes all pending lines and closes its
// file when Close() is called or when its last holder releases it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/utils/clock.h"
#include "internal/utils/error.h"
#include "internal/utils/format.h"

namespace lumo::log {

enum Level : int {
  LevelDebug = 0,
  LevelInfo = 1,
  LevelError = 2,
  LevelOff = 3,
};

// "DEBUG", "INFO", "ERROR", "OFF", or "UNKNOWN".
std::string_view LevelString(int level);

struct Config {
  int Level = LevelInfo;
  bool EnableStdout = false;
  bool EnableFile = false;
  std::string FilePath;
  int64_t MaxFileSizeMB = 0;
  int64_t MaxFileBackups = 0;
  int64_t RingBufferSize = 0;
  std::chrono::nanoseconds FlushInterval{0};
  int64_t FlushBatchSize = 0;
  bool AsyncWrite = true;

  bool operator==(const Config&) const = default;
};

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// Lines dropped by every logger of the process so far (a counter for the metrics).
uint64_t DroppedLinesInProcess();

// Applies the defaults (ring 1000, flush every 100 ms, batches of 100, 10 MiB for a negative
// size, 3 backups, level INFO when out of range), opens the file and starts the writer.
// Errors: "file path is empty", "open log file failed: <system error>".
[[nodiscard]] Result<LoggerPtr> NewLogger(const Config& config);

class Logger final {
 public:
  // Writes what is pending and closes the file (Close()).
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // True when a line at this level would be written; the formatting calls test it first.
  bool Enabled(int level) const {
    int current = level_.load(std::memory_order_relaxed);
    return current != LevelOff && level >= current;
  }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    logf(LevelDebug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    logf(LevelInfo, format, std::forward<Args>(args)...);
  }
  // There is no warning level: Warnf writes at INFO.
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    logf(LevelInfo, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    logf(LevelError, format, std::forward<Args>(args)...);
  }

  // The values in their default text form, joined by single spaces.
  template <class... Args>
  void Debug(const Args&... values) {
    logv(LevelDebug, values...);
  }
  template <class... Args>
  void Info(const Args&... values) {
    logv(LevelInfo, values...);
  }
  template <class... Args>
  void Error(const Args&... values) {
    logv(LevelError, values...);
  }

  // Adjusts level, batch size, rotation, stdout and file output in place. The ring size, the
  // flush interval and the write mode never change in place (see NeedRecreate).
  void UpdateConfig(const Config& config);
  // True when config asks for a different positive ring size or another write mode.
  bool NeedRecreate(const Config& config) const;
  void SetLevel(int level);
  // Asynchronous mode: writes every pending line on the caller's thread. Synchronous: nothing.
  void Flush();
  // (written, dropped)
  std::pair<uint64_t, uint64_t> Stats() const;
  // The time source of the repeat limit of ERROR lines, SystemClock() unless a test of a
  // schedule gives its fake clock. Must outlive the logger; set before logging.
  void SetClock(Clock& clock);
  // Writes what is pending, stops the writer thread and closes the file. Later calls do nothing.
  // Lines logged after Close are not written to the file.
  Status Close();

 private:
  struct State;
  friend Result<LoggerPtr> NewLogger(const Config& config);
  friend struct LoggerTestPeer;

  explicit Logger(std::unique_ptr<State> state);

  // Places a formatted line body (level text, ": ", text, line break) in the ring, or writes it
  // at once in synchronous mode. Never waits for output in asynchronous mode. Repeated ERROR
  // lines are rate-limited (see RepeatFilter).
  void writeToRing(int level, std::string_view body);
  // One tick of the writer thread: writes at most FlushBatchSize pending lines.
  void writeBatch();

  // Line bodies up to this size are formatted without touching the heap.
  static constexpr size_t kInlineBody = 256;
  using BodyBuffer = fmt::basic_memory_buffer<char, kInlineBody>;

  template <class... Args>
  void logf(int level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(level)) {
      return;
    }
    BodyBuffer body;
    body.append(LevelString(level));
    body.append(std::string_view(": "));
    fmt::format_to(fmt::appender(body), format, std::forward<Args>(args)...);
    body.push_back('\n');
    writeToRing(level, std::string_view(body.data(), body.size()));
  }

  template <class... Args>
  void logv(int level, const Args&... values) {
    if (!Enabled(level)) {
      return;
    }
    BodyBuffer body;
    body.append(LevelString(level));
    body.append(std::string_view(": "));
    bool first = true;
    auto add = [&](const auto& value) {
      if (!first) {
        body.push_back(' ');
      }
      first = false;
      std::string text = DefaultText(value);
      body.append(std::string_view(text));
    };
    (add(values), ...);
    body.push_back('\n');
    writeToRing(level, std::string_view(body.data(), body.size()));
  }

  std::atomic<int> level_{LevelInfo};
  std::unique_ptr<State> state_;
};

}  // namespace lumo::log
