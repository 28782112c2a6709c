/*
 * Collects output in a fixed buffer and writes it to the descriptor when the next piece does not
 * fit or Flush is called. The first failed write is stored in err_; from then on writes do
 * nothing, and Flush returns that error.
 */
#include "cmd/lumo_decode/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumo::decode {

OutWriter::OutWriter(int fd, size_t capacity) : fd_(fd), buf_(new char[capacity]), cap_(capacity) {}

void OutWriter::writeAll(const char* p, size_t n) {
  while (n > 0 && !err_) {
    ssize_t w = write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      err_ = Error("write: " + ErrnoText(errno), errno);
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void OutWriter::flushBuffer() {
  writeAll(buf_.get(), len_);
  // After a failure the buffer only collects what is dropped anyway.
  len_ = 0;
}

void OutWriter::Write(std::string_view s) {
  if (err_) {
    return;
  }
  // Flushing first keeps the bytes in order, also when s is larger than the buffer and bypasses
  // it.
  if (s.size() > cap_ - len_) {
    flushBuffer();
  }
  if (s.size() > cap_) {
    writeAll(s.data(), s.size());
    return;
  }
  std::memcpy(buf_.get() + len_, s.data(), s.size());
  len_ += s.size();
}

Status OutWriter::Flush() {
  if (!err_) {
    flushBuffer();
  }
  if (err_) {
    return std::unexpected(*err_);
  }
  return {};
}

}  // namespace lumo::decode
