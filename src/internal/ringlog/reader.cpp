#include "internal/ringlog/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

namespace lumo::ringlog {

namespace {

constexpr size_t kBatchBytes = static_cast<size_t>(readBufRecords * RecordSize);

Error errnoError(int err) {
  return Error(ErrnoText(err), err);
}

// Reads until n bytes or the end of the data; the count is below n only at the end.
Result<size_t> readFull(ReadSeeker& r, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto res = r.Read(buf + got, n - got);
    if (!res) {
      return std::unexpected(res.error());
    }
    if (*res == 0) {
      break;
    }
    got += *res;
  }
  return got;
}

// The room to reserve for want records: never negative and never more than the source can hold.
size_t reserveHint(ReadSeeker& r, int64_t want) {
  int64_t size = r.Size();
  int64_t holdable = size > HeaderSize ? (size - HeaderSize) / RecordSize : 0;
  return static_cast<size_t>(std::clamp<int64_t>(want, 0, holdable));
}

// Offsets computed from a damaged header must not overflow; they wrap like the stored
// integers and are then refused by the walk.
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// A range of data-area offsets [start, end).
struct SlotRange {
  int64_t start = 0;
  int64_t end = 0;
};

// The ranges that hold the newest count records, oldest first; the second is empty unless
// they run across the end of the area.
std::array<SlotRange, 2> newestRanges(const FileHeader& header, int64_t count) {
  int64_t needBytes = count * RecordSize;
  int64_t writeOffset = header.WriteOffset;
  if (header.Wrapped == 0 || writeOffset >= needBytes) {
    return {SlotRange{wrapSub(writeOffset, needBytes), writeOffset}, SlotRange{}};
  }
  int64_t usable = usableDataSize(header.DataSize);
  int64_t tailBytes = wrapSub(needBytes, writeOffset);
  return {SlotRange{wrapSub(usable, tailBytes), usable}, SlotRange{0, writeOffset}};
}

// Collects at most limit records of one range.
Result<std::vector<Record>> collectRange(ReadSeeker& r, int64_t startOffset, int64_t endOffset,
                                         int64_t limit) {
  std::vector<Record> out;
  if (startOffset < endOffset) {
    int64_t want =
        static_cast<int64_t>((static_cast<uint64_t>(endOffset) - static_cast<uint64_t>(startOffset)) /
                             static_cast<uint64_t>(RecordSize));
    out.reserve(reserveHint(r, std::min(want, limit)));
  }
  auto st = walkRecordsInRange(r, startOffset, endOffset, [&](const Record& rec) {
    out.push_back(rec);
    return static_cast<int64_t>(out.size()) < limit;
  });
  if (!st) {
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

Status FileReader::Seek(int64_t offset) {
  if (lseek(fd_, offset, SEEK_SET) < 0) {
    return std::unexpected(errnoError(errno));
  }
  return {};
}

Result<size_t> FileReader::Read(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t got = read(fd_, buf, n);
    if (got >= 0) {
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(errnoError(errno));
    }
  }
}

int64_t FileReader::Size() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

Status MemoryReader::Seek(int64_t offset) {
  if (offset < 0) {
    return std::unexpected(errnoError(EINVAL));
  }
  pos_ = static_cast<size_t>(offset);
  return {};
}

Result<size_t> MemoryReader::Read(uint8_t* buf, size_t n) {
  if (pos_ >= data_.size()) {
    return size_t{0};
  }
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<FileHeader> ReadFileHeader(ReadSeeker& r) {
  if (auto st = r.Seek(0); !st) {
    return std::unexpected(Wrapf(st.error(), "seek to file start: {}", st.error()));
  }
  std::array<uint8_t, HeaderSize> buf{};
  auto got = readFull(r, buf.data(), buf.size());
  if (!got) {
    return std::unexpected(Wrapf(got.error(), "read file header: {}", got.error()));
  }
  if (*got < buf.size()) {
    return std::unexpected(Error(*got == 0 ? "read file header: EOF" : "read file header: unexpected EOF"));
  }
  auto header = DeserializeFileHeader(buf);
  if (!header) {
    return std::unexpected(header.error());
  }
  if (!header->IsValid()) {
    return std::unexpected(Errorf("invalid file header: magic=0x{:X} version={} recordSize={}", header->Magic,
                                  header->Version, header->RecordSize));
  }
  return header;
}

namespace {

// walkRecordsInRange, also telling whether the visitor ended the walk (stopped), so a walk over
// two ranges hands the caller's visitor on as it is rather than through another wrapper.
Status walkRange(ReadSeeker& r, int64_t startOffset, int64_t endOffset, const RecordVisitor& visitor,
                 bool* stopped) {
  if (startOffset >= endOffset) {
    return {};
  }
  // A negative or overflowing position only comes from a damaged header.
  if (startOffset < 0 || startOffset > std::numeric_limits<int64_t>::max() - HeaderSize) {
    std::string where = startOffset < 0 ? std::to_string(startOffset + HeaderSize)
                                        : std::to_string(static_cast<uint64_t>(startOffset) + HeaderSize);
    return std::unexpected(Errorf("seek to offset {}: {}", where, ErrnoText(EINVAL)));
  }
  int64_t fileOffset = startOffset + HeaderSize;
  if (auto st = r.Seek(fileOffset); !st) {
    return std::unexpected(Wrapf(st.error(), "seek to offset {}: {}", fileOffset, st.error()));
  }
  int64_t numRecords = (endOffset - startOffset) / RecordSize;
  if (numRecords == 0) {
    return {};
  }
  std::array<uint8_t, kBatchBytes> buf;
  Record rec;
  int64_t processed = 0;
  while (processed < numRecords) {
    int64_t batch = std::min(readBufRecords, numRecords - processed);
    size_t want = static_cast<size_t>(batch * RecordSize);
    auto got = readFull(r, buf.data(), want);
    if (!got) {
      return std::unexpected(Wrapf(got.error(), "read record batch at index {}: {}", processed, got.error()));
    }
    if (*got < want) {
      return {};  // the file ends inside this batch
    }
    for (int64_t i = 0; i < batch; i++) {
      DecodeRecord(buf.data() + i * RecordSize, &rec);
      if (!visitor(rec)) {
        *stopped = true;
        return {};
      }
    }
    processed += batch;
  }
  return {};
}

}  // namespace

Status walkRecordsInRange(ReadSeeker& r, int64_t startOffset, int64_t endOffset,
                          const RecordVisitor& visitor) {
  bool stopped = false;
  return walkRange(r, startOffset, endOffset, visitor, &stopped);
}

Status WalkAllRecords(ReadSeeker& r, const FileHeader& header, const RecordVisitor& visitor) {
  if (header.WriteOffset == 0 && header.Wrapped == 0) {
    return {};
  }
  bool stopped = false;
  if (header.Wrapped == 0) {
    return walkRange(r, 0, header.WriteOffset, visitor, &stopped);
  }
  if (auto st = walkRange(r, header.WriteOffset, usableDataSize(header.DataSize), visitor, &stopped); !st) {
    return st;
  }
  if (stopped) {
    return {};
  }
  return walkRange(r, 0, header.WriteOffset, visitor, &stopped);
}

Result<std::vector<Record>> ReadAllRecords(ReadSeeker& r, const FileHeader& header) {
  std::vector<Record> out;
  out.reserve(reserveHint(r, VisibleRecordCount(header)));
  auto st = WalkAllRecords(r, header, [&](const Record& rec) {
    out.push_back(rec);
    return true;
  });
  if (!st) {
    return std::unexpected(st.error());
  }
  return out;
}

Result<std::vector<Record>> readRecordsInRange(ReadSeeker& r, int64_t startOffset, int64_t endOffset) {
  return collectRange(r, startOffset, endOffset, std::numeric_limits<int64_t>::max());
}

Result<std::vector<Record>> ReadTailRecords(ReadSeeker& r, const FileHeader& header, int64_t n) {
  if (n <= 0) {
    return std::vector<Record>{};
  }
  n = std::min(n, MaxTailRecords);
  int64_t totalRecords = VisibleRecordCount(header);
  if (totalRecords <= 0) {
    return std::vector<Record>{};
  }
  int64_t count = std::min(totalRecords, n);

  // Each range is capped at count records, so a damaged header cannot make a tail read hold
  // more than it asked for.
  std::vector<Record> out;
  for (const SlotRange& range : newestRanges(header, count)) {
    if (range.start >= range.end) {
      continue;
    }
    auto recs = collectRange(r, range.start, range.end, count);
    if (!recs) {
      return std::unexpected(recs.error());
    }
    out.insert(out.end(), recs->begin(), recs->end());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status WalkNewestRecords(ReadSeeker& r, const FileHeader& header, int64_t n, const RecordVisitor& visitor) {
  int64_t count = std::min(VisibleRecordCount(header), n);
  if (count <= 0) {
    return {};
  }
  // At most count records in all, whatever a damaged header makes of the ranges.
  int64_t left = count;
  bool stopped = false;
  auto counted = [&](const Record& rec) {
    if (!visitor(rec)) {
      stopped = true;
      return false;
    }
    return --left > 0;
  };
  for (const SlotRange& range : newestRanges(header, count)) {
    if (auto st = walkRecordsInRange(r, range.start, range.end, counted); !st) {
      return st;
    }
    if (stopped || left == 0) {
      break;
    }
  }
  return {};
}

}  // namespace lumo::ringlog
