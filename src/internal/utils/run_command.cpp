/*
 * Spawns a child whose output goes into a pipe, gathers that output until end of file or the
 * timeout, then reaps the child and turns its wait status into a number. A bare program name is
 * resolved first, so a missing program is reported before a pipe or process exists. The parent
 * must give up its own write end before it reads, and the wait comes after the read end is closed,
 * whether the loop ended normally or by a kill.
 */
#include "internal/utils/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/utils/format.h"

extern char** environ;

namespace lumo {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string LookPath(const std::string& name, const char* path) {
  if (name.find('/') != std::string::npos) {
    return isExecutableFile(name) ? name : std::string();
  }
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    // When no colon is left, substr takes the whole rest, so the last entry is still tried.
    // "/a::/b" yields "/a", "" and "/b".
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    dirs.remove_prefix(colon + 1);
  }
}

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) {
    return std::unexpected(Error("exec: no command"));
  }
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    const char* pathEnv = std::getenv("PATH");
    program = LookPath(argv[0], pathEnv != nullptr ? pathEnv : "/usr/bin:/bin");
    if (program.empty()) {
      return std::unexpected(
          Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(argv[0])), ENOENT));
    }
  }
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the started program; the copies made by
  // dup2 lack the flag and survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(SysError("pipe", "", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (opts.mergeStderr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A program that reads its input gets end of file at once instead of waiting on the agent's
  // input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The agent blocks its stop signals for sigwait and ignores SIGPIPE; a program inheriting
  // that would outlive a service stop or miss a closed pipe.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  // The argument array must end in a null pointer. The other entries point into argv's strings,
  // which outlive the spawn call.
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // A write end left open here would keep read from ever reporting end of file, even after the
  // child exits.
  close(fds[1]);
  // posix_spawn returns the error number instead of setting errno, hence rc is what gets reported.
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected(Error(fmt::format("fork/exec {}: {}", argv[0], ErrnoText(rc)), rc));
  }

  CommandOutput result;
  auto start = std::chrono::steady_clock::now();
  bool killed = false;
  char buf[4096];
  for (;;) {
    int waitMs = -1;
    if (opts.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*opts.timeout -
                                                                         (std::chrono::steady_clock::now() - start));
      // The remainder is worked out anew in each round, so output or an interrupted poll does not
      // restart the timeout. It is clamped because poll takes a negative value as no limit: 60 ms
      // into a 50 ms timeout gives -10, passed as 0.
      waitMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    struct pollfd p {fds[0], POLLIN, 0};
    int pr = poll(&p, 1, waitMs);
    if (pr < 0 && errno == EINTR) {
      continue;
    }
    if (pr == 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);

  int status = 0;
  // A killed child is waited for as well, so it does not stay behind as a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(SysError("wait", argv[0], errno));
    }
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL (9) gives 137.
    result.exitStatus = 128 + WTERMSIG(status);
  }
  if (killed) {
    return std::unexpected(Error(fmt::format("{}: signal: killed (timeout)", argv[0])));
  }
  return result;
}

}  // namespace lumo
