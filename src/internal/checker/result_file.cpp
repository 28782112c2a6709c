#include "internal/checker/result_file.h"

#include <re2/re2.h>

#include <climits>
#include <cstdlib>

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

lastTwoBlocks parseLastTwoResultBlocks(std::string_view content) {
  lastTwoBlocks out;
  auto lines = Split(content, '\n');
  for (size_t i = lines.size(); i-- > 0;) {
    std::string sourceIP;
    if (!RE2::FullMatch(TrimSpace(lines[i]), blockHeaderRegexp(), &sourceIP)) {
      continue;
    }
    std::optional<BlockTime> ts;
    if (i + 1 < lines.size()) {
      std::string stamp;
      if (RE2::PartialMatch(TrimSpace(lines[i + 1]), blockTimestampRegexp(), &stamp)) {
        ts = parseRFC3339Offset(stamp);
      }
    }
    if (out.latest && out.latest->timestamp && ts && out.latest->timestamp->time == ts->time) {
      continue;  // another block of the latest round
    }
    resultBlock block{
        "STATS", std::move(sourceIP), ts, {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()}};
    if (!out.latest) {
      out.latest = std::move(block);
      continue;
    }
    out.previous = std::move(block);
    break;
  }
  return out;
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
