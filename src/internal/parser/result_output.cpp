#include "internal/parser/result_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/stats/delta_stats.h"
#include "internal/utils/format.h"
#include "internal/utils/safe_open.h"

namespace lumo::parser {
namespace {

// Interval slots in byte order of their names, the order of result lines and pushed metrics.
const std::array<size_t, models::IntervalCount>& slotsByName() {
  static const auto slots = [] {
    std::array<size_t, models::IntervalCount> s{};
    for (size_t i = 0; i < s.size(); i++) {
      s[i] = i;
    }
    std::sort(s.begin(), s.end(), [](size_t a, size_t b) {
      return models::IntervalTable[a].Name < models::IntervalTable[b].Name;
    });
    return s;
  }();
  return slots;
}

void addNum(pb::MetricGroup& group, std::string name, double value) {
  pb::Metric* m = group.add_metrics();
  m->set_name(std::move(name));
  m->set_num_value(value);
}

void addRoundTime(pb::MetricGroup& group, const char* name, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  pb::Metric* m = group.add_metrics();
  m->set_name(name);
  m->set_num_value(static_cast<double>(floor<seconds>(t.time_since_epoch()).count()));
  m->set_ts_ns(static_cast<uint64_t>(duration_cast<nanoseconds>(t.time_since_epoch()).count()));
}

std::string statePath(const std::string& path) {
  return path + std::string(models::ResultStateSuffix);
}

// Writes all of text at the descriptor's position; 0 or the errno of the failure (ENOSPC for a
// write that took nothing without saying why).
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : ENOSPC;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Overwrites the side file's one record in place.
int putState(int fd, const models::ResultFileState& state) {
  const std::string text = models::FormatResultFileState(state);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : ENOSPC;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::optional<models::ResultFileState> readState(int fd) {
  std::string text(models::ResultStateSize, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n <= 0) {
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(n));
  return models::ParseResultFileState(text);
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The side file of path, open for reading and writing; made with its full size when missing
// or short. -1 after logging why not (when there is a logger).
int openState(const std::string& path, log::Logger* logger) {
  const std::string state = statePath(path);
  auto opened = utils::OpenNoFollow(state, O_RDWR | O_CREAT, 0644);
  if (!opened) {
    if (logger != nullptr) {
      logger->Errorf("open file {} failed: {}", state, opened.error());
    }
    return -1;
  }
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(models::ResultStateSize)) {
    // A new side file, or one cut short: its bytes are allocated now, while the round's are not.
    models::ResultFileState empty{.State = std::string(models::ResultStateWritten)};
    if (auto old = readState(fd)) {
      empty = *old;
    }
    if (int err = putState(fd, empty); err != 0) {
      if (logger != nullptr) {
        logger->Errorf("write file {} failed: {}", state, SysError("write", state, err));
      }
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Truncates the file a side file names back to its size before the round it records as being
// appended. The side file descriptor stays the caller's.
void recover(const std::string& path, int stateFd, log::Logger& logger) {
  auto state = readState(stateFd);
  if (!state || state->State != models::ResultStateAppending) {
    return;
  }
  models::ResultFileState failed = *state;
  failed.State = std::string(models::ResultStateFailed);
  failed.Error = "the agent stopped while it appended the round";
  auto opened = utils::OpenNoFollow(path, O_WRONLY);
  struct stat st {};
  if (opened && ::fstat(*opened, &st) == 0 && static_cast<uint64_t>(st.st_dev) == state->Dev &&
      static_cast<uint64_t>(st.st_ino) == state->Ino && st.st_size > state->Size) {
    if (::ftruncate(*opened, state->Size) != 0) {
      const int err = errno;
      logger.Errorf("take back the cut-off round of {} failed: {}", path, SysError("truncate", path, err));
      ::close(*opened);
      return;  // still "appending": tried again with the next round
    }
    logger.Errorf(
        "result file {}: the round begun at {} was cut off when the agent stopped; {} bytes taken back", path,
        FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(state->Time))),
        static_cast<int64_t>(st.st_size) - state->Size);
  }
  if (opened) {
    ::close(*opened);
  }
  (void)putState(stateFd, failed);
}

}  // namespace

void PrepareResultFile(const std::string& path, log::Logger& logger) {
  struct stat st {};
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return;  // made with the first round
  }
  // Failures stay quiet here: the first round's Begin meets them again and logs them.
  log::Logger* quiet = nullptr;
  const int fd = openState(path, quiet);
  if (fd < 0) {
    return;
  }
  recover(path, fd, logger);
  ::close(fd);
}

std::unique_ptr<RoundAppend> RoundAppend::Begin(const std::string& path, int64_t limit,
                                                std::chrono::system_clock::time_point now,
                                                log::Logger& logger) {
  const int stateFd = openState(path, &logger);
  if (stateFd < 0) {
    return nullptr;
  }
  recover(path, stateFd, logger);
  // A round that cannot begin is logged and recorded as not written, like one that fails later.
  auto refuse = [&](const std::string& message) -> std::unique_ptr<RoundAppend> {
    logger.Errorf("{}", message);
    models::ResultFileState failed{.State = std::string(models::ResultStateFailed),
                                   .Time = unixSeconds(now),
                                   .Error = message};
    if (auto old = readState(stateFd)) {
      failed.Size = old->Size;
      failed.Dev = old->Dev;
      failed.Ino = old->Ino;
    }
    (void)putState(stateFd, failed);
    ::close(stateFd);
    return nullptr;
  };
  struct stat st {};
  if (limit > 0 && ::stat(path.c_str(), &st) == 0 && st.st_size >= limit) {
    const std::string old = path + ".old";
    ::unlink(old.c_str());
    if (::rename(path.c_str(), old.c_str()) != 0) {
      const int err = errno;
      return refuse(
          fmt::format("rotate result file failed: {}", Errorf("rename {} {}: {}", path, old, ErrnoText(err))));
    }
    logger.Infof("result file rotated: {} -> {} (size: {} bytes, limit: {} bytes)", path, old,
                 static_cast<int64_t>(st.st_size), limit);
  }
  // A link planted at the path is refused, not followed into its target.
  auto opened = utils::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!opened) {
    return refuse(fmt::format("open file {} failed: {}", path, opened.error()));
  }
  const int fd = *opened;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return refuse(fmt::format("open file {} failed: {}", path, SysError("stat", path, err)));
  }
  models::ResultFileState state{.State = std::string(models::ResultStateAppending),
                                .Time = unixSeconds(now),
                                .Size = static_cast<int64_t>(st.st_size),
                                .Dev = static_cast<uint64_t>(st.st_dev),
                                .Ino = static_cast<uint64_t>(st.st_ino)};
  std::unique_ptr<RoundAppend> round(new RoundAppend(path, fd, stateFd, std::move(state), logger));
  if (!round->record(round->state_)) {
    round->open_ = false;  // nothing written yet: nothing to take back
    return nullptr;
  }
  return round;
}

RoundAppend::RoundAppend(std::string path, int fd, int stateFd, models::ResultFileState state,
                         log::Logger& logger)
    : path_(std::move(path)), fd_(fd), stateFd_(stateFd), state_(std::move(state)), logger_(logger) {}

RoundAppend::~RoundAppend() {
  if (open_) {
    fail(ECANCELED);
  }
  ::close(fd_);
  ::close(stateFd_);
}

bool RoundAppend::record(const models::ResultFileState& state) {
  if (int err = putState(stateFd_, state); err != 0) {
    const std::string side = statePath(path_);
    logger_.Errorf("write file {} failed: {}", side, SysError("write", side, err));
    return false;
  }
  return true;
}

bool RoundAppend::Write(std::string_view blocks) {
  if (!open_) {
    return false;
  }
  if (int err = writeAll(fd_, blocks); err != 0) {
    fail(err);
    return false;
  }
  return true;
}

bool RoundAppend::Commit() {
  if (!open_) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail(errno);
    return false;
  }
  open_ = false;
  models::ResultFileState written = state_;
  written.State = std::string(models::ResultStateWritten);
  written.Size = static_cast<int64_t>(st.st_size);
  // Should this fail, the side file still says "appending" and the next round takes this one
  // back: the file still holds whole rounds only.
  return record(written);
}

void RoundAppend::fail(int err) {
  open_ = false;
  const Error cause = SysError("write", path_, err);
  if (::ftruncate(fd_, state_.Size) != 0) {
    const int terr = errno;
    // The side file still says "appending": the next round tries again.
    logger_.Errorf("write file {} failed: {}; taking the round back failed: {}", path_, cause,
                   SysError("truncate", path_, terr));
    return;
  }
  logger_.Errorf("write file {} failed: {}; the round is not in the file", path_, cause);
  models::ResultFileState failed = state_;
  failed.State = std::string(models::ResultStateFailed);
  failed.Error = fmt::format("write file {} failed: {}", path_, cause);
  (void)record(failed);
}

std::string ResultBlockText(const RoundKeyResult& key) {
  std::string out;
  if (!key.SourceIP.empty()) {
    fmt::format_to(std::back_inserter(out), "\n[source_ip={}] tuple_cnt={}\n", key.SourceIP, key.TupleCnt);
  } else {
    fmt::format_to(std::back_inserter(out), "\ntuple_cnt={}\n", key.TupleCnt);
  }
  fmt::format_to(std::back_inserter(out), "log_cnt={}\n", key.LogCnt);
  for (size_t slot : slotsByName()) {
    if (const auto& r = key.Intervals[slot]) {
      const models::IntervalInfo& interval = models::IntervalTable[slot];
      out += r->Metrics.StringWithSourceIP(interval.Display, interval.Name, key.SourceIP);
      out += '\n';
    }
  }
  return out;
}

pb::MetricGroup AgentMetricGroup(const RoundKeyResult& key,
                                 std::optional<std::chrono::system_clock::time_point> roundStart,
                                 std::optional<std::chrono::system_clock::time_point> roundEnd) {
  pb::MetricGroup group;
  group.set_name("agent");
  for (size_t slot : slotsByName()) {
    const auto& r = key.Intervals[slot];
    if (!r) {
      continue;
    }
    const std::string prefix = "klat_" + std::string(models::IntervalTable[slot].MetricPart);
    addNum(group, prefix + "_avg", static_cast<double>(r->Metrics.Avg));
    addNum(group, prefix + "_max", static_cast<double>(r->Metrics.Max));
    addNum(group, prefix + "_exceed_thresh_cnt", static_cast<double>(r->Metrics.ExceedCount));
  }
  if (roundStart) {
    addRoundTime(group, "klat_round_start", *roundStart);
  }
  if (roundEnd) {
    addRoundTime(group, "klat_round_end", *roundEnd);
  }
  addNum(group, "klat_log_count", static_cast<double>(key.LogCnt));
  return group;
}

}  // namespace lumo::parser
