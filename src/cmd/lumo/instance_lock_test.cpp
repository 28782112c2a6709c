/*
 * Checks that a directory is refused to a second holder, that the lock ends with its holder, and
 * which directories a configuration yields. The fixture makes a fresh temporary tree with watch,
 * out and ring, and turns names into targets whose setting is the name plus "_setting", so the
 * expected messages can be built from the name. Conflicts are made both inside one process and
 * against a forked child that is then killed. The configuration test takes no locks and only
 * compares the resulting list.
 */
#include "cmd/lumo/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lumo::agent {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumo_instance_lock_test.XXXXXX").string();
    // mkdtemp replaces the X's in tmpl, so the name is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "watch");
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "ring");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<InstanceLock::Target> Targets(const std::vector<std::string>& names) const {
    std::vector<InstanceLock::Target> t;
    for (const auto& n : names) {
      t.push_back({(dir_ / n).string(), n + "_setting"});
    }
    return t;
  }

  fs::path dir_;
};

// A second holder is refused on any directory the first holds, and told the first one's pid;
// directories that do not exist are passed over; a refused attempt holds nothing.
TEST_F(InstanceLockTest, SecondHolderOfAnyDirectoryIsRefused) {
  // "missing" is never created and "out" comes twice; neither may make the call fail.
  auto first = InstanceLock::Acquire(Targets({"watch", "out", "missing", "out"}));
  ASSERT_TRUE(first.has_value()) << first.error();
  struct Case {
    std::vector<std::string> dirs;
    std::string want;  // "" when the lock is taken
  } cases[] = {
      {{"ring", "out"}, "out"},
      {{"watch"}, "watch"},
      {{"ring"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // flock conflicts are between separate opens, even in one process, so the second attempt is
    // refused and the reported pid is our own. In the first case "ring" is locked before "out" is
    // refused; the last case shows that it was given back.
    auto second = InstanceLock::Acquire(Targets(c.dirs));
    if (c.want.empty()) {
      EXPECT_TRUE(second.has_value()) << second.error();
      continue;
    }
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "another agent (pid " + std::to_string(getpid()) +
                                            ") is running: it holds " + (dir_ / c.want).string() + " (" +
                                            c.want + "_setting)");
  }
  // "ring" was free again after the refusal above, and after the case that took it.
  EXPECT_TRUE(InstanceLock::Acquire(Targets({"ring"})).has_value());
  // Resets the unique_ptr inside the result, which destroys the lock while first itself stays in
  // scope.
  first->reset();
  EXPECT_TRUE(InstanceLock::Acquire(Targets({"watch", "out"})).has_value()) << "released with its holder";
}

// The lock does not outlive its process, however the process ends.
TEST_F(InstanceLockTest, KilledHolderLeavesNothingBehind) {
  // The child reports through this pipe once it has tried to lock, so the parent cannot get to the
  // directory first.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = InstanceLock::Acquire(Targets({"out"}));
    char c = held.has_value() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // Keeps the child alive, and the lock with it, until the signal arrives.
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that dies without reporting gives end of file here
  // instead of a read that blocks.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto refused = InstanceLock::Acquire(Targets({"out"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("(pid " + std::to_string(child) + ")"), std::string::npos)
      << refused.error();
  kill(child, SIGKILL);
  // Waits until the child has really ended; kill only sends the signal, and the lock could still
  // be held right after it.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(InstanceLock::Acquire(Targets({"out"})).has_value());
}

TEST(InstanceLockTargets, DirectoriesOfTheConfiguration) {
  config::Config conf;
  // "/" exists on every host, so it is kept and not replaced by the default watch directory. The
  // other two paths are not checked for existence.
  conf.Collector = config::Collector{.WatchDir = "/"};
  conf.Parser = config::Parser{.OutputDir = "/data/out"};
  conf.DelayExport = config::DelayExport{.OutputDir = "/data/ring"};
  auto dirs = [](const std::vector<InstanceLock::Target>& t) {
    std::vector<std::string> out;
    for (const auto& x : t) {
      out.push_back(x.dir + " " + x.what);
    }
    return out;
  };
  EXPECT_EQ(dirs(InstanceLockTargets(conf)),
            (std::vector<std::string>{"/ collector.watch_dir", "/data/out parser.output_dir",
                                      "/data/ring delay_export.output_dir"}));
  // Each change removes or replaces one entry: ebpf drops the watch directory, an empty output
  // falls back to the default, and disabled delay export drops the ring although its path is still
  // set.
  conf.Collector->Source = "ebpf";
  conf.Parser->OutputDir = "";
  conf.DelayExport->Enabled = false;
  EXPECT_EQ(dirs(InstanceLockTargets(conf)),
            (std::vector<std::string>{"/opt/lumo_agent/ parser.output_dir"}));
}

}  // namespace
}  // namespace lumo::agent
