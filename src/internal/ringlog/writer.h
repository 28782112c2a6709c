// RingLogWriter appends records to one ring file.
//
// Construction opens the file at path when its header is valid and its data size is the one
// asked for (the file is continued as it is), migrates the newest records of a valid file of
// another size into a new file, and otherwise creates a fresh file of full length: a damaged,
// foreign or short file is replaced by an empty ring without a message. A migration streams
// the records into a new file beside the old one (<path>.migrating) and renames it into place,
// holding no more than a few batches in memory; it needs disk room for the records it carries
// over until the old file is gone. A migration that fails leaves an empty ring.
//
// Records are queued in memory and written in batches of flushBatchSize (1024), each batch
// followed by the header; Flush also writes a partial batch, stamps LastFlushTime and forces
// the file to stable storage. The writer never writes past 64 + dataSize bytes of its file.
//
// Queue overflow: while the file keeps failing, the queue holds at most maxQueuedRecords
// (64 batches); past that each new record drops the oldest queued one. Dropped records still
// count in TotalWritten and are reported by TakeDroppedRecords.
//
// The writer writes through a WriteSink; NewRingLogWriter decides which file that is (open,
// migrate or create) and hands the writer the file to own.
//
// Not thread-safe: calls on one writer must never overlap (the manager serializes them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ringlog/format.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo::ringlog {

// A byte sink written at explicit offsets: the writing twin of ReadSeeker.
class WriteSink {
 public:
  virtual ~WriteSink() = default;
  // Writes all n bytes at offset, or fails.
  [[nodiscard]] virtual Status WriteAt(const uint8_t* data, size_t n, int64_t offset) = 0;
  // Forces what was written to stable storage.
  [[nodiscard]] virtual Status Sync() = 0;
};

// An open file descriptor (not owned, not closed); errors name path: "write <path>: ...",
// "sync <path>: ...". Positioned writes leave the descriptor's file position alone.
class FileSink final : public WriteSink {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Status WriteAt(const uint8_t* data, size_t n, int64_t offset) override;
  Status Sync() override;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }

 private:
  int fd_;
  std::string path_;
};

class RingLogWriter;
class OwnedRingFile;

// A migration writes the new file under the ring file's name with this suffix and renames it
// into place when it is complete.
inline constexpr std::string_view MigrationSuffix = ".migrating";

// Opens, migrates or creates the file at path with a data area of dataSizeBytes (at least one
// record). The only error is the error of creating a new file, "create file <path>: ...",
// "write file header: ..." or "truncate file to <n> bytes: ...". clock stamps CreateTime and
// LastFlushTime and must outlive the writer. The writer returned owns the file.
[[nodiscard]] Result<std::unique_ptr<RingLogWriter>> NewRingLogWriter(const std::string& path,
                                                                      int64_t dataSizeBytes,
                                                                      Clock& clock = SystemClock());

class RingLogWriter {
 public:
  static constexpr int64_t maxQueuedRecords = 64 * flushBatchSize;

  // A writer that continues the ring described by header (its DataSize, WriteOffset and
  // Wrapped) in sink, which it does not own and which must outlive it. header must be usable:
  // DataSize at least one record, WriteOffset a slot boundary below the last slot's end.
  RingLogWriter(WriteSink& sink, const FileHeader& header, Clock& clock);
  // Releases the file without writing: records queued since the last flush are lost; call
  // Close() to keep them.
  ~RingLogWriter();
  RingLogWriter(const RingLogWriter&) = delete;
  RingLogWriter& operator=(const RingLogWriter&) = delete;

  // Queues one record; once 1024 or more are queued, writes them and the header. A failed
  // write keeps the queue for the next attempt. Error "writer is closed" after Close.
  [[nodiscard]] Status WriteRecord(const Record& rec) {
    // Every record but the last of a batch only lands in the buffer.
    if (bufCount_ + 1 < flushBatchSize && tail_ + RecordSize <= buf_.size() && open_) {
      EncodeRecord(rec, buf_.data() + tail_);
      tail_ += RecordSize;
      bufCount_++;
      header_.TotalWritten++;
      return {};
    }
    return writeRecordSlow(rec);
  }
  // Writes the queue and the header with LastFlushTime = now, then syncs the file.
  [[nodiscard]] Status Flush();
  // Flushes and closes the file; the file is closed even when the flush fails. A closed writer
  // refuses writes and flushes; a second Close succeeds.
  [[nodiscard]] Status Close();

  // False when the writer's own file is no longer the file at its path (removed or replaced
  // by another file or a link); true for a writer over a caller's sink.
  bool PathNamesFile() const;
  // Hands the records queued here to next, oldest first, and empties the queue: a writer whose
  // file went away passes on what it has not written yet.
  [[nodiscard]] Status HandQueuedTo(RingLogWriter& next);

  // The in-memory header, ahead of the one in the file between flushes.
  const FileHeader& Header() const { return header_; }
  // The path of the file the writer owns; empty for a writer over a caller's sink.
  const std::string& Path() const;
  int64_t QueuedRecords() const { return bufCount_; }
  // Records dropped from the front of the queue since the previous call.
  uint64_t TakeDroppedRecords() {
    uint64_t n = dropped_;
    dropped_ = 0;
    return n;
  }

 private:
  friend Result<std::unique_ptr<RingLogWriter>> NewRingLogWriter(const std::string&, int64_t, Clock&);
  friend struct RingLogWriterTestPeer;
  friend struct RingFilePolicy;

  RingLogWriter(int64_t dataSize, Clock& clock);

  // Takes over file as the ring described by header; the queue is kept.
  void adopt(std::unique_ptr<OwnedRingFile> file, const FileHeader& header);
  Status writeRecordSlow(const Record& rec);
  Status flushBuf();
  Status writeDataToFile(const uint8_t* data, int64_t len);
  Status writeHeader();
  void makeRoomForRecord();
  int64_t nowUnix() const;
  // The owned file's descriptor, -1 when there is none.
  int fileDescriptor() const;

  std::unique_ptr<OwnedRingFile> file_;
  WriteSink* sink_ = nullptr;
  bool open_ = false;
  FileHeader header_;
  // Queued encoded records occupy buf_[head_, tail_).
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  int64_t bufCount_ = 0;
  int64_t dataSize_;
  uint64_t dropped_ = 0;
  Clock* clock_;
};

}  // namespace lumo::ringlog
