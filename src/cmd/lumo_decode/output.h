// Buffered output to a file descriptor that keeps the first write error: once a write has
// failed (a pager that quit, a closed pipe, a full disk) every later write is dropped and
// Failed() stays true, so a streaming loop can stop quietly. The descriptor is not owned.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/utils/error.h"

namespace lumo::decode {

class OutWriter {
 public:
  OutWriter(int fd, size_t capacity);
  OutWriter(const OutWriter&) = delete;
  OutWriter& operator=(const OutWriter&) = delete;

  // Room for n bytes (at most the capacity) at the end of the buffer, flushing first when
  // needed. Fill it and pass the end to Commit.
  char* Reserve(size_t n) {
    if (cap_ - len_ < n) {
      flushBuffer();
    }
    return buf_.get() + len_;
  }
  void Commit(char* end) { len_ = static_cast<size_t>(end - buf_.get()); }

  void Write(std::string_view s);
  // Writes what is buffered; the stored error, if any.
  Status Flush();

  bool Failed() const { return err_.has_value(); }
  const std::optional<Error>& Err() const { return err_; }

 private:
  void flushBuffer();
  void writeAll(const char* p, size_t n);

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t len_ = 0;
  std::optional<Error> err_;
};

}  // namespace lumo::decode
