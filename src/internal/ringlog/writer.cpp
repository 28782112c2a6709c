#include "internal/ringlog/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include "internal/ringlog/reader.h"
#include "internal/utils/safe_open.h"

namespace lumo::ringlog {

namespace {

constexpr size_t kBatchBytes = static_cast<size_t>(flushBatchSize * RecordSize);
// One batch beyond the queue limit, so that dropping from the front while the file fails
// compacts the buffer once per batch rather than once per record.
constexpr size_t kMaxBufBytes =
    static_cast<size_t>(RingLogWriter::maxQueuedRecords * RecordSize) + kBatchBytes;

// The stored header, or nullopt when it cannot be read whole. Only regular files are read: a
// FIFO or device at the path would block or lie.
std::optional<FileHeader> readExistingHeader(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::array<uint8_t, HeaderSize> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  auto h = DeserializeFileHeader(buf);
  return h ? std::optional<FileHeader>(*h) : std::nullopt;
}

// A header that can be continued in place: its write position is a slot boundary with at
// least one slot left before the end of the area. Anything else was not written by a writer
// of this size, and continuing it could place records over the header.
bool writePositionUsable(const FileHeader& h, int64_t dataSize) {
  return h.WriteOffset >= 0 && h.WriteOffset % RecordSize == 0 && dataSize - h.WriteOffset >= RecordSize;
}

// A write position at the very end of the usable area is where a writer stands after filling
// the last slot, one step before it wraps: the ring is full and continues at slot 0.
void wrapAtEndOfArea(FileHeader& h) {
  if (h.WriteOffset > 0 && h.WriteOffset == usableDataSize(h.DataSize)) {
    h.WriteOffset = 0;
    h.Wrapped = 1;
  }
}

}  // namespace

Status FileSink::WriteAt(const uint8_t* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = pwrite(fd_, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(SysError("write", path_, errno));
    }
    if (w == 0) {
      return std::unexpected(SysError("write", path_, EIO));
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return {};
}

Status FileSink::Sync() {
  if (fsync(fd_) != 0) {
    return std::unexpected(SysError("sync", path_, errno));
  }
  return {};
}

// A file the writer owns: the descriptor and the sink over it.
class OwnedRingFile {
 public:
  OwnedRingFile(int fd, std::string path) : sink(fd, std::move(path)) {}
  ~OwnedRingFile() {
    if (sink.fd() >= 0) {
      close(sink.fd());
    }
  }
  OwnedRingFile(const OwnedRingFile&) = delete;
  OwnedRingFile& operator=(const OwnedRingFile&) = delete;
  // Closes the descriptor now; the close error, if any.
  Status Close() {
    int fd = sink.fd();
    sink = FileSink(-1, sink.path());
    if (close(fd) != 0) {
      return std::unexpected(SysError("close", sink.path(), errno));
    }
    return {};
  }

  FileSink sink;
};

namespace {

using OwnedFilePtr = std::unique_ptr<OwnedRingFile>;

// A new file of full length at path with a fresh header. exclusive refuses a file that is
// already there; otherwise one is truncated.
Result<std::pair<OwnedFilePtr, FileHeader>> createNewFile(const std::string& path, int64_t dataSizeBytes,
                                                          int64_t nowUnix, bool exclusive = false) {
  auto opened = utils::OpenNoFollow(path, O_RDWR | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0666);
  if (!opened) {
    return std::unexpected(Wrapf(opened.error(), "create file {}: {}", path, opened.error()));
  }
  int fd = *opened;
  auto file = std::make_unique<OwnedRingFile>(fd, path);
  FileHeader header = NewFileHeader(dataSizeBytes, nowUnix);
  auto bytes = header.Serialize();
  if (auto st = file->sink.WriteAt(bytes.data(), bytes.size(), 0); !st) {
    return std::unexpected(Wrapf(st.error(), "write file header: {}", st.error()));
  }
  if (ftruncate(fd, dataSizeBytes + HeaderSize) != 0) {
    Error cause = SysError("truncate", path, errno);
    return std::unexpected(Wrapf(cause, "truncate file to {} bytes: {}", dataSizeBytes + HeaderSize, cause));
  }
  return std::make_pair(std::move(file), header);
}

// The header limited to the slots the file really holds. A file cut off short of what its
// header claims gives the newest of the records that can be read, as reading every visible
// record and keeping the last ones would.
FileHeader clipToFile(FileHeader h, int64_t fileSize) {
  if (fileSize < 0) {
    return h;
  }
  int64_t holdable = fileSize > HeaderSize ? usableDataSize(fileSize - HeaderSize) : 0;
  if (h.Wrapped == 0) {
    h.WriteOffset = std::min(h.WriteOffset, holdable);
  } else if (usableDataSize(h.DataSize) > holdable) {
    h.DataSize = holdable;
    if (h.WriteOffset >= holdable) {
      // The older part lies wholly past the end: what is left is slots 0 onward, in order.
      h.WriteOffset = holdable;
      h.Wrapped = 0;
    }
  }
  return h;
}

// Makes a rename in dir durable; best effort.
void syncDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

}  // namespace

// The file policy of NewRingLogWriter that reaches into the writer it builds.
struct RingFilePolicy {
  static Status migrateExistingFile(RingLogWriter& w, std::unique_ptr<OwnedRingFile> old,
                                    const FileHeader& oldHeader, int64_t newDataSize);
};

Result<std::unique_ptr<RingLogWriter>> NewRingLogWriter(const std::string& path, int64_t dataSizeBytes,
                                                        Clock& clock) {
  if (dataSizeBytes < RecordSize || dataSizeBytes > std::numeric_limits<int64_t>::max() - HeaderSize) {
    return std::unexpected(Errorf("invalid data size {}: need at least {} bytes", dataSizeBytes, RecordSize));
  }
  std::unique_ptr<RingLogWriter> w(new RingLogWriter(dataSizeBytes, clock));

  // A link at the path is not opened here, and creating the file then refuses it by name.
  if (auto fd = utils::OpenNoFollow(path, O_RDWR)) {
    auto old = std::make_unique<OwnedRingFile>(*fd, path);
    std::optional<FileHeader> oldHeader = readExistingHeader(*fd);
    if (oldHeader && oldHeader->IsValid()) {
      if (oldHeader->DataSize == dataSizeBytes) {
        wrapAtEndOfArea(*oldHeader);
        if (writePositionUsable(*oldHeader, dataSizeBytes)) {
          w->adopt(std::move(old), *oldHeader);
          return w;
        }
      } else if (RingFilePolicy::migrateExistingFile(*w, std::move(old), *oldHeader, dataSizeBytes)) {
        return w;
      }
    }
  }
  // A file that a failed migration created is closed as well; its queued records stay.
  w->file_.reset();
  w->sink_ = nullptr;
  w->open_ = false;
  auto created = createNewFile(path, dataSizeBytes, w->nowUnix());
  if (!created) {
    return std::unexpected(created.error());
  }
  w->adopt(std::move(created->first), created->second);
  return w;
}

RingLogWriter::RingLogWriter(int64_t dataSize, Clock& clock)
    : buf_(kBatchBytes), dataSize_(dataSize), clock_(&clock) {}

RingLogWriter::RingLogWriter(WriteSink& sink, const FileHeader& header, Clock& clock)
    : sink_(&sink),
      open_(true),
      header_(header),
      buf_(kBatchBytes),
      dataSize_(header.DataSize),
      clock_(&clock) {}

RingLogWriter::~RingLogWriter() = default;

void RingLogWriter::adopt(std::unique_ptr<OwnedRingFile> file, const FileHeader& header) {
  file_ = std::move(file);
  sink_ = &file_->sink;
  open_ = true;
  header_ = header;
}

const std::string& RingLogWriter::Path() const {
  static const std::string none;
  return file_ ? file_->sink.path() : none;
}

bool RingLogWriter::PathNamesFile() const {
  if (!file_ || file_->sink.fd() < 0) {
    return true;
  }
  struct stat open {};
  struct stat named {};
  if (fstat(file_->sink.fd(), &open) != 0) {
    return true;  // nothing to compare with
  }
  return lstat(file_->sink.path().c_str(), &named) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

Status RingLogWriter::HandQueuedTo(RingLogWriter& next) {
  Record rec;
  while (head_ < tail_) {
    DecodeRecord(buf_.data() + head_, &rec);
    if (auto st = next.WriteRecord(rec); !st) {
      return st;
    }
    head_ += RecordSize;
    bufCount_--;
  }
  head_ = 0;
  tail_ = 0;
  return {};
}

int RingLogWriter::fileDescriptor() const {
  return file_ ? file_->sink.fd() : -1;
}

int64_t RingLogWriter::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

// The new file is written beside the old one and renamed over it once complete, so the
// records stream from one to the other through the writer's batch buffer: memory stays at a
// few batches whatever the sizes, and the old file stays whole until the new one replaces it.
Status RingFilePolicy::migrateExistingFile(RingLogWriter& w, std::unique_ptr<OwnedRingFile> old,
                                           const FileHeader& oldHeader, int64_t newDataSize) {
  const std::string path = old->sink.path();
  const std::string tmpPath = path + std::string(MigrationSuffix);
  // A leftover of an interrupted migration is only a partial copy.
  (void)unlink(tmpPath.c_str());
  auto created = createNewFile(tmpPath, newDataSize, w.nowUnix(), /*exclusive=*/true);
  if (!created) {
    return std::unexpected(Wrapf(created.error(), "create new file for migration: {}", created.error()));
  }
  w.adopt(std::move(created->first), created->second);
  auto discard = [&](const Error& err) -> Status {
    (void)unlink(tmpPath.c_str());
    return std::unexpected(err);
  };

  Status written;
  Status walked;
  {
    FileReader reader(old->sink.fd());
    FileHeader from = clipToFile(oldHeader, reader.Size());
    walked = WalkNewestRecords(reader, from, newDataSize / RecordSize, [&](const Record& rec) {
      written = w.WriteRecord(rec);
      return written.has_value();
    });
  }
  old.reset();
  if (!walked) {
    return discard(Wrapf(walked.error(), "read old records for migration: {}", walked.error()));
  }
  if (!written) {
    return discard(Wrapf(written.error(), "write migrated record: {}", written.error()));
  }
  w.header_.TotalWritten = oldHeader.TotalWritten;
  if (auto st = w.Flush(); !st) {
    return discard(Wrapf(st.error(), "flush migrated data: {}", st.error()));
  }
  if (rename(tmpPath.c_str(), path.c_str()) != 0) {
    Error cause = SysError("rename", tmpPath, errno);
    return discard(Wrapf(cause, "replace {} with the migrated file: {}", path, cause));
  }
  w.file_->sink.setPath(path);
  syncDirectory(path);
  return {};
}

void RingLogWriter::makeRoomForRecord() {
  if (bufCount_ >= maxQueuedRecords) {
    head_ += RecordSize;
    bufCount_--;
    dropped_++;
  }
  if (tail_ + RecordSize <= buf_.size()) {
    return;
  }
  if (buf_.size() < kMaxBufBytes) {
    buf_.resize(std::min(buf_.size() * 2, kMaxBufBytes));
    return;
  }
  // At full size the queue leaves at least one batch free: compacting frees it.
  std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
  tail_ -= head_;
  head_ = 0;
}

Status RingLogWriter::writeRecordSlow(const Record& rec) {
  if (!open_) {
    return std::unexpected(Error("writer is closed"));
  }
  makeRoomForRecord();
  EncodeRecord(rec, buf_.data() + tail_);
  tail_ += RecordSize;
  bufCount_++;
  header_.TotalWritten++;
  if (bufCount_ >= flushBatchSize) {
    return flushBuf();
  }
  return {};
}

Status RingLogWriter::flushBuf() {
  if (tail_ == head_) {
    return {};
  }
  if (auto st = writeDataToFile(buf_.data() + head_, static_cast<int64_t>(tail_ - head_)); !st) {
    return st;
  }
  if (auto st = writeHeader(); !st) {
    return st;
  }
  head_ = 0;
  tail_ = 0;
  bufCount_ = 0;
  return {};
}

Status RingLogWriter::writeDataToFile(const uint8_t* data, int64_t len) {
  while (len > 0) {
    int64_t spaceToEnd = dataSize_ - header_.WriteOffset;
    if (spaceToEnd < RecordSize) {
      header_.WriteOffset = 0;
      header_.Wrapped = 1;
      spaceToEnd = dataSize_;
    }
    int64_t writeLen = len <= spaceToEnd ? len : spaceToEnd / RecordSize * RecordSize;
    int64_t fileOffset = HeaderSize + header_.WriteOffset;
    if (auto st = sink_->WriteAt(data, static_cast<size_t>(writeLen), fileOffset); !st) {
      return std::unexpected(Wrapf(st.error(), "write data at offset {}: {}", fileOffset, st.error()));
    }
    header_.WriteOffset += writeLen;
    if (dataSize_ - header_.WriteOffset < RecordSize) {
      header_.WriteOffset = 0;
      header_.Wrapped = 1;
    }
    data += writeLen;
    len -= writeLen;
  }
  return {};
}

Status RingLogWriter::writeHeader() {
  auto bytes = header_.Serialize();
  if (auto st = sink_->WriteAt(bytes.data(), bytes.size(), 0); !st) {
    return std::unexpected(Wrapf(st.error(), "write header: {}", st.error()));
  }
  return {};
}

Status RingLogWriter::Flush() {
  if (!open_) {
    return std::unexpected(Error("writer is closed"));
  }
  if (auto st = flushBuf(); !st) {
    return st;
  }
  header_.LastFlushTime = nowUnix();
  if (auto st = writeHeader(); !st) {
    return st;
  }
  return sink_->Sync();
}

Status RingLogWriter::Close() {
  if (!open_) {
    return {};
  }
  Status flushed = Flush();
  open_ = false;
  sink_ = nullptr;
  std::unique_ptr<OwnedRingFile> file = std::move(file_);
  if (file) {
    if (auto closed = file->Close(); !closed && flushed) {
      return closed;
    }
  }
  return flushed;
}

}  // namespace lumo::ringlog
