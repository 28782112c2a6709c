#include "internal/utils/cgroup2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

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
  int dir = ::dup(fd);
  while (dir >= 0 && st.st_ino != 1 && depth < maxDepth) {
    int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = parent;
    struct stat up {};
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
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
      continue;
    }
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (fields >> id >> parent >> dev >> root >> point && root == "/") {
      return point;
    }
  }
  return {};
}

}  // namespace lumo::utils
