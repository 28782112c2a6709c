#include "internal/exporter/process_metrics.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "internal/exporter/exposition.h"

namespace lumo::exporter {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) {
      i++;
    }
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') {
      i++;
    }
    if (i > start) {
      out.push_back(text.substr(start, i - start));
    }
  }
  return out;
}

std::optional<uint64_t> bootTime(const std::string& procStat) {
  auto text = readFile(procStat);
  if (!text) {
    return std::nullopt;
  }
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("btime ")) {
      return parseUnsigned(std::string_view(line).substr(6));
    }
  }
  return std::nullopt;
}

// "Max open files            1024                 4096                 files"
std::optional<uint64_t> softFdLimit(const std::string& limitsPath) {
  auto text = readFile(limitsPath);
  if (!text) {
    return std::nullopt;
  }
  std::istringstream in(*text);
  std::string line;
  constexpr std::string_view kKey = "Max open files";
  while (std::getline(in, line)) {
    if (line.starts_with(kKey)) {
      auto f = fields(std::string_view(line).substr(kKey.size()));
      return f.empty() ? std::nullopt : parseUnsigned(f[0]);  // "unlimited" does not parse
    }
  }
  return std::nullopt;
}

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
  auto stat = readFile(procSelf + "/stat");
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
  auto f = fields(std::string_view(*stat).substr(close + 1));
  constexpr size_t kUtime = 11, kStime = 12, kStartTime = 19, kVsize = 20, kRss = 21;
  if (f.size() <= kRss) {
    return std::nullopt;
  }
  auto utime = parseUnsigned(f[kUtime]);
  auto stime = parseUnsigned(f[kStime]);
  auto start = parseUnsigned(f[kStartTime]);
  auto vsize = parseUnsigned(f[kVsize]);
  auto rss = parseUnsigned(f[kRss]);
  if (!utime || !stime || !start || !vsize || !rss) {
    return std::nullopt;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  ProcessStats out;
  out.cpuSeconds = static_cast<double>(*utime + *stime) / ticks;
  out.residentBytes = *rss * pageSize;
  out.virtualBytes = *vsize;
  out.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(*start) / ticks;
  out.openFds = countFds(procSelf + "/fd");
  out.maxFds = softFdLimit(procSelf + "/limits");
  return out;
}

std::string RenderProcessMetrics(const std::optional<ProcessStats>& stats) {
  TextWriter w;
  WriteProcessMetrics(w, stats);
  return std::move(w.Text());
}

void WriteProcessMetrics(MetricWriter& w, const std::optional<ProcessStats>& stats) {
  if (!stats) {
    return;
  }
  w.Single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           stats->cpuSeconds);
  w.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           static_cast<double>(stats->residentBytes));
  w.Single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           static_cast<double>(stats->virtualBytes));
  w.Single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           stats->startTimeSeconds);
  if (stats->openFds) {
    w.Single("process_open_fds", "gauge", "Number of open file descriptors.",
             static_cast<double>(*stats->openFds));
  }
  if (stats->maxFds) {
    w.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
             static_cast<double>(*stats->maxFds));
  }
}

}  // namespace lumo::exporter
