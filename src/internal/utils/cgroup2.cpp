#include "internal/utils/cgroup2.h"

#include <fcntl.h>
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
