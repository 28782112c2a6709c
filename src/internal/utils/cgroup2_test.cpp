/*
 * Runs Cgroup2ScopeOf and Cgroup2ScopeWarning through a table that pairs root and non-root inodes
 * with host, private and unreadable namespace links.
 */
#include "internal/utils/cgroup2.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.h"

namespace lumo::utils {
namespace {

namespace fs = std::filesystem;

// The namespace link is a symbolic link whose target names the namespace; a test link with the
// same target text stands in for /proc/self/ns/cgroup.
TEST(Cgroup2Scope, RootAndNamespaceDecideWhatTheSendPathSees) {
  TempDir tmp("lumo_cgroup2_test");
  const fs::path& dir = tmp.path();
  // Both links dangle, which is enough because readlink returns the target text without following
  // it. 4026531835 is 0xEFFFFFFB, the initial namespace's inode; the other number differs, so it
  // counts as private.
  fs::create_symlink("cgroup:[4026531835]", dir / "host");
  fs::create_symlink("cgroup:[4026532712]", dir / "container");

  // link is a file name inside the temporary directory; "missing" is never created, so readlink
  // fails there. wantWarningStart is only the beginning of the expected text, and empty means no
  // warning.
  struct Case {
    const char* name;
    uint64_t ino;
    std::string link;
    Cgroup2Scope want;
    std::string wantWarningStart;
  } cases[] = {
      {"host root in the host's namespace", 1, "host", {true, false}, ""},
      {"a subtree in the host's namespace",
       4711,
       "host",
       {false, false},
       "/sys/fs/cgroup/x is not the root of the host's cgroup hierarchy: the send path"},
      {"the container's root in its own namespace",
       4711,
       "container",
       {false, true},
       "the agent runs in a cgroup namespace of its own and /sys/fs/cgroup/x is not the host's cgroup root"},
      {"the host's root mounted into a container", 1, "container", {true, true}, ""},
      {"namespace link unreadable",
       4711,
       "missing",
       {false, false},
       "/sys/fs/cgroup/x is not the root of the host's cgroup hierarchy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cgroup2Scope scope = Cgroup2ScopeOf(c.ino, (dir / c.link).string());
    EXPECT_EQ(scope, c.want);
    std::string warning = Cgroup2ScopeWarning(scope, "/sys/fs/cgroup/x");
    EXPECT_EQ(warning.substr(0, c.wantWarningStart.size()), c.wantWarningStart);
    // An empty prefix matches any text, so the line above cannot show that a warning is absent;
    // this one does.
    EXPECT_EQ(warning.empty(), c.wantWarningStart.empty());
  }
}

}  // namespace
}  // namespace lumo::utils
