#include "internal/utils/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stop_token>
#include <thread>

namespace lumo::log {

namespace {

constexpr int64_t kDefaultRingSize = 1000;
constexpr std::chrono::nanoseconds kDefaultFlushInterval = std::chrono::milliseconds(100);
constexpr int64_t kDefaultFlushBatchSize = 100;
constexpr int64_t kDefaultMaxFileSizeMB = 10;
constexpr int64_t kDefaultMaxFileBackups = 3;
constexpr int64_t kBytesPerMB = 1048576;
// A slot keeps the capacity of its last line so that filling it again does not allocate; a
// slot that once held a line longer than this gives the memory back after it was written.
constexpr size_t kMaxKeptSlotCapacity = 4096;
// Likewise for the buffer each writing thread forms its lines in.
constexpr size_t kMaxKeptLineCapacity = 65536;

int validLevel(int level) {
  return level < LevelDebug || level > LevelOff ? LevelInfo : level;
}

// Writes whole lines to one descriptor. Each line goes out with one write(2) (short writes are
// continued); the mutex keeps lines of different threads from interleaving. Write errors are
// dropped: there is nowhere to report them.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// "agent.log" -> {"agent", ".log"}; the extension starts at the last dot after the last slash.
std::pair<std::string, std::string> splitExtension(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {path, ""};
  }
  return {path.substr(0, dot), path.substr(dot)};
}

std::string backupName(const std::string& path, int64_t number) {
  auto [stem, ext] = splitExtension(path);
  return fmt::format("{}.{}{}", stem, number, ext);
}

// The highest backup number present, so that the cycle continues after a restart.
int64_t detectCurrentBackup(const std::string& path, int64_t maxBackups) {
  if (path.empty() || maxBackups <= 0) {
    return 0;
  }
  int64_t current = 0;
  for (int64_t j = 1; j <= maxBackups; ++j) {
    struct stat st {};
    if (::stat(backupName(path, j).c_str(), &st) == 0) {
      current = j;
    }
  }
  return current;
}

int64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// One ring entry.
//
// Guarding: `busy` is a try-lock held only while a caller copies a line in or the writer copies
// it out (never during output). A caller that finds it taken gives its line up as dropped
// rather than wait. That happens only when the ring has overflowed: the writer locks a slot
// only after its line has finished, so the caller it can meet there is a whole ring newer, and
// so is a second caller.
//
// `finished` is one more than the highest line number whose caller is done with this slot,
// having stored its line or given it up. The writer treats line r as still being filled while
// finished <= r. A caller stores its line only when no newer line has finished with the slot,
// so a line is never stored behind the writer's back once it has passed that line's number.
struct alignas(64) Slot {
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> finished{0};
  bool pending = false;  // message holds a line not yet written
  std::string message;

  bool tryLock() { return !busy.exchange(true, std::memory_order_acquire); }
  void unlock() { busy.store(false, std::memory_order_release); }
  void finish(uint64_t line) {
    uint64_t want = line + 1;
    uint64_t cur = finished.load(std::memory_order_relaxed);
    while (cur < want && !finished.compare_exchange_weak(cur, want, std::memory_order_release)) {
    }
  }
};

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
  enum class Take { Line, Empty, Busy };

  // Output side. Writing a line holds mu shared; rotation, reconfiguration, level change and
  // close hold it exclusive.
  mutable std::shared_mutex mu;
  std::unique_ptr<LineWriter> stdoutLog;
  std::unique_ptr<LineWriter> fileLog;
  int fd = -1;
  std::string filePath;
  int64_t maxFileSize = 0;  // bytes, 0: no rotation
  int64_t maxFileBackups = kDefaultMaxFileBackups;
  int64_t currentBackup = 0;

  // The ring; its size never changes.
  std::unique_ptr<Slot[]> ring;
  uint64_t ringSize = 0;
  bool asyncWrite = true;
  std::chrono::nanoseconds flushInterval = kDefaultFlushInterval;
  std::atomic<int64_t> flushBatchSize{kDefaultFlushBatchSize};

  alignas(64) std::atomic<uint64_t> writeIndex{0};  // lines ever placed
  alignas(64) std::atomic<uint64_t> readIndex{0};   // slots the writer has passed; moved under drainMu
  alignas(64) std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> written{0};

  // Serialises the writer thread and Flush() callers; log calls never take it.
  std::mutex drainMu;
  std::string taken;  // the line copied out of its slot, under drainMu

  std::mutex closeMu;
  bool closed = false;

  std::mutex tickMu;
  std::condition_variable_any tickCv;
  std::jthread writer;  // last member: stopped and joined before the rest goes away

  Status openFile(const std::string& path) {
    int newFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (newFd < 0) {
      lumo::Error cause = SysError("open", path, errno);
      return std::unexpected(Wrapf(cause, "open log file failed: {}", cause));
    }
    fd = newFd;
    fileLog = std::make_unique<LineWriter>(fd);
    return Ok();
  }

  Status closeFile() {
    fileLog.reset();
    if (fd < 0) {
      return Ok();
    }
    int rc = ::close(fd);
    int err = errno;
    fd = -1;
    if (rc != 0) {
      return std::unexpected(SysError("close", filePath, err));
    }
    return Ok();
  }

  // Under mu exclusive.
  void rotateFile() {
    if (fd < 0) {
      return;
    }
    (void)closeFile();
    currentBackup = currentBackup % maxFileBackups + 1;
    std::string backup = backupName(filePath, currentBackup);
    ::unlink(backup.c_str());
    ::rename(filePath.c_str(), backup.c_str());
    int newFd = ::open(filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (newFd < 0) {
      return;  // file output stays off until UpdateConfig opens the file again
    }
    fd = newFd;
    fileLog = std::make_unique<LineWriter>(fd);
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
      if (stdoutLog) {
        stdoutLog->Write(line);
      }
      if (fileLog) {
        fileLog->Write(line);
        rotate = maxFileSize > 0 && fileSize(fd) >= maxFileSize;
      }
    }
    if (rotate) {
      std::unique_lock lock(mu);
      // Another thread may have rotated in between.
      if (fd >= 0 && maxFileSize > 0 && fileSize(fd) >= maxFileSize) {
        rotateFile();
      }
    }
    if (line.capacity() > kMaxKeptLineCapacity) {
      std::string().swap(line);
    }
  }

  // Caller side of the ring (asynchronous mode). Never waits: one atomic increment, one try-lock.
  void place(std::string_view body) {
    uint64_t line = writeIndex.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = ring[line % ringSize];
    if (!slot.tryLock()) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      slot.finish(line);
      return;
    }
    if (slot.finished.load(std::memory_order_relaxed) > line) {
      // A line a whole ring newer is already done with this slot: ours is the oldest, give it up.
      dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (slot.pending) {
        dropped.fetch_add(1, std::memory_order_relaxed);  // an unwritten line is overwritten
      }
      try {
        slot.message.assign(body);
        slot.pending = true;
      } catch (const std::bad_alloc&) {
        slot.pending = false;
        dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    slot.finish(line);
    slot.unlock();
  }

  // Writer side: copies the line of slot number `line` into `taken`. Busy means the line is
  // still being filled (or the slot is locked by a caller that lapped the ring).
  Take take(uint64_t line) {
    Slot& slot = ring[line % ringSize];
    // Look before locking: a writer holding the lock of a slot whose caller has not reached it
    // yet would make that caller give up its line.
    if (slot.finished.load(std::memory_order_acquire) <= line) {
      return Take::Busy;
    }
    if (!slot.tryLock()) {
      return Take::Busy;
    }
    if (!slot.pending) {
      slot.unlock();
      return Take::Empty;
    }
    // After an overflow the slot may hold a newer line than `line`; it is written now and
    // skipped when the writer reaches its own number, so no line is written twice.
    taken.assign(slot.message);
    slot.pending = false;
    if (slot.message.capacity() > kMaxKeptSlotCapacity) {
      std::string().swap(slot.message);
    }
    slot.unlock();
    return Take::Line;
  }

  // Under drainMu. Passes at most n slots, up to `until`. With wait, a line still being filled
  // is waited for (its caller finishes within a few instructions); without, the batch ends there.
  void drain(uint64_t n, uint64_t until, bool wait) {
    uint64_t done = 0;
    while (done < n) {
      uint64_t r = readIndex.load(std::memory_order_relaxed);
      if (r >= until) {
        return;
      }
      Take t = take(r);
      if (t == Take::Busy) {
        if (!wait) {
          return;
        }
        std::this_thread::yield();
        continue;
      }
      if (t == Take::Line) {
        writeLine(taken);
        written.fetch_add(1, std::memory_order_relaxed);
      }
      readIndex.store(r + 1, std::memory_order_relaxed);
      ++done;
    }
  }

  void writeBatch() {
    std::lock_guard lock(drainMu);
    uint64_t until = writeIndex.load(std::memory_order_acquire);
    uint64_t pending = until - readIndex.load(std::memory_order_relaxed);
    auto batch = static_cast<uint64_t>(flushBatchSize.load(std::memory_order_relaxed));
    drain(std::min(pending, batch), until, false);
  }

  // Everything placed before the call.
  void flushAll() {
    std::lock_guard lock(drainMu);
    uint64_t until = writeIndex.load(std::memory_order_acquire);
    drain(UINT64_MAX, until, true);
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
    try {
      state->ring = std::make_unique<Slot[]>(static_cast<size_t>(ringSize));
    } catch (const std::bad_alloc&) {
      return std::unexpected(Errorf("allocate log ring of {} entries failed", ringSize));
    }
  }
  state->ringSize = static_cast<uint64_t>(ringSize);

  if (config.EnableStdout) {
    state->stdoutLog = std::make_unique<LineWriter>(STDOUT_FILENO);
  }
  if (config.EnableFile) {
    if (config.FilePath.empty()) {
      return std::unexpected(lumo::Error("file path is empty"));
    }
    state->filePath = config.FilePath;
    state->currentBackup = detectCurrentBackup(state->filePath, state->maxFileBackups);
    if (auto st = state->openFile(state->filePath); !st) {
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

Logger::Logger(std::unique_ptr<State> state) : state_(std::move(state)) {}

Logger::~Logger() {
  (void)Close();
}

void Logger::writeToRing(std::string_view body) {
  State& s = *state_;
  if (!s.asyncWrite) {
    // Synchronous mode: the line is written before the call returns, so it never waits in
    // the ring and can never be overwritten there.
    s.writeLine(body);
    s.written.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s.place(body);
}

void Logger::writeBatch() {
  if (state_->asyncWrite) {
    state_->writeBatch();
  }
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
    s.stdoutLog.reset();
  } else if (!s.stdoutLog) {
    s.stdoutLog = std::make_unique<LineWriter>(STDOUT_FILENO);
  }

  if (!config.EnableFile) {
    (void)s.closeFile();
    s.filePath.clear();
  } else if (config.FilePath == s.filePath && s.fd >= 0) {
    // Same file, already open.
  } else {
    (void)s.closeFile();
    if (!config.FilePath.empty()) {
      s.filePath = config.FilePath;
      s.currentBackup = detectCurrentBackup(s.filePath, s.maxFileBackups);
      (void)s.openFile(s.filePath);  // on failure the file output stays off until the next update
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
  if (state_->asyncWrite) {
    state_->flushAll();
  }
}

std::pair<uint64_t, uint64_t> Logger::Stats() const {
  return {state_->written.load(std::memory_order_relaxed), state_->dropped.load(std::memory_order_relaxed)};
}

Status Logger::Close() {
  State& s = *state_;
  std::lock_guard closeLock(s.closeMu);
  if (s.closed) {
    return Ok();
  }
  s.closed = true;
  if (s.writer.joinable()) {
    // The writer thread writes everything pending before it ends.
    s.writer.request_stop();
    s.writer.join();
  }
  std::unique_lock lock(s.mu);
  return s.closeFile();
}

}  // namespace lumo::log
