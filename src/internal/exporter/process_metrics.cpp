/*
 * Turns a process's procfs files into a ProcessStats and writes that out as metric families.
 * ReadProcessStats needs the stat line and the boot time and gives up without either, while the
 * descriptor count and limit may each be missing on their own. WriteProcessMetrics takes the
 * finished figures and does no reading, so it serves whichever MetricWriter it is handed;
 * RenderProcessMetrics is the same path with a TextWriter.
 */
#include "internal/exporter/process_metrics.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "internal/exporter/exposition.h"
#include "internal/utils/format.h"
#include "internal/utils/log/logger.h"
#include "internal/utils/parse.h"
#include "internal/utils/stream.h"

namespace lumo::exporter {
namespace {

using utils::ReadWholeFile;

// Drops ParseUint's error, so callers have only presence to test.
std::optional<uint64_t> number(std::string_view text) {
  auto v = ParseUint(text);
  return v ? std::optional<uint64_t>(*v) : std::nullopt;
}

std::optional<uint64_t> bootTime(const std::string& procStat) {
  auto text = ReadWholeFile(procStat);
  if (!text) {
    return std::nullopt;
  }
  // Other lines may come before the one wanted; "btime 1700000000" gives 1700000000, and a file
  // without such a line gives nothing.
  for (std::string_view line : Split(*text, '\n')) {
    if (line.starts_with("btime ")) {
      return number(line.substr(6));
    }
  }
  return std::nullopt;
}

// "Max open files            1024                 4096                 files"
std::optional<uint64_t> softFdLimit(const std::string& limitsPath) {
  auto text = ReadWholeFile(limitsPath);
  if (!text) {
    return std::nullopt;
  }
  constexpr std::string_view kKey = "Max open files";
  for (std::string_view line : Split(*text, '\n')) {
    if (line.starts_with(kKey)) {
      // The key itself holds spaces, so it is cut off by length before splitting; the soft limit
      // is then field 0 and the hard limit field 1.
      auto f = Fields(line.substr(kKey.size()));
      return f.empty() ? std::nullopt : number(f[0]);  // "unlimited" does not parse
    }
  }
  return std::nullopt;
}

// Counts directory entries. For the process's own fd directory this includes the descriptor that
// is open to list it.
std::optional<uint64_t> countFds(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::nullopt;
    }
    n++;
  }
  return n;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats(const std::string& procSelf, const std::string& procStat) {
  auto stat = ReadWholeFile(procSelf + "/stat");
  auto boot = bootTime(procStat);
  if (!stat || !boot) {
    return std::nullopt;
  }
  // The command name in parentheses may hold spaces and parentheses: the fields start after
  // the last ')'. Counted from there, field 3 (state) is index 0.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  auto f = Fields(std::string_view(*stat).substr(close + 1));
  // An index is the procfs field number less 3: utime is field 14, hence 11, and rss is field 24,
  // hence 21.
  constexpr size_t kUtime = 11, kStime = 12, kStartTime = 19, kVsize = 20, kRss = 21;
  // kRss is the highest index read, so this one check covers the other four.
  if (f.size() <= kRss) {
    return std::nullopt;
  }
  auto utime = number(f[kUtime]);
  auto stime = number(f[kStime]);
  auto start = number(f[kStartTime]);
  auto vsize = number(f[kVsize]);
  auto rss = number(f[kRss]);
  if (!utime || !stime || !start || !vsize || !rss) {
    return std::nullopt;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  ProcessStats out;
  // CPU times are in clock ticks: 250 + 150 ticks at 100 a second are 4 seconds.
  out.cpuSeconds = static_cast<double>(*utime + *stime) / ticks;
  // rss is counted in pages, vsize already in bytes: 300 pages of 4096 bytes are 1228800.
  out.residentBytes = *rss * pageSize;
  out.virtualBytes = *vsize;
  // The start is in ticks after boot, so 12345 ticks at 100 a second add 123.45 seconds to btime.
  out.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(*start) / ticks;
  out.openFds = countFds(procSelf + "/fd");
  out.maxFds = softFdLimit(procSelf + "/limits");
  out.logLinesDropped = log::DroppedLinesInProcess();
  return out;
}

std::string RenderProcessMetrics(const std::optional<ProcessStats>& stats) {
  TextWriter w;
  WriteProcessMetrics(w, stats);
  // Text returns a reference into the local writer; the move hands its buffer over without a copy.
  return std::move(w.Text());
}

void WriteProcessMetrics(MetricWriter& w, const std::optional<ProcessStats>& stats) {
  if (!stats) {
    return;
  }
  w.Single("process_cpu_seconds_total", MetricType::Counter,
           "Total user and system CPU time spent in seconds.", stats->cpuSeconds);
  w.Single("process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes.",
           static_cast<double>(stats->residentBytes));
  w.Single("process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory size in bytes.",
           static_cast<double>(stats->virtualBytes));
  w.Single("process_start_time_seconds", MetricType::Gauge,
           "Start time of the process since unix epoch in seconds.", stats->startTimeSeconds);
  // An absent figure leaves its family out, since a 0 would read as a measured value.
  if (stats->openFds) {
    w.Single("process_open_fds", MetricType::Gauge, "Number of open file descriptors.",
             static_cast<double>(*stats->openFds));
  }
  if (stats->maxFds) {
    w.Single("process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors.",
             static_cast<double>(*stats->maxFds));
  }
  w.Single("lumo_log_lines_dropped_total", MetricType::Counter,
           "Log lines the agent dropped because they came faster than its log writer wrote them.",
           static_cast<double>(stats->logLinesDropped));
}

}  // namespace lumo::exporter
