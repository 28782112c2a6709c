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

namespace lumo {
namespace {

namespace fs = std::filesystem;

// A temporary directory holding an executable "probe" script and a plain file; the working
// directory and PATH are restored when it ends.
class CommandDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumo_run_command_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    probe_ = (dir_ / "lumo-probe").string();
    std::ofstream(probe_) << "#!/bin/sh\necho ran from $0\n";
    fs::permissions(probe_, fs::perms::owner_all);
    plain_ = (dir_ / "plain").string();
    std::ofstream(plain_) << "not a program\n";
    fs::permissions(plain_, fs::perms::owner_read | fs::perms::owner_write);
    cwd_ = fs::current_path();
    if (const char* p = std::getenv("PATH")) {
      path_ = p;
    }
  }
  void TearDown() override {
    fs::current_path(cwd_);
    if (path_) {
      setenv("PATH", path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string probe_;
  std::string plain_;
  fs::path cwd_;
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
  const std::string onPath = "/nonexistent:" + dir;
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
    SCOPED_TRACE(c.name + " on " + (c.path != nullptr ? "\"" + std::string(c.path) + "\"" : "null"));
    EXPECT_EQ(LookPath(c.name, c.path), c.want);
  }
}

TEST_F(CommandDir, NeverRunsAProgramFromTheWorkingDirectory) {
  fs::current_path(dir_);
  for (const char* path :
       {"/usr/bin:/bin:", ":/usr/bin:/bin", "/usr/bin::/bin", ".:/usr/bin", "/usr/bin:./"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    auto r = RunCommand({"lumo-probe"});
    ASSERT_FALSE(r.has_value()) << r->out;
    EXPECT_EQ(r.error().message(), "exec: \"lumo-probe\": executable file not found in $PATH");
  }
  setenv("PATH", ("/usr/bin:/bin:" + dir_.string()).c_str(), 1);
  auto found = RunCommand({"lumo-probe"});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->out, "ran from " + probe_ + "\n");
}

}  // namespace
}  // namespace lumo
