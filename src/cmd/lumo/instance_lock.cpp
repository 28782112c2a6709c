/*
 * Keeps two agents off the same directories by holding an exclusive flock on each.
 * InstanceLockTargets derives the directories from the configuration, and Acquire locks them in
 * that order, giving up everything taken so far at the first failure. On a conflict the kernel's
 * lock table is searched for the holder's pid, to name it in the error. The open descriptors are
 * the lock: they pass into the InstanceLock, whose destructor closes them.
 */
#include "cmd/lumo/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "internal/collector/collector.h"
#include "internal/parser/round_sinks.h"
#include "internal/utils/format.h"
#include "internal/utils/parse.h"
#include "internal/utils/stream.h"

namespace lumo::agent {
namespace {

// The process holding a flock on the file dev:ino, from the kernel's lock table
// ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; device numbers in hex).
std::optional<int64_t> holderOf(const std::string& procLocks, dev_t dev, ino_t ino) {
  auto text = utils::ReadWholeFile(procLocks);
  if (!text) {
    return std::nullopt;
  }
  // Built in the table's own form so that it compares as text: major 8, minor 1, inode 1234 gives
  // "08:01:1234".
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(dev), minor(dev), ino);
  for (std::string_view line : Split(*text, '\n')) {
    // In the sample line above, field 1 is FLOCK, field 4 the pid 4242 and field 5 the file. A
    // waiter's "->" takes field 1, so the FLOCK test rejects it.
    auto f = Fields(line);
    // Waiters carry "->" after the number; they hold nothing.
    if (f.size() >= 6 && f[1] == "FLOCK" && f[5] == file) {
      if (auto pid = ParseInt(f[4])) {
        return *pid;
      }
    }
  }
  return std::nullopt;
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  // The error_code overload gives false for a missing or empty path instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::vector<Target>& targets,
                                                            const std::string& procLocks) {
  std::vector<int> fds;
  // Closing the descriptors gathered so far releases their locks, which makes the call all or
  // nothing.
  auto fail = [&fds](Error e) -> Result<std::unique_ptr<InstanceLock>> {
    for (int fd : fds) {
      ::close(fd);
    }
    return std::unexpected(std::move(e));
  };
  std::vector<std::pair<dev_t, ino_t>> held;
  for (const Target& t : targets) {
    // A flock belongs to the open file description, which a started program would inherit;
    // close-on-exec keeps such a program from holding the lock after the agent has ended.
    const int fd = ::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, since later calls may overwrite errno.
      const int err = errno;
      if (err == ENOENT) {
        continue;
      }
      return fail(Errorf("lock {} ({}): {}", t.dir, t.what, SysError("open", t.dir, err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(Errorf("lock {} ({}): {}", t.dir, t.what, SysError("stat", t.dir, err)));
    }
    // Compares device and inode, not names, so a symbolic link or another spelling of the same
    // directory is recognised.
    if (std::find(held.begin(), held.end(), std::make_pair(st.st_dev, st.st_ino)) != held.end()) {
      ::close(fd);  // a second flock of ours on the same directory would fail against the first
      continue;
    }
    // LOCK_NB makes a lock held elsewhere fail with EWOULDBLOCK instead of waiting for the other
    // agent to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err != EWOULDBLOCK) {
        return fail(Errorf("lock {} ({}): {}", t.dir, t.what, SysError("flock", t.dir, err)));
      }
      if (auto pid = holderOf(procLocks, st.st_dev, st.st_ino)) {
        return fail(Errorf("another agent (pid {}) is running: it holds {} ({})", *pid, t.dir, t.what));
      }
      return fail(Errorf("another agent is running: it holds {} ({})", t.dir, t.what));
    }
    fds.push_back(fd);
    held.emplace_back(st.st_dev, st.st_ino);
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fds)));
}

InstanceLock::~InstanceLock() {
  for (int fd : fds_) {
    ::close(fd);
  }
}

std::vector<InstanceLock::Target> InstanceLockTargets(const config::Config& config) {
  std::vector<InstanceLock::Target> targets;
  // Without a collector section the source counts as not ebpf, and the watch directory is locked.
  const bool ebpf = config.Collector && config.Collector->Source == "ebpf";
  if (!ebpf) {
    // The collector reads the default directory when the configured one is not a directory.
    std::string watch = config.Collector ? config.Collector->WatchDir : "";
    if (!isDirectory(watch)) {
      watch = std::string(collector::DefaultWatchDir);
    }
    targets.push_back({watch, "collector.watch_dir"});
  }
  std::string output = config.Parser ? config.Parser->OutputDir : "";
  if (output.empty()) {
    output = std::string(parser::DefaultOutputDir);
  }
  targets.push_back({output, "parser.output_dir"});
  // An empty directory is left out here: no default is put in its place, unlike for the parser's
  // output.
  if (config.DelayExport && config.DelayExport->IsEnabled() && !config.DelayExport->OutputDir.empty()) {
    targets.push_back({config.DelayExport->OutputDir, "delay_export.output_dir"});
  }
  return targets;
}

}  // namespace lumo::agent
