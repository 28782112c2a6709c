// RingLogWriter appends records to one ring file.
//
// Construction opens the file at path when its header is valid and its data size is the one
// asked for (the file is continued as it is), migrates the newest records of a valid file of
// another size into a new file, and otherwise creates a fresh file of full length: a damaged,
// foreign or short file is replaced by an empty ring without a message.
//
// Records are queued in memory and written in batches of flushBatchSize (1024), each batch
// followed by the header; Flush also writes a partial batch, stamps LastFlushTime and forces
// the file to stable storage. The writer never writes past 64 + dataSize bytes of its file.
//
// Queue overflow: while the file keeps failing, the queue holds at most maxQueuedRecords
// (64 batches); past that each new record drops the oldest queued one. Dropped records still
// count in TotalWritten and are reported by TakeDroppedRecords.
//
// Not thread-safe: calls on one writer must never overlap (the manager serializes them).
// Writes use positioned I/O, so the descriptor's file position is never relied upon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/ringlog/format.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo::ringlog {

class RingLogWriter;

// Opens, migrates or creates the file at path with a data area of dataSizeBytes (at least one
// record). The only error is the error of creating a new file, "create file <path>: ...",
// "write file header: ..." or "truncate file to <n> bytes: ...". clock stamps CreateTime and
// LastFlushTime and must outlive the writer.
[[nodiscard]] Result<std::unique_ptr<RingLogWriter>> NewRingLogWriter(const std::string& path,
                                                                      int64_t dataSizeBytes,
                                                                      Clock& clock = SystemClock());

class RingLogWriter {
 public:
  static constexpr int64_t maxQueuedRecords = 64 * flushBatchSize;

  // Releases the file without writing: records queued since the last flush are lost; call
  // Close() to keep them.
  ~RingLogWriter();
  RingLogWriter(const RingLogWriter&) = delete;
  RingLogWriter& operator=(const RingLogWriter&) = delete;

  // Queues one record; once 1024 or more are queued, writes them and the header. A failed
  // write keeps the queue for the next attempt. Error "writer is closed" after Close.
  [[nodiscard]] Status WriteRecord(const Record& rec) {
    // Every record but the last of a batch only lands in the buffer.
    if (bufCount_ + 1 < flushBatchSize && tail_ + RecordSize <= buf_.size() && fd_ >= 0) {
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

  // The in-memory header, ahead of the one in the file between flushes.
  const FileHeader& Header() const { return header_; }
  const std::string& Path() const { return path_; }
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

  RingLogWriter(std::string path, int64_t dataSize, Clock& clock);

  Status migrateExistingFile(int oldFd, const FileHeader& oldHeader, int64_t newDataSize);
  Status createNewFile(int64_t dataSizeBytes);
  Status writeRecordSlow(const Record& rec);
  Status flushBuf();
  Status writeDataToFile(const uint8_t* data, int64_t len);
  Status writeHeader();
  void makeRoomForRecord();
  int64_t nowUnix() const;

  int fd_ = -1;
  FileHeader header_;
  std::string path_;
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
