/*
 * Serves a record file through one descriptor that lives from Open to Close. Read folds end of
 * data and failure into a zero count, so ReadErrno is what tells them apart.
 */
#include "internal/collector/record_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/utils/stream.h"

namespace lumo::collector {

Status FileSource::Open() {
  // Opening again without a Close in between would otherwise leak the earlier descriptor.
  Close();
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    return std::unexpected(SysError("open", path_, errno));
  }
  readErrno_ = 0;
  return {};
}

void FileSource::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

size_t FileSource::Read(uint8_t* dst, size_t cap) {
  for (;;) {
    ssize_t got = ::read(fd_, dst, cap);
    // A signal that interrupts the call is no failure, so the read is simply repeated.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    readErrno_ = got < 0 ? errno : 0;
    return got < 0 ? 0 : static_cast<size_t>(got);
  }
}

Status FileSource::DiscardPending() {
  return utils::DiscardFileContent(path_);
}

RecordSources FileSources(const std::vector<std::string>& paths) {
  RecordSources sources;
  sources.reserve(paths.size());
  for (const auto& path : paths) {
    sources.push_back(std::make_shared<FileSource>(path));
  }
  return sources;
}

}  // namespace lumo::collector
