#include "internal/utils/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace lumo::utils {

Status DiscardFileContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  // Large reads keep the number of system calls low when a whole round of records is pending.
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  Status result;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n > 0) {
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result = std::unexpected(SysError("read", path, errno));
    }
    break;
  }
  ::close(fd);
  return result;
}

}  // namespace lumo::utils
