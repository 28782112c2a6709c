#include "internal/utils/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "internal/utils/log/line_ring.h"
#include "internal/utils/log/repeat_filter.h"
#include "internal/utils/log/sinks.h"

namespace lumo::log {

namespace {

constexpr int64_t kDefaultRingSize = 1000;
constexpr std::chrono::nanoseconds kDefaultFlushInterval = std::chrono::milliseconds(100);
constexpr int64_t kDefaultFlushBatchSize = 100;
constexpr int64_t kDefaultMaxFileSizeMB = 10;
constexpr int64_t kDefaultMaxFileBackups = 3;
constexpr int64_t kBytesPerMB = 1048576;
// Identical ERROR lines within this interval are counted, not written.
constexpr std::chrono::seconds kErrorRepeatInterval{10};
// The buffer each writing thread forms its lines in keeps at most this much memory.
constexpr size_t kMaxKeptLineCapacity = 65536;

int validLevel(int level) {
  return level < LevelDebug || level > LevelOff ? LevelInfo : level;
}

// The text written before each line: local time of writing and one space. Cached per second.
std::string_view linePrefix() {
  thread_local int64_t cachedSecond = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cachedSecond) {
    cached = FormatLogTime(now);
    cached += ' ';
    cachedSecond = second;
  }
  return cached;
}

}  // namespace

std::string_view LevelString(int level) {
  switch (level) {
    case LevelDebug:
      return "DEBUG";
    case LevelInfo:
      return "INFO";
    case LevelError:
      return "ERROR";
    case LevelOff:
      return "OFF";
    default:
      return "UNKNOWN";
  }
}

struct Logger::State {
  // Outputs. Writing a line holds mu shared; rotation, reconfiguration, level change and close
  // hold it exclusive.
  mutable std::shared_mutex mu;
  std::unique_ptr<LineSink> stdoutSink;
  std::unique_ptr<FileSink> fileSink;
  int64_t maxFileSize = 0;  // bytes, 0: no rotation
  int64_t maxFileBackups = kDefaultMaxFileBackups;

  // Asynchronous mode: the ring of pending lines, drained by the writer thread. Its size, the
  // flush interval and the mode never change.
  std::unique_ptr<LineRing> ring;
  uint64_t ringSize = 0;
  bool asyncWrite = true;
  std::chrono::nanoseconds flushInterval = kDefaultFlushInterval;
  std::atomic<int64_t> flushBatchSize{kDefaultFlushBatchSize};
  std::atomic<uint64_t> written{0};

  RepeatFilter repeats{kErrorRepeatInterval};
  Clock* clock = &SystemClock();

  // Serialises the writer thread and Flush() callers; log calls never take it.
  std::mutex drainMu;
  uint64_t reportedDropped = 0;  // under drainMu

  std::mutex closeMu;
  bool closed = false;

  std::mutex tickMu;
  std::condition_variable_any tickCv;
  std::jthread writer;  // last member: stopped and joined before the rest goes away

  // Under mu exclusive.
  Status openFile(const std::string& path) {
    auto sink = FileSink::Open(path, maxFileBackups);
    if (!sink) {
      return std::unexpected(sink.error());
    }
    fileSink = std::move(*sink);
    return Ok();
  }

  Status closeFile() {
    if (!fileSink) {
      return Ok();
    }
    Status st = fileSink->Close();
    fileSink.reset();
    return st;
  }

  void writeLine(std::string_view body) {
    thread_local std::string line;
    line.assign(linePrefix());
    line.append(body);
    if (line.back() != '\n') {
      line.push_back('\n');
    }
    bool rotate = false;
    {
      std::shared_lock lock(mu);
      if (stdoutSink) {
        stdoutSink->Write(line);
      }
      if (fileSink && fileSink->IsOpen()) {
        fileSink->Write(line);
        rotate = maxFileSize > 0 && fileSink->Size() >= maxFileSize;
      }
    }
    if (rotate) {
      std::unique_lock lock(mu);
      // Another thread may have rotated in between.
      if (fileSink && fileSink->IsOpen() && maxFileSize > 0 && fileSink->Size() >= maxFileSize) {
        fileSink->Rotate(maxFileBackups);
      }
    }
    if (line.capacity() > kMaxKeptLineCapacity) {
      std::string().swap(line);
    }
  }

  // Writes a line now (synchronous mode) or places it in the ring; ERROR lines in the ring's
  // error queue, where they are never dropped.
  void emit(int level, std::string_view body) {
    if (!asyncWrite) {
      // Synchronous mode: the line is written before the call returns, so it never waits in
      // the ring and can never be overwritten there.
      writeLine(body);
      written.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (level == LevelError) {
      ring->PlaceError(body);
    } else {
      ring->Place(body);
    }
  }

  // The lines that stand for counted repeats, once their interval has passed (all: every one).
  void emitRepeats(bool all) {
    if (repeats.Idle()) {
      return;
    }
    std::vector<std::string> due;
    repeats.Expire(clock->Monotonic(), all, due);
    for (const auto& line : due) {
      emit(LevelError, line);
    }
  }

  // Under drainMu. After a drain that left room in the ring, says how many lines were dropped
  // since it last said so. The line goes out directly, where the gap in the log is, not through
  // the ring that overflowed; it is not one of the callers' lines counted in `written`.
  void reportDropped() {
    const uint64_t dropped = ring->Dropped();
    if (dropped == reportedDropped || ring->Placed() - ring->Passed() >= ringSize) {
      return;  // nothing new, or the ring is still full
    }
    writeLine(
        fmt::format("{}: warning: {} log lines dropped: more lines came than the writer passes ({} per {}, "
                    "a ring of {})\n",
                    LevelString(LevelInfo), dropped - reportedDropped, flushBatchSize.load(),
                    FormatDuration(flushInterval), ringSize));
    reportedDropped = dropped;
  }

  uint64_t drain(uint64_t n, uint64_t until, bool wait) {
    uint64_t done = ring->Drain(n, until, wait, [this](std::string_view line) { writeLine(line); });
    written.fetch_add(done, std::memory_order_relaxed);
    reportDropped();
    return done;
  }

  void writeBatch() {
    std::lock_guard lock(drainMu);
    uint64_t until = ring->Placed();
    uint64_t pending = until - ring->Passed();
    auto batch = static_cast<uint64_t>(flushBatchSize.load(std::memory_order_relaxed));
    drain(std::min(pending, batch), until, false);
  }

  // Everything placed before the call.
  void flushAll() {
    std::lock_guard lock(drainMu);
    drain(UINT64_MAX, ring->Placed(), true);
  }

  void run(std::stop_token stop) {
    auto next = std::chrono::steady_clock::now() + flushInterval;
    while (true) {
      {
        std::unique_lock lock(tickMu);
        tickCv.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) {
        break;
      }
      emitRepeats(false);
      writeBatch();
      auto now = std::chrono::steady_clock::now();
      next += flushInterval;
      if (next <= now) {
        next = now + flushInterval;
      }
    }
    flushAll();
  }
};

Result<LoggerPtr> NewLogger(const Config& config) {
  auto state = std::make_unique<Logger::State>();
  int64_t ringSize = config.RingBufferSize > 0 ? config.RingBufferSize : kDefaultRingSize;
  state->flushInterval =
      config.FlushInterval > std::chrono::nanoseconds::zero() ? config.FlushInterval : kDefaultFlushInterval;
  state->flushBatchSize = config.FlushBatchSize > 0 ? config.FlushBatchSize : kDefaultFlushBatchSize;
  state->maxFileSize =
      (config.MaxFileSizeMB < 0 ? kDefaultMaxFileSizeMB : config.MaxFileSizeMB) * kBytesPerMB;
  state->maxFileBackups = config.MaxFileBackups > 0 ? config.MaxFileBackups : kDefaultMaxFileBackups;
  state->asyncWrite = config.AsyncWrite;
  if (state->asyncWrite) {
    auto ring = LineRing::New(static_cast<uint64_t>(ringSize));
    if (!ring) {
      return std::unexpected(ring.error());
    }
    state->ring = std::move(*ring);
  }
  state->ringSize = static_cast<uint64_t>(ringSize);

  if (config.EnableStdout) {
    state->stdoutSink = std::make_unique<LineSink>(STDOUT_FILENO);
  }
  if (config.EnableFile) {
    if (config.FilePath.empty()) {
      return std::unexpected(lumo::Error("file path is empty"));
    }
    if (auto st = state->openFile(config.FilePath); !st) {
      return std::unexpected(st.error());
    }
  }

  LoggerPtr logger(new Logger(std::move(state)));
  logger->level_.store(validLevel(config.Level), std::memory_order_relaxed);
  if (logger->state_->asyncWrite) {
    Logger::State* s = logger->state_.get();
    s->writer = std::jthread([s](std::stop_token stop) { s->run(std::move(stop)); });
  }
  return logger;
}

uint64_t DroppedLinesInProcess() {
  return LineRing::DroppedInProcess();
}

Logger::Logger(std::unique_ptr<State> state) : state_(std::move(state)) {}

Logger::~Logger() {
  (void)Close();
}

void Logger::writeToRing(int level, std::string_view body) {
  State& s = *state_;
  if (level == LevelError) {
    std::vector<std::string> due;
    bool write = s.repeats.Admit(body, s.clock->Monotonic(), due);
    for (const auto& line : due) {
      s.emit(LevelError, line);
    }
    if (!write) {
      return;
    }
  }
  s.emit(level, body);
}

void Logger::writeBatch() {
  if (state_->asyncWrite) {
    state_->writeBatch();
  }
}

void Logger::SetClock(Clock& clock) {
  state_->clock = &clock;
}

void Logger::UpdateConfig(const Config& config) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  level_.store(validLevel(config.Level), std::memory_order_relaxed);
  s.flushBatchSize = config.FlushBatchSize > 0 ? config.FlushBatchSize : kDefaultFlushBatchSize;
  if (config.MaxFileSizeMB >= 0) {
    s.maxFileSize = config.MaxFileSizeMB * kBytesPerMB;
  }
  if (config.MaxFileBackups > 0) {
    s.maxFileBackups = config.MaxFileBackups;
  }

  if (!config.EnableStdout) {
    s.stdoutSink.reset();
  } else if (!s.stdoutSink) {
    s.stdoutSink = std::make_unique<LineSink>(STDOUT_FILENO);
  }

  if (!config.EnableFile) {
    (void)s.closeFile();
  } else if (s.fileSink && s.fileSink->IsOpen() && s.fileSink->path() == config.FilePath) {
    // Same file, already open.
  } else {
    (void)s.closeFile();
    if (!config.FilePath.empty()) {
      (void)s.openFile(config.FilePath);  // on failure the file output stays off until the next update
    }
  }
}

bool Logger::NeedRecreate(const Config& config) const {
  const State& s = *state_;
  return (config.RingBufferSize > 0 && static_cast<uint64_t>(config.RingBufferSize) != s.ringSize) ||
         config.AsyncWrite != s.asyncWrite;
}

void Logger::SetLevel(int level) {
  std::unique_lock lock(state_->mu);
  level_.store(level, std::memory_order_relaxed);
}

void Logger::Flush() {
  state_->emitRepeats(false);
  if (state_->asyncWrite) {
    state_->flushAll();
  }
}

std::pair<uint64_t, uint64_t> Logger::Stats() const {
  const State& s = *state_;
  return {s.written.load(std::memory_order_relaxed), s.ring ? s.ring->Dropped() : 0};
}

Status Logger::Close() {
  State& s = *state_;
  std::lock_guard closeLock(s.closeMu);
  if (s.closed) {
    return Ok();
  }
  s.closed = true;
  s.emitRepeats(true);
  if (s.writer.joinable()) {
    // The writer thread writes everything pending before it ends.
    s.writer.request_stop();
    s.writer.join();
  }
  std::unique_lock lock(s.mu);
  return s.closeFile();
}

}  // namespace lumo::log
