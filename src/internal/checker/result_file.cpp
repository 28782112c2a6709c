#include "internal/checker/result_file.h"

#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

#include "internal/checker/sys.h"
#include "internal/checker/time_text.h"

namespace lumo::checker {
namespace {

using std::chrono::seconds;

// The result-file patterns, compiled once on first use and only read afterwards.
const RE2& blockHeaderRegexp() {
  static const RE2 re(R"(^\[STATS\](?:\[([^\]]+)\])?$)");
  return re;
}
const RE2& blockTimestampRegexp() {
  static const RE2 re(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:[+-]\d{2}:\d{2}|[Zz])))");
  return re;
}
const RE2& metricsLineRegexp() {
  static const RE2 re(R"((\w+Metrics)(?:\[source_ip=[^\]]+\])?:\s*cnt=(\d+)\s+avg=([0-9]+(?:\.[0-9]+)?))");
  return re;
}

}  // namespace

std::string BlockTime::String() const {
  auto local = time + seconds(offsetSec);
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(std::chrono::floor<seconds>(local - days));
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (offsetSec == 0) {
    return out + "Z";
  }
  int a = std::abs(offsetSec);
  return out + fmt::format("{}{:02d}:{:02d}", offsetSec < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::optional<BlockTime> parseRFC3339Offset(std::string_view text) {
  // The agent writes "Z" for offset zero (hosts on UTC), a numeric offset otherwise.
  const bool utcLetter = text.size() == 20 && (text[19] == 'Z' || text[19] == 'z');
  if ((text.size() != 25 && !utcLetter) || text[10] != 'T') {
    return std::nullopt;
  }
  auto civil = parseDateAndClock(text.substr(0, 10), text.substr(11, 8));
  if (!civil) {
    return std::nullopt;
  }
  auto utc = civilAsUTC(*civil);
  if (!utc) {
    return std::nullopt;
  }
  if (utcLetter) {
    return BlockTime{*utc, 0};
  }
  std::string_view zone = text.substr(19);
  if (zone[3] != ':') {
    return std::nullopt;
  }
  std::string compact = std::string(zone.substr(0, 3)) + std::string(zone.substr(4, 2));
  auto off = parseNumericZone(compact);
  if (!off) {
    return std::nullopt;
  }
  return BlockTime{*utc - seconds(*off), *off};
}

namespace {

// Finds the two latest rounds from lines handed in last to first, keeping only the latest
// block's lines and the previous round's header and time line, so a file of many rounds is
// never held whole. Each line is handed over and kept as it is, never copied, so a long line
// is held once.
class lastTwoScanner {
 public:
  // Takes the line before the ones taken so far; true once both blocks are known.
  bool Take(std::string line) {
    std::string sourceIP;
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.starts_with("[STATS]") && RE2::FullMatch(trimmed, blockHeaderRegexp(), &sourceIP)) {
      if (takeHeader(line, std::move(sourceIP))) {
        return true;
      }
      next_ = std::move(line);
      nextInAfter_ = false;
    } else if (!out_.latest) {
      after_.push_back(std::move(line));
      nextInAfter_ = true;
    } else {
      next_ = std::move(line);
      nextInAfter_ = false;
    }
    haveNext_ = true;
    return false;
  }

  lastTwoBlocks Result() && { return std::move(out_); }

 private:
  // The line after the one being taken.
  std::string& next() { return nextInAfter_ ? after_.back() : next_; }

  bool takeHeader(const std::string& line, std::string sourceIP) {
    std::optional<BlockTime> ts;
    std::string stamp;
    if (haveNext_ && RE2::PartialMatch(TrimSpace(next()), blockTimestampRegexp(), &stamp)) {
      ts = parseRFC3339Offset(stamp);
    }
    if (out_.latest && out_.latest->timestamp && ts && out_.latest->timestamp->time == ts->time) {
      return false;  // another block of the latest round
    }
    resultBlock block{"STATS", std::move(sourceIP), ts, {line}};
    if (!out_.latest) {
      block.lines.insert(block.lines.end(), std::make_move_iterator(after_.rbegin()),
                         std::make_move_iterator(after_.rend()));
      after_.clear();
      out_.latest = std::move(block);
      return false;
    }
    if (haveNext_) {
      block.lines.push_back(std::move(next()));
    }
    out_.previous = std::move(block);
    return true;
  }

  lastTwoBlocks out_;
  std::vector<std::string> after_;  // the lines after the latest header, last first
  std::string next_;                // the line after the one being taken, unless it is in after_
  bool nextInAfter_ = false;
  bool haveNext_ = false;
};

// Reads n bytes at off into p; 0 or the errno of the failure (EIO at an early end).
int preadFull(int fd, char* p, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return r < 0 ? errno : EIO;
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}

// [begin, end) of fd as one string of exactly that size.
Result<std::string> readRange(int fd, const std::string& path, off_t begin, off_t end) {
  const size_t size = static_cast<size_t>(end - begin);
  std::string out;
  int err = 0;
  // g++ 12's resize_and_overwrite may hand the callback more than the size asked for (its new
  // capacity), so the callback uses size.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    err = preadFull(fd, p, size, begin);
    return err == 0 ? size : 0;
  });
  if (err != 0) {
    return std::unexpected(SysError("read", path, err));
  }
  return out;
}

}  // namespace

lastTwoBlocks parseLastTwoResultBlocks(std::string_view content) {
  lastTwoScanner scan;
  auto lines = Split(content, '\n');
  for (size_t i = lines.size(); i-- > 0;) {
    if (scan.Take(std::string(lines[i]))) {
      break;
    }
  }
  return std::move(scan).Result();
}

Result<lastTwoBlocks> readLastTwoResultBlocks(const std::string& path, size_t chunkSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(SysError("stat", path, errno));
  }
  // Reads backwards a chunk at a time, looking for line feeds. A line within the chunk is
  // handed over from it; a line that began in an earlier chunk is read again from the file as
  // a whole once its start is found, so what is held of it is one string of its size.
  lastTwoScanner scan;
  std::string chunk(chunkSize, '\0');
  off_t lineEnd = st.st_size;  // end of the line whose start is being looked for
  off_t pos = st.st_size;
  bool done = false;
  while (pos > 0 && !done) {
    size_t want = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(chunkSize)));
    pos -= static_cast<off_t>(want);
    if (int err = preadFull(fd, chunk.data(), want, pos); err != 0) {
      return std::unexpected(SysError("read", path, err));
    }
    std::string_view text(chunk.data(), want);
    for (size_t end = text.size(), nl;
         !done && (nl = text.substr(0, end).rfind('\n')) != std::string_view::npos; end = nl) {
      const off_t lineStart = pos + static_cast<off_t>(nl) + 1;
      if (lineEnd <= pos + static_cast<off_t>(want)) {
        done = scan.Take(std::string(text.substr(nl + 1, static_cast<size_t>(lineEnd - lineStart))));
      } else {
        auto line = readRange(fd, path, lineStart, lineEnd);
        if (!line) {
          return std::unexpected(line.error());
        }
        done = scan.Take(std::move(*line));
      }
      lineEnd = pos + static_cast<off_t>(nl);
    }
  }
  if (!done) {
    // The file's first line.
    auto line = readRange(fd, path, 0, lineEnd);
    if (!line) {
      return std::unexpected(line.error());
    }
    scan.Take(std::move(*line));
  }
  return std::move(scan).Result();
}

std::vector<metricsEntry> parseMetricsEntries(const resultBlock& block) {
  std::vector<metricsEntry> entries;
  for (const auto& line : block.lines) {
    std::string name, cnt, avg;
    if (!RE2::PartialMatch(TrimSpace(line), metricsLineRegexp(), &name, &cnt, &avg)) {
      continue;
    }
    metricsEntry e;
    e.name = block.sourceIP.empty() ? name : fmt::format("{}[source_ip={}]", name, block.sourceIP);
    auto n = ParseInt(cnt);
    e.cnt = n ? *n : INT64_MAX;  // only digits match, so a failure is an overflow
    e.avg = std::strtod(avg.c_str(), nullptr);
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace lumo::checker
