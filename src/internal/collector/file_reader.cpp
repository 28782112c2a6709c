#include "internal/collector/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumo::collector {

Result<std::unique_ptr<fileReader>> fileReader::Open(std::shared_ptr<RecordSource> source, size_t bufferSize,
                                                     size_t readSize) {
  if (auto opened = source->Open(); !opened) {
    return std::unexpected(opened.error());
  }
  std::unique_ptr<fileReader> reader(new fileReader(
      std::move(source), std::max<size_t>(bufferSize, minBufferSize), std::max<size_t>(readSize, 1)));
  reader->open_ = true;
  return reader;
}

Result<std::unique_ptr<fileReader>> fileReader::Open(const std::string& path, size_t bufferSize,
                                                     size_t readSize) {
  return Open(std::make_shared<FileSource>(path), bufferSize, readSize);
}

fileReader::fileReader(std::shared_ptr<RecordSource> source, size_t bufferSize, size_t readSize)
    : source_(std::move(source)),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(bufferSize)),
      cap_(bufferSize),
      readSize_(std::min(readSize, bufferSize)) {}

fileReader::~fileReader() {
  close();
}

void fileReader::close() {
  if (open_) {
    source_->Close();
    open_ = false;
  }
}

size_t fileReader::fillSlow(size_t n) {
  if (begin_ > 0) {
    // Only a partial item is left over, so the move is short, and every read lands at the
    // front of the buffer, in lines the last records were parsed from.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < n && end_ < cap_ && open_) {
    // After the data ran dry the next read asks for little: on some stream files (FUSE with
    // direct I/O) the kernel prepares the whole requested range even for an empty read. Once
    // data flows again, reads go back to the full read size.
    size_t want = std::min(cap_ - end_, readSize_);
    if (lastReadEmpty_) {
      want = std::min(want, std::max(dryReadSize, n - end_));
    }
    size_t got = source_->Read(buf_.get() + end_, want);
    if (got == 0) {
      readErrno_ = source_->ReadErrno();
      emptyReads_++;
      lastReadEmpty_ = true;
      break;
    }
    readErrno_ = 0;
    lastReadEmpty_ = false;
    bytesRead_ += got;
    end_ += got;
  }
  return end_ - begin_;
}

}  // namespace lumo::collector
