/*
 * Answers questions about cgroup v2 directories from file system type, inode numbers, mountinfo
 * text and the namespace link. Cgroup2ScopeOf turns an inode and a link into a scope, and
 * Cgroup2ScopeWarning turns that scope into log text.
 */
#include "internal/utils/cgroup2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <sstream>

namespace lumo::utils {
namespace {
constexpr long cgroup2SuperMagic = 0x63677270;
}

bool IsCgroup2Fd(int fd) {
  struct statfs st {};
  return ::fstatfs(fd, &st) == 0 && st.f_type == cgroup2SuperMagic;
}

bool IsCgroup2Dir(const std::string& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == cgroup2SuperMagic;
}

unsigned Cgroup2Depth(int fd) {
  constexpr unsigned maxDepth = 256;
  struct stat st {};
  if (!IsCgroup2Fd(fd) || ::fstat(fd, &st) != 0) {
    return 0;
  }
  unsigned depth = 0;
  // The loop closes each directory it leaves, so it walks on a duplicate and the caller's fd stays
  // open. For a/b below the root it steps to a (1), then to the root (2), where inode 1 ends it.
  int dir = ::dup(fd);
  while (dir >= 0 && st.st_ino != 1 && depth < maxDepth) {
    int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = parent;
    struct stat up {};
    // Stepping out of the cgroup2 mount, or a parent that is the directory itself, ends the walk
    // with the steps counted so far.
    if (dir < 0 || !IsCgroup2Fd(dir) || ::fstat(dir, &up) != 0 || up.st_ino == st.st_ino) {
      break;
    }
    st = up;
    depth++;
  }
  if (dir >= 0) {
    ::close(dir);
  }
  return depth;
}

std::string HostCgroup2Mount(const std::string& mountinfo) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> ... - <fstype> <source> <options>"
    auto dash = line.find(" - ");
    // The trailing space in the compared text makes the type match whole, not just as a prefix.
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
      continue;
    }
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    // A root field other than "/" is a mount of some subtree, so it is passed over.
    if (fields >> id >> parent >> dev >> root >> point && root == "/") {
      return point;
    }
  }
  return {};
}

Cgroup2Scope Cgroup2ScopeOf(uint64_t cgroupIno, const std::string& nsLink) {
  Cgroup2Scope scope;
  scope.hostRoot = cgroupIno == RootCgroupId;
  std::array<char, 64> target{};
  ssize_t n = ::readlink(nsLink.c_str(), target.data(), target.size() - 1);
  // readlink adds no terminator, so n bounds the text. On failure privateNamespace keeps its
  // default, false.
  if (n > 0) {
    // "cgroup:[4026531835]"
    std::string_view text(target.data(), static_cast<size_t>(n));
    scope.privateNamespace = text != fmt::format("cgroup:[{}]", InitCgroupNamespaceIno);
  }
  return scope;
}

std::string Cgroup2ScopeWarning(const Cgroup2Scope& scope, const std::string& path) {
  // hostRoot is tested first: with the root itself attached, a private namespace gives no warning.
  if (scope.hostRoot) {
    return {};
  }
  if (scope.privateNamespace) {
    return fmt::format(
        "the agent runs in a cgroup namespace of its own and {} is not the host's cgroup root: the send "
        "path (send2qdisc, send2drv, send2ack) sees only that cgroup's sockets; mount the host's cgroup2 "
        "and point collector.ebpf.cgroup_path at it, or run in the host's cgroup namespace",
        path);
  }
  return fmt::format(
      "{} is not the root of the host's cgroup hierarchy: the send path (send2qdisc, send2drv, send2ack) "
      "sees only that cgroup's sockets",
      path);
}

}  // namespace lumo::utils
