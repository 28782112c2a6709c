#include "internal/utils/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace lumo::utils {

Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    return fd;
  }
  int err = errno;
  struct stat st {};
  if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(
        Error(fmt::format("open {}: is a symbolic link, refusing to follow it", path), ELOOP));
  }
  return std::unexpected(SysError("open", path, err));
}

}  // namespace lumo::utils
