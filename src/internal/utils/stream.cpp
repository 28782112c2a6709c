#include "internal/utils/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace lumo::utils {

namespace {

// Reads path from its start to the end of the data so far in chunks of chunkSize bytes, handing
// each chunk to sink.
template <typename Sink>
Status readToEnd(const std::string& path, size_t chunkSize, Sink&& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  auto buf = std::make_unique_for_overwrite<char[]>(chunkSize);
  Status result;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), chunkSize);
    if (n > 0) {
      sink(buf.get(), static_cast<size_t>(n));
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

}  // namespace

Status DiscardFileContent(const std::string& path) {
  // Large reads keep the number of system calls low when a whole round of records is pending.
  return readToEnd(path, 1 << 20, [](const char*, size_t) {});
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::string out;
  if (auto st = readToEnd(path, 8192, [&out](const char* data, size_t n) { out.append(data, n); }); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace lumo::utils
