/*
 * Builds links and directories of known modes under a temporary directory and compares the exact
 * messages with what the two functions return. The expected reasons begin with the directory that
 * is at fault, which may be a parent of the one asked about.
 */
#include "internal/utils/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.h"

namespace lumo::utils {
namespace {

namespace fs = std::filesystem;

class SafeOpenTest : public ::testing::Test {
 protected:
  // The walk upwards passes through this directory, so its mode is fixed to keep it from being the
  // reason in a case.
  void SetUp() override { ASSERT_EQ(chmod(dir_.c_str(), 0755), 0); }

  std::string MakeDir(const std::string& rel, mode_t mode) {
    fs::path p = dir_ / rel;
    fs::create_directories(p);
    // The mode is set separately because creation is subject to the umask: with 022, a directory
    // meant to be 0777 would come out as 0755.
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p.string();
  }

  TempDir tmp_{"lumo_safe_open_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(SafeOpenTest, LinkIsRefusedByName) {
  std::ofstream(dir_ / "target") << "keep";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  std::string link = (dir_ / "link").string();
  // Reading, appending and truncating are each tried; had the last one followed the link, the
  // target would be empty and the "keep" check below would fail.
  for (int flags : {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT | O_TRUNC}) {
    SCOPED_TRACE(flags);
    auto fd = OpenNoFollow(link, flags, 0644);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().message(), "open " + link + ": is a symbolic link, refusing to follow it");
  }
  std::ifstream in(dir_ / "target");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

  // The same file opens by its own name, so the refusals above are due to the link.
  auto fd = OpenNoFollow((dir_ / "target").string(), O_RDONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  EXPECT_NE(fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  close(*fd);
  auto missing = OpenNoFollow((dir_ / "missing").string(), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "missing").string() + ": no such file or directory");
}

// Run as root or as the owner of the temporary directory: every directory made here is ours.
TEST_F(SafeOpenTest, DirectoriesOthersCanChange) {
  struct Case {
    const char* name;
    std::string dir;
    std::string reasonStart;  // empty: nobody else can change it
  };
  // The directories are all made before the first check. "open/not/yet" and "sticky/new" are not
  // created, so the walk starts judging at "open" and "sticky"; "sticky/mine" passes because its
  // parent's sticky bit counts once a nearer directory exists.
  const Case cases[] = {
      {"private", MakeDir("private", 0755), ""},
      {"writable by others", MakeDir("open", 0777), "/open is writable by others (mode 0777)"},
      {"sticky but the output directory itself", MakeDir("sticky", 01777),
       "/sticky is writable by others (mode 1777)"},
      {"private below a sticky parent", MakeDir("sticky/mine", 0755), ""},
      {"private below an open parent", MakeDir("open/mine", 0755), "/open is writable by others (mode 0777)"},
      {"missing below an open parent", (dir_ / "open" / "not" / "yet").string(),
       "/open is writable by others (mode 0777)"},
      {"missing below a sticky parent", (dir_ / "sticky" / "new").string(), "/sticky is writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why = OthersCanChangeDir(c.dir);
    if (c.reasonStart.empty()) {
      EXPECT_EQ(why, "");
    } else {
      // rfind limited to position 0 tests for a prefix, so a case may leave out the mode at the
      // end.
      EXPECT_EQ(why.rfind(dir_.string() + c.reasonStart, 0), 0u) << why;
    }
  }
}

}  // namespace
}  // namespace lumo::utils
