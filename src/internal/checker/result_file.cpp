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
// never held whole.
class lastTwoScanner {
 public:
  // Takes the line before the ones taken so far; true once both blocks are known.
  bool Take(std::string_view line) {
    std::string sourceIP;
    if (RE2::FullMatch(TrimSpace(line), blockHeaderRegexp(), &sourceIP)) {
      if (takeHeader(line, std::move(sourceIP))) {
        return true;
      }
    } else if (!out_.latest) {
      after_.emplace_back(line);
    }
    next_.assign(line);
    haveNext_ = true;
    return false;
  }

  lastTwoBlocks Result() && { return std::move(out_); }

 private:
  bool takeHeader(std::string_view line, std::string sourceIP) {
    std::optional<BlockTime> ts;
    std::string stamp;
    if (haveNext_ && RE2::PartialMatch(TrimSpace(next_), blockTimestampRegexp(), &stamp)) {
      ts = parseRFC3339Offset(stamp);
    }
    if (out_.latest && out_.latest->timestamp && ts && out_.latest->timestamp->time == ts->time) {
      return false;  // another block of the latest round
    }
    resultBlock block{"STATS", std::move(sourceIP), ts, {std::string(line)}};
    if (!out_.latest) {
      block.lines.insert(block.lines.end(), std::make_move_iterator(after_.rbegin()),
                         std::make_move_iterator(after_.rend()));
      after_.clear();
      out_.latest = std::move(block);
      return false;
    }
    if (haveNext_) {
      block.lines.push_back(next_);
    }
    out_.previous = std::move(block);
    return true;
  }

  lastTwoBlocks out_;
  std::vector<std::string> after_;  // the lines after the latest header, last first
  std::string next_;                // the line after the one being taken
  bool haveNext_ = false;
};

}  // namespace

lastTwoBlocks parseLastTwoResultBlocks(std::string_view content) {
  lastTwoScanner scan;
  auto lines = Split(content, '\n');
  for (size_t i = lines.size(); i-- > 0;) {
    if (scan.Take(lines[i])) {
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
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SysError("stat", path, err));
  }
  // Reads backwards a chunk at a time; carry holds the start of the line the later chunk
  // began in the middle of.
  lastTwoScanner scan;
  std::string chunk(chunkSize, '\0');
  std::string carry;
  off_t pos = st.st_size;
  bool done = false;
  while (pos > 0 && !done) {
    size_t want = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(chunkSize)));
    pos -= static_cast<off_t>(want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, chunk.data() + got, want - got, pos + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        ::close(fd);
        return std::unexpected(SysError("read", path, err));
      }
      got += static_cast<size_t>(n);
    }
    std::string_view text(chunk.data(), want);
    size_t end = text.size();
    for (size_t nl; !done && (nl = text.substr(0, end).rfind('\n')) != std::string_view::npos; end = nl) {
      carry.insert(0, text.substr(nl + 1, end - nl - 1));
      done = scan.Take(carry);
      carry.clear();
    }
    carry.insert(0, text.substr(0, end));
  }
  if (!done) {
    scan.Take(carry);  // the file's first line
  }
  ::close(fd);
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
