/*
 * Runs real programs to check lookup, captured output, exit status, signal state and the timeout,
 * so sh, cat, echo and sleep must be on PATH. The lookup tests use a probe script that prints the
 * path it was started by, which shows which directory supplied it. Several tests alter
 * process-wide state (working directory, PATH, signal mask and actions) and put it back, because
 * later tests in the same process and the programs they start would inherit it.
 */
#include "internal/utils/run_command.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// A temporary directory holding an executable "probe" script and a plain file; the working
// directory and PATH are restored when it ends.
class CommandDir : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = (dir_ / "lumo-probe").string();
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when a test runs it; Linux refuses to execute a file that is open
    // for writing.
    std::ofstream(probe_) << "#!/bin/sh\necho ran from $0\n";
    fs::permissions(probe_, fs::perms::owner_all);
    plain_ = (dir_ / "plain").string();
    std::ofstream(plain_) << "not a program\n";
    fs::permissions(plain_, fs::perms::owner_read | fs::perms::owner_write);
    cwd_ = fs::current_path();
    if (const char* p = std::getenv("PATH")) {
      // The text is copied because a later setenv may invalidate the pointer from getenv.
      path_ = p;
    }
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the process has left the temporary
    // directory by the time tmp_ goes away.
    fs::current_path(cwd_);
    if (path_) {
      setenv("PATH", path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

  TempDir tmp_{"lumo_run_command_test"};
  // Must stay declared after tmp_, since members are initialised in declaration order.
  const fs::path dir_ = tmp_.path();
  std::string probe_;
  std::string plain_;
  fs::path cwd_;
  // No value means PATH was unset, which differs from set but empty: TearDown then removes the
  // variable.
  std::optional<std::string> path_;
};

TEST_F(CommandDir, LookPathFindsExecutablesOnAbsoluteEntriesOnly) {
  const std::string dir = dir_.string();
  fs::current_path(dir_);
  struct Case {
    std::string name;
    const char* path;
    std::string want;
  };
  // The cases hold plain pointers, so these strings need names that outlive the array.
  const std::string onPath = "/nonexistent:" + dir;
  // Goes up and back into the same directory, so it does reach the probe; it shows that a slash
  // inside an entry does not make it absolute.
  const std::string relative = "../" + dir_.filename().string();
  const std::string parent = dir_.parent_path().string();
  const Case cases[] = {
      {"lumo-probe", onPath.c_str(), probe_},
      {"lumo-probe", "/nonexistent", ""},
      {"lumo-probe", nullptr, ""},
      {probe_, "", probe_},
      {"plain", dir.c_str(), ""},  // not executable
      {plain_, "", ""},
      {dir_.filename().string(), parent.c_str(), ""},  // a directory
      // Empty and relative entries name the working directory, which holds the probe.
      {"lumo-probe", "", ""},
      {"lumo-probe", ":", ""},
      {"lumo-probe", ".", ""},
      {"lumo-probe", "/nonexistent::/also-not", ""},
      {"lumo-probe", "./", ""},
      {"lumo-probe", relative.c_str(), ""},
  };
  for (const auto& c : cases) {
    // The null case is spelled out because a std::string must not be built from a null pointer.
    SCOPED_TRACE(c.name + " on " + (c.path != nullptr ? "\"" + std::string(c.path) + "\"" : "null"));
    EXPECT_EQ(LookPath(c.name, c.path), c.want);
  }
}

TEST_F(CommandDir, NeverRunsAProgramFromTheWorkingDirectory) {
  fs::current_path(dir_);
  // An empty entry at the end, the start and the middle of the list, then "." and "./".
  for (const char* path :
       {"/usr/bin:/bin:", ":/usr/bin:/bin", "/usr/bin::/bin", ".:/usr/bin", "/usr/bin:./"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    auto r = RunCommand({"lumo-probe"});
    ASSERT_FALSE(r.has_value()) << r->out;
    EXPECT_EQ(r.error().message(), "exec: \"lumo-probe\": executable file not found in $PATH");
  }
  // The counter-check: the same script runs once its directory is listed by absolute path, so the
  // failures above do not come from a broken probe.
  setenv("PATH", ("/usr/bin:/bin:" + dir_.string()).c_str(), 1);
  auto found = RunCommand({"lumo-probe"});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->out, "ran from " + probe_ + "\n");
}

// The blocked and ignored standard signals (1 to 31) of a program, as the program sees them.
// (The C library's own signals above 31 are none of ours.)
std::string ChildSignalLines() {
  // /proc/self is resolved by cat itself, so the file describes the started program and not the
  // test.
  auto r = RunCommand({"cat", "/proc/self/status"});
  if (!r) {
    return r.error().message();
  }
  std::istringstream in(r->out);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
      // Signal n is bit n - 1 of the hexadecimal mask, so an inherited block of SIGTERM (15) alone
      // would show as 16384 and an ignored SIGPIPE (13) as 4096.
      uint64_t bits = std::stoull(line.substr(7), nullptr, 16) & 0x7fffffffu;
      out += line.substr(0, 7) + " " + std::to_string(bits) + "\n";
    }
  }
  return out;
}

TEST(RunCommand, ProgramStartsWithDefaultSignalMaskAndActions) {
  // As in the agent: stop signals blocked for sigwait, SIGPIPE ignored.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigset_t oldMask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  // Collected while the altered state is in force; the comparison waits until that state is
  // restored.
  std::string lines = ChildSignalLines();

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  EXPECT_EQ(lines, "SigBlk: 0\nSigIgn: 0\n");
}

TEST(RunCommand, CapturesOutputAndStatusWithoutShell) {
  // A nonzero exit is still a result, not an error, and the text on standard error is dropped.
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->exitStatus, 3);

  // Both streams share one pipe, so the shell's writes arrive in the order it made them.
  auto merged = RunCommand({"sh", "-c", "echo out; echo err >&2"}, {.mergeStderr = true});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->out, "out\nerr\n");

  // Arguments reach the program as they are: no shell expands them.
  auto literal = RunCommand({"echo", "$HOME;", "`id`"});
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->out, "$HOME; `id`\n");
}

TEST(RunCommand, MissingProgramAndTimeout) {
  auto r = RunCommand({"lumo-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"lumo-no-such-program\": executable file not found in $PATH");

  // The error comes back once the child is killed and reaped, long before the ten seconds are
  // over.
  auto slow = RunCommand({"sleep", "10"}, {.timeout = std::chrono::milliseconds(50)});
  EXPECT_FALSE(slow.has_value());
}

}  // namespace
}  // namespace lumo
