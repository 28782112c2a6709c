// The agent's own control group: which cgroup version the host runs, the memory and CPU limits
// of the agent's cgroup (read once, when the reader is made) and its current memory and CPU
// usage (read on demand). Everything comes from the cgroup file system, the process's
// membership file and /proc; nothing is written.
//
// The usage is the cgroup's when the agent owns its cgroup (its systemd unit). When the cgroup
// holds other processes as well (the agent started from a shell, inside a session's scope),
// the cgroup's figures would be theirs too, so the usage is the process's own instead: its
// resident memory from /proc/<pid>/status and its CPU time from /proc/<pid>/stat. Which one
// is decided once, when the reader is made; the agent's own children do not count.
// Inside a container the cgroup may show no limit files, or no cgroup be mounted at all: the
// process is then measured alone, without limits, rather than not at all.
//
// A reader is used by one thread at a time (the monitor reads it under its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/utils/error.h"

namespace lumo::selfmonitor {

enum CgroupVersion : int {
  CgroupUnknown = 0,
  CgroupV1 = 1,
  CgroupV2 = 2,
};

struct MemLimit {
  uint64_t Bytes = 0;  // 0 without a limit
  bool HasLimit = false;

  bool operator==(const MemLimit&) const = default;
};

struct CpuLimits {
  double QuotaPct = 0;  // quota / period * 100: 200 means two processors
  bool HasLimit = false;

  bool operator==(const CpuLimits&) const = default;
};

struct MemSample {
  uint64_t Anon = 0;   // anonymous memory, bytes: the agent's resident size
  uint64_t Total = 0;  // total memory usage, bytes (the process's: its resident size)
};

// "{Bytes:0 HasLimit:false}", "{QuotaPct:200 HasLimit:true}"
std::string FormatMemLimit(const MemLimit& l);
std::string FormatCpuLimits(const CpuLimits& l);

class CgroupReader {
 public:
  virtual ~CgroupReader() = default;
  virtual selfmonitor::CpuLimits CpuLimits() const = 0;
  virtual MemLimit MemoryLimit() const = 0;
  // Total CPU time used by the cgroup so far, microseconds.
  [[nodiscard]] virtual Result<uint64_t> ReadCpuUsageMicro() = 0;
  [[nodiscard]] virtual Result<MemSample> ReadMemory() = 0;
  virtual CgroupVersion Version() const = 0;
  // How many other processes the cgroup held when the reader was made; above 0 the usage
  // read is this process's own.
  virtual int OtherProcesses() const { return 0; }
  // Why the cgroup's limits could not be read, empty when they were; when set, the usage read
  // is this process's own and there are no limits.
  virtual std::string LimitsUnreadable() const { return {}; }
};

inline constexpr std::string_view DefaultCgroupRoot = "/sys/fs/cgroup";
inline constexpr std::string_view DefaultSelfCgroupPath = "/proc/self/cgroup";
inline constexpr std::string_view DefaultProcRoot = "/proc";

// A version 1 memory limit at or above this means no limit.
inline constexpr uint64_t memoryUnlimitedV1Threshold = uint64_t{1} << 62;

// newCgroupReaderFromRoot on the host's cgroup mount, this process's membership file and /proc.
[[nodiscard]] Result<std::unique_ptr<CgroupReader>> NewCgroupReader();

// Finds the cgroup named in selfCgroupPath under the cgroup file system mounted at root and
// reads its limits, then its member list (cgroup.procs) to tell whether process pid owns it
// (processes whose parent is pid, read from procRoot, belong to it). Fails when the version
// cannot be told, the membership file cannot be read or parsed, or (version 2) a limit file
// cannot be read or parsed; in version 1 only the memory limit can fail it, a CPU limit that
// cannot be read is left absent. A member list that cannot be read, or an empty procRoot,
// counts as owned. With a procRoot none of these failures fails: the reader then measures
// process pid without limits and LimitsUnreadable says why.
[[nodiscard]] Result<std::unique_ptr<CgroupReader>> newCgroupReaderFromRoot(const std::string& root,
                                                                            const std::string& selfCgroupPath,
                                                                            const std::string& procRoot = "",
                                                                            int pid = 0);

// The parsers of the cgroup files, on their text.

// The agent's cgroup paths, as listed in the membership file.
struct SelfCgroupPaths {
  std::string memory;
  std::string cpu;

  bool operator==(const SelfCgroupPaths&) const = default;
};

[[nodiscard]] Result<CgroupVersion> detectCgroupVersion(const std::string& root);
// Version 2: the path of the "0::<path>" line for both; version 1: the paths of the memory
// and of the cpu/cpuacct hierarchies.
[[nodiscard]] Result<SelfCgroupPaths> parseSelfCgroupPath(std::string_view content, CgroupVersion version);
// cpu.max of version 2: "max <period>" or "<quota> <period>".
[[nodiscard]] Result<selfmonitor::CpuLimits> parseCpuMax(std::string_view content);
// memory.max of version 2: "max" or a byte count.
[[nodiscard]] Result<MemLimit> parseMemoryMax(std::string_view content);
// memory.limit_in_bytes of version 1.
[[nodiscard]] Result<MemLimit> parseMemoryLimitV1(std::string_view content);
// cpu.cfs_quota_us and cpu.cfs_period_us of version 1.
[[nodiscard]] Result<selfmonitor::CpuLimits> parseCfsQuota(std::string_view quota, std::string_view period);
// The value of the "<field> <number>" line of memory.stat ("anon" in version 2, "rss" in 1).
[[nodiscard]] Result<uint64_t> parseMemoryStat(std::string_view content, std::string_view field);
// usage_usec of cpu.stat (version 2), microseconds.
[[nodiscard]] Result<uint64_t> parseCpuStatUsage(std::string_view content);
// cpuacct.usage (version 1, nanoseconds) in microseconds.
[[nodiscard]] Result<uint64_t> parseCpuacctUsage(std::string_view content);
// RssAnon (Anon) and VmRSS (Total) of /proc/<pid>/status, in bytes.
[[nodiscard]] Result<MemSample> parseProcStatusMemory(std::string_view content);
// utime + stime of /proc/<pid>/stat in microseconds, at ticksPerSecond clock ticks a second.
[[nodiscard]] Result<uint64_t> parseProcStatCpuMicro(std::string_view content, int64_t ticksPerSecond);
// The parent pid of /proc/<pid>/stat.
[[nodiscard]] Result<int> parseProcStatParent(std::string_view content);

}  // namespace lumo::selfmonitor
