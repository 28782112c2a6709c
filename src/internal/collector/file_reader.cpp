#include "internal/collector/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumo::collector {

Result<std::unique_ptr<fileReader>> fileReader::Open(const std::string& path, size_t bufferSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  return std::unique_ptr<fileReader>(new fileReader(path, fd, std::max<size_t>(bufferSize, 64)));
}

std::unique_ptr<fileReader> fileReader::OpenSource(RecordSource& source, size_t bufferSize) {
  std::unique_ptr<fileReader> reader(
      new fileReader(source.Name(), source.PollFd(), std::max<size_t>(bufferSize, 64)));
  reader->source_ = &source;
  return reader;
}

fileReader::fileReader(std::string path, int fd, size_t bufferSize)
    : path_(std::move(path)),
      fd_(fd),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(bufferSize)),
      cap_(bufferSize) {}

fileReader::~fileReader() {
  close();
}

void fileReader::close() {
  if (fd_ >= 0) {
    if (source_ == nullptr) {
      ::close(fd_);
    }
    fd_ = -1;
  }
}

size_t fileReader::fillSlow(size_t n) {
  if (begin_ > 0) {
    // Only a partial item is left over, so the move is short and the whole buffer is free
    // for one large read.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < n && end_ < cap_ && fd_ >= 0) {
    // After the data ran dry the next read asks for little: on some stream files (FUSE with
    // direct I/O) the kernel prepares the whole requested range even for an empty read. Once
    // data flows again, reads go back to the full buffer.
    size_t want = cap_ - end_;
    if (lastReadEmpty_) {
      want = std::min(want, std::max(dryReadSize, n - end_));
    }
    ssize_t got = source_ != nullptr ? static_cast<ssize_t>(source_->Read(buf_.get() + end_, want))
                                     : ::read(fd_, buf_.get() + end_, want);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      readErrno_ = got < 0 ? errno : 0;
      emptyReads_++;
      lastReadEmpty_ = true;
      break;
    }
    readErrno_ = 0;
    lastReadEmpty_ = false;
    bytesRead_ += static_cast<uint64_t>(got);
    end_ += static_cast<size_t>(got);
  }
  return end_ - begin_;
}

}  // namespace lumo::collector
