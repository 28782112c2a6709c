// The process_* families every Prometheus client library exports for its own process, read
// from procfs: CPU time, resident and virtual memory, start time, open and maximum descriptors;
// and the lines the process's loggers dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumo::exporter {

struct ProcessStats {
  double cpuSeconds = 0;        // user + system time
  uint64_t residentBytes = 0;   // resident set size
  uint64_t virtualBytes = 0;    // virtual memory size
  double startTimeSeconds = 0;  // since the Unix epoch
  std::optional<uint64_t> openFds;
  std::optional<uint64_t> maxFds;  // the soft limit; absent when unlimited or unreadable
  uint64_t logLinesDropped = 0;    // log::DroppedLinesInProcess()
};

// The figures of the process whose procfs directory is procSelf ("/proc/self"), with the boot
// time taken from procStat ("/proc/stat"). Absent when the stat file cannot be read or parsed;
// descriptor figures are absent on their own when their files cannot be read.
[[nodiscard]] std::optional<ProcessStats> ReadProcessStats(const std::string& procSelf = "/proc/self",
                                                           const std::string& procStat = "/proc/stat");

class MetricWriter;

// ProcessStats as families of w; nothing when the figures cannot be read.
void WriteProcessMetrics(MetricWriter& w, const std::optional<ProcessStats>& stats);
// ProcessStats as exposition lines (HELP, TYPE and sample of each family), ready to be appended
// to a scrape. Empty when the figures cannot be read.
[[nodiscard]] std::string RenderProcessMetrics(const std::optional<ProcessStats>& stats);
[[nodiscard]] inline std::string RenderProcessMetrics() {
  return RenderProcessMetrics(ReadProcessStats());
}

}  // namespace lumo::exporter
