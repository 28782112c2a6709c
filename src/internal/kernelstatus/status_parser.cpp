/*
 * Reads "key: value" status text in pieces and gathers the counters of the known keys. The
 * ParseStatus that takes a read function does the work: it cuts the bytes into lines and gives
 * each to handleLine, while the overloads for text in memory and for a StatusFile only supply such
 * a function. A line that cannot be used is counted in skipped and parsing goes on. A read error
 * or an over-long line sets err and ends the parse, with the counters found so far still in the
 * result.
 */
#include "internal/kernelstatus/status_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "internal/utils/format.h"
#include "internal/utils/log/logger.h"
#include "internal/utils/parse.h"

namespace lumo::kernelstatus {
namespace {

constexpr size_t readChunkBytes = 64 * 1024;

// Asked before each message is built, so quoting costs nothing when debug logging is off; a null
// logger is allowed.
bool debugOn(log::Logger* logger) {
  return logger != nullptr && logger->Enabled(log::LevelDebug);
}

// One line, without its line feed.
void handleLine(std::string_view raw, const std::unordered_set<std::string_view>& known, log::Logger* logger,
                StatusParseResult& out) {
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() == '#') {
    out.skipped++;
    return;
  }
  size_t colon = line.find(':');
  // The line is already trimmed, so ":5", "dropped:" and "dropped:  " are all malformed. Only the
  // first colon splits.
  if (colon == std::string_view::npos || colon == 0 || colon == line.size() - 1) {
    out.skipped++;
    if (debugOn(logger)) {
      logger->Debugf("kernelstatus: skip malformed line: {}", Quote(line));
    }
    return;
  }
  // Trimmed again on both sides of the colon, so "dropped : 5" still gives the key dropped.
  std::string_view key = TrimSpace(line.substr(0, colon));
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (!known.contains(key)) {
    out.skipped++;
    if (debugOn(logger)) {
      logger->Debugf("kernelstatus: unknown key {} (skipped)", Quote(key));
    }
    return;
  }
  // A bad value leaves an earlier good value of the same key in place.
  auto parsed = ParseUint(value);
  if (!parsed) {
    out.skipped++;
    if (debugOn(logger)) {
      logger->Debugf("kernelstatus: parse value failed for key {}: {}", Quote(key), parsed.error());
    }
    return;
  }
  // The last line for a key wins: "dropped: 1" and then "dropped: 4" leaves 4.
  auto it = out.metrics.find(key);
  if (it == out.metrics.end()) {
    out.metrics.emplace(std::string(key), *parsed);
  } else {
    it->second = *parsed;
  }
}

Error lineTooLong() {
  return Errorf("status line too long (over {} bytes)", maxStatusLineBytes);
}

}  // namespace

std::span<const std::string_view> KnownKeys(bool enableAllMetrics) {
  if (enableAllMetrics) {
    return AllKnownKeys;
  }
  return DefaultKnownKeys;
}

std::unordered_set<std::string_view> buildKnownKeySet(std::span<const std::string_view> keys) {
  // The set holds views, so the text behind keys must outlive it.
  return std::unordered_set<std::string_view>(keys.begin(), keys.end());
}

StatusParseResult ParseStatus(const StatusReadFunc& read, std::span<const std::string_view> keys,
                              log::Logger* logger) {
  auto known = buildKnownKeySet(keys);
  StatusParseResult out;
  // pending holds the bytes after the last line feed seen so far.
  std::string pending;
  auto chunk = std::make_unique_for_overwrite<char[]>(readChunkBytes);
  // The first bytes of pending that are known to hold no line feed, so small reads do not
  // rescan a long line over and over.
  size_t scanned = 0;
  bool eof = false;
  while (true) {
    size_t start = 0;
    // After "drop" scanned is 4; with "ped: 1\n" appended the search starts there and finds the
    // line feed at 10, while start is still 0, so the line is whole.
    size_t nl = pending.find('\n', scanned);
    while (nl != std::string::npos) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      if (line.size() > maxStatusLineBytes) {
        out.err = lineTooLong();
        return out;
      }
      handleLine(line, known, logger, out);
      start = nl + 1;
      nl = pending.find('\n', start);
    }
    // The finished lines go in one erase, after the last view into pending has been used.
    pending.erase(0, start);
    scanned = pending.size();
    // Bounds the memory for input without line feeds: pending exceeds the limit by at most one
    // chunk.
    if (pending.size() > maxStatusLineBytes) {
      out.err = lineTooLong();
      return out;
    }
    // Tested after the scan, so a last line without a line feed is still handled.
    if (eof) {
      if (!pending.empty()) {
        std::string_view line = pending;
        if (line.back() == '\r') {
          line.remove_suffix(1);
        }
        handleLine(line, known, logger, out);
      }
      return out;
    }
    auto n = read(chunk.get(), readChunkBytes);
    if (!n) {
      out.err = n.error();
      return out;
    }
    // The limit keeps a reader that reports too large a count from taking the copy past the
    // buffer.
    pending.append(chunk.get(), std::min(*n, readChunkBytes));
    // Only a read of 0 bytes is the end; a short read just leads to another.
    eof = *n == 0;
  }
}

StatusParseResult ParseStatus(std::string_view content, std::span<const std::string_view> keys,
                              log::Logger* logger) {
  size_t pos = 0;
  return ParseStatus(
      [&](char* buf, size_t n) -> Result<size_t> {
        // Becomes 0 once the content is used up, which the parser takes as the end.
        size_t take = std::min(n, content.size() - pos);
        std::memcpy(buf, content.data() + pos, take);
        pos += take;
        return take;
      },
      keys, logger);
}

Result<StatusFile> StatusFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  return StatusFile(fd, path);
}

StatusFile::StatusFile(StatusFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Exactly one object owns the descriptor; -1 keeps the emptied one from closing it.
  other.fd_ = -1;
}

StatusFile& StatusFile::operator=(StatusFile&& other) noexcept {
  // Without this test, assigning a file to itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

StatusFile::~StatusFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<size_t> StatusFile::Read(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) {
      return static_cast<size_t>(got);
    }
    // A read interrupted by a signal is repeated and not reported as a failure.
    if (errno != EINTR) {
      return std::unexpected(SysError("read", path_, errno));
    }
  }
}

StatusParseResult ParseStatus(StatusFile& file, std::span<const std::string_view> keys, log::Logger* logger) {
  return ParseStatus([&file](char* buf, size_t n) { return file.Read(buf, n); }, keys, logger);
}

}  // namespace lumo::kernelstatus
