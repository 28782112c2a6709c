// Reading records back out of a ring file: the decoder streams every record or fetches the
// newest ones; the writer carries the records of a file over into one of another size.
//
// Every function reads from a seekable byte source it does not own, reads the header once and
// then follows the header's WriteOffset, Wrapped and DataSize without holding them against the
// file length: a file shorter than its header claims yields the records that exist and no
// error. Records are read sequentially in batches of readBufRecords (16 KiB). Errors are
// returned, never logged; on an error the list results are absent.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/ringlog/format.h"
#include "internal/utils/error.h"

namespace lumo::ringlog {

// A readable, seekable byte source; positions are offsets from the start.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Moves the read position to offset.
  [[nodiscard]] virtual Status Seek(int64_t offset) = 0;
  // Reads up to n bytes at the read position; 0 means the end of the data.
  [[nodiscard]] virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  // Length of the data, or -1 when it cannot be told.
  virtual int64_t Size() = 0;
};

// An open file descriptor (not owned, not closed); reading moves its file position.
class FileReader final : public ReadSeeker {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  Status Seek(int64_t offset) override;
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  int64_t Size() override;

 private:
  int fd_;
};

// Bytes in memory (not owned; must outlive the reader).
class MemoryReader final : public ReadSeeker {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  Status Seek(int64_t offset) override;
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Receives each record; returns false to stop the walk. The walk passes the same Record object
// for every slot, refilled each time: a visitor that keeps records must copy them.
using RecordVisitor = std::function<bool(const Record&)>;

// Reads the 64-byte header from offset 0 and checks it. Errors: "seek to file start: ...",
// "read file header: EOF" / "read file header: unexpected EOF" for a short file, and
// "invalid file header: magic=0x<HEX> version=<v> recordSize=<n>".
[[nodiscard]] Result<FileHeader> ReadFileHeader(ReadSeeker& r);

// Visits every visible record, oldest first; a visitor returning false ends the whole walk.
[[nodiscard]] Status WalkAllRecords(ReadSeeker& r, const FileHeader& header, const RecordVisitor& visitor);

// Copies of every visible record, oldest first.
[[nodiscard]] Result<std::vector<Record>> ReadAllRecords(ReadSeeker& r, const FileHeader& header);

// Visits the newest min(n, visible) records, oldest first, reading only their slots; a
// visitor returning false ends the walk. Nothing for n <= 0.
[[nodiscard]] Status WalkNewestRecords(ReadSeeker& r, const FileHeader& header, int64_t n,
                                       const RecordVisitor& visitor);

// The newest min(n, MaxTailRecords) records, newest first; none for n <= 0.
[[nodiscard]] Result<std::vector<Record>> ReadTailRecords(ReadSeeker& r, const FileHeader& header, int64_t n);

// The batch walk under the functions above, over the slots of data-area offsets
// [startOffset, endOffset). Ends quietly at the end of the file; a read error reads
// "read record batch at index <records handed out>: ...".
[[nodiscard]] Status walkRecordsInRange(ReadSeeker& r, int64_t startOffset, int64_t endOffset,
                                        const RecordVisitor& visitor);

// Copies of the records of one range, in slot order.
[[nodiscard]] Result<std::vector<Record>> readRecordsInRange(ReadSeeker& r, int64_t startOffset,
                                                             int64_t endOffset);

}  // namespace lumo::ringlog
