// One opened record source during a round: a read buffer over a record file or the eBPF ring.
//
// The record files are streams: a read returns only bytes not read before, and a read at the
// end returns nothing until the module writes more. The reader therefore never seeks; bytes
// it has read but not consumed live only in its buffer and are lost when it is closed.
// Used by one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/collector/record_source.h"
#include "internal/models/record_layout.h"
#include "internal/utils/error.h"

namespace lumo::collector {

// Per-file counters of one round.
struct LocalStats {
  uint64_t validBlocks = 0;
  uint64_t sentBlocks = 0;
  uint64_t skippedBytes = 0;
  uint64_t incompleteBlocks = 0;
};

// Size of the first read after a file ran dry.
inline constexpr size_t dryReadSize = 4096;
// The most one read asks for, unless the buffer is smaller: a read fills the front of the
// buffer and its records are taken before the next read, so they are still in the core's
// second-level cache (1 MiB per core on the machines we measure on) when they are parsed, and
// the next read writes over lines that are in that cache too. A read of the whole 2 MiB buffer
// would push its first records out before the first of them is looked at.
inline constexpr size_t defaultReadSize = 262144;
// The smallest read buffer: it holds the longest record (version 106), so a record is always
// looked at whole in the buffer.
inline constexpr size_t minBufferSize = models::BlockSizeDelta6;

class fileReader {
 public:
  // Opens source for a round with a buffer of bufferSize bytes (at least minBufferSize), each read asking
  // for at most readSize bytes (at least 1); close() closes it again. Error: the source's open
  // error ("open <path>: <system error>").
  [[nodiscard]] static Result<std::unique_ptr<fileReader>> Open(std::shared_ptr<RecordSource> source,
                                                                size_t bufferSize,
                                                                size_t readSize = defaultReadSize);
  // Opens the record file at path (a FileSource).
  [[nodiscard]] static Result<std::unique_ptr<fileReader>> Open(const std::string& path, size_t bufferSize,
                                                                size_t readSize = defaultReadSize);
  ~fileReader();
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;

  const std::string& path() const { return source_->Name(); }
  // The source's poll descriptor, -1 once closed.
  int fd() const { return open_ ? source_->PollFd() : -1; }

  size_t buffered() const { return end_ - begin_; }
  const uint8_t* data() const { return buf_.get() + begin_; }
  void consume(size_t n) { begin_ += n; }

  // Reads from the file until at least n bytes are buffered, the data ends for now, or a
  // read fails; what is buffered first moves to the front of the buffer. Returns the number of
  // bytes buffered. n must not exceed the buffer size.
  size_t fill(size_t n) {
    if (end_ - begin_ >= n) {
      return end_ - begin_;
    }
    return fillSlow(n);
  }

  // The errno of the last failed read, 0 when the last read succeeded or hit the end.
  int readErrno() const { return readErrno_; }
  // Totals for telling a file that always reports ready from one that had data.
  uint64_t bytesRead() const { return bytesRead_; }
  uint64_t emptyReads() const { return emptyReads_; }

  void close();

  LocalStats stats;

  // State of the dry wait (see Collector::waitForData).
  bool pollReady = false;
  bool alwaysReady = false;
  uint64_t bytesAtPoll = 0;
  uint64_t emptyReadsAtPoll = 0;

 private:
  fileReader(std::shared_ptr<RecordSource> source, size_t bufferSize, size_t readSize);
  size_t fillSlow(size_t n);

  std::shared_ptr<RecordSource> source_;
  bool open_ = false;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t readSize_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  int readErrno_ = 0;
  bool lastReadEmpty_ = false;
  uint64_t bytesRead_ = 0;
  uint64_t emptyReads_ = 0;
};

}  // namespace lumo::collector
