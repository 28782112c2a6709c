/*
 * Measures the CPU and memory use of a process and finds the limits set on it, from Linux cgroup
 * files of version 1 or 2 or, failing that, from /proc. Construction detects the version, looks up
 * the process's cgroup in its membership file, reads the limits once and stores the paths of the
 * usage files. Later reads open those files anew, but limits and the choice of source stay as they
 * were at construction. If the cgroup holds unrelated processes or its limits cannot be read,
 * usage comes from the process's own /proc entries. The parsers work on text alone and report bad
 * input as error values.
 */
#include "internal/selfmonitor/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/utils/format.h"
#include "internal/utils/parse.h"
#include "internal/utils/stream.h"

namespace lumo::selfmonitor {
namespace {

namespace fs = std::filesystem;

// ReadWholeFile with the failure as "read <path>: <cause>".
Result<std::string> readWrapped(const std::string& path) {
  auto content = utils::ReadWholeFile(path);
  if (!content) {
    return std::unexpected(Wrapf(content.error(), "read {}: {}", path, content.error()));
  }
  return content;
}

// The parts joined by "/" and cleaned lexically: an absolute cgroup path lands under root.
std::string joinClean(std::initializer_list<std::string_view> parts) {
  // Joins as text on purpose, since the path operator of std::filesystem drops the left side when
  // the right one is absolute. "/sys/fs/cgroup" and "/a/b" give "/sys/fs/cgroup//a/b", which
  // normalizes to "/sys/fs/cgroup/a/b".
  std::string joined;
  for (std::string_view p : parts) {
    if (!joined.empty()) {
      joined += '/';
    }
    joined += p;
  }
  std::string out = fs::path(joined).lexically_normal().string();
  // Normalizing keeps a trailing slash, as left by the root cgroup path "/". It is cut here, but a
  // lone "/" must survive.
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

// The error_code overload does not throw, so a path that cannot be examined, for instance for lack
// of permission, counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The setup functions fill the fields directly, and afterwards callers see only the CgroupReader
// interface. An instance works in one of two modes, whole cgroup or single process, as
// measuresProcess decides.
class fileReader : public CgroupReader {
 public:
  CgroupVersion version = CgroupUnknown;
  std::string memCurrentPath;
  std::string memStatPath;
  std::string cpuStatPath;
  MemLimit memLimit;
  // The type needs its namespace here because the method CpuLimits hides the plain name inside the
  // class.
  selfmonitor::CpuLimits cpuLimits;

  // Set when the cgroup holds other processes, or when its limits could not be read (why): the
  // usage is then read from these.
  int otherProcesses = 0;
  std::string limitsUnreadable;
  std::string procStatusPath;
  std::string procStatPath;
  // Used to convert /proc CPU times; the default stands if the system does not report a positive
  // rate.
  int64_t ticksPerSecond = 100;

  selfmonitor::CpuLimits CpuLimits() const override { return cpuLimits; }
  MemLimit MemoryLimit() const override { return memLimit; }
  CgroupVersion Version() const override { return version; }
  int OtherProcesses() const override { return otherProcesses; }
  std::string LimitsUnreadable() const override { return limitsUnreadable; }
  // Either reason is enough. A shared cgroup would charge other processes' usage to this one, and
  // after a failed setup the cgroup paths are empty.
  bool measuresProcess() const { return otherProcesses > 0 || !limitsUnreadable.empty(); }

  // Returns a running total in microseconds from each of the three sources, so a rate needs the
  // difference between two calls.
  Result<uint64_t> ReadCpuUsageMicro() override {
    if (measuresProcess()) {
      auto stat = readWrapped(procStatPath);
      if (!stat) {
        return std::unexpected(stat.error());
      }
      return parseProcStatCpuMicro(*stat, ticksPerSecond);
    }
    auto content = readWrapped(cpuStatPath);
    if (!content) {
      return std::unexpected(content.error());
    }
    // Version 2 has the total as one line among others in cpu.stat, while version 1 has a file
    // holding just the number, in nanoseconds.
    if (version == CgroupV2) {
      return parseCpuStatUsage(*content);
    }
    return parseCpuacctUsage(*content);
  }

  // The sample pairs anonymous memory with the total: RssAnon and VmRSS for a process, the
  // memory.stat field and the current usage for a cgroup. A failure in either half fails the whole
  // sample.
  Result<MemSample> ReadMemory() override {
    if (measuresProcess()) {
      auto status = readWrapped(procStatusPath);
      if (!status) {
        return std::unexpected(status.error());
      }
      auto mem = parseProcStatusMemory(*status);
      if (!mem) {
        return std::unexpected(Wrapf(mem.error(), "{}: {}", procStatusPath, mem.error()));
      }
      return mem;
    }
    auto stat = readWrapped(memStatPath);
    if (!stat) {
      return std::unexpected(stat.error());
    }
    // The two versions name the anonymous memory counter differently in memory.stat.
    auto anon = parseMemoryStat(*stat, version == CgroupV2 ? "anon" : "rss");
    if (!anon) {
      return std::unexpected(Wrapf(anon.error(), "{}: {}", memStatPath, anon.error()));
    }
    // A second file read a moment later, so the two numbers are not one atomic snapshot and may
    // differ slightly in time.
    auto current = readWrapped(memCurrentPath);
    if (!current) {
      return std::unexpected(current.error());
    }
    auto total = ParseUint(TrimSpace(*current));
    if (!total) {
      return std::unexpected(Wrapf(total.error(), "{}: {}", memCurrentPath, total.error()));
    }
    return MemSample{*anon, *total};
  }
};

Status setupV2(fileReader& r, const std::string& root, const std::string& path) {
  std::string dir = joinClean({root, path});
  r.memCurrentPath = joinClean({dir, "memory.current"});
  r.memStatPath = joinClean({dir, "memory.stat"});
  r.cpuStatPath = joinClean({dir, "cpu.stat"});

  auto memMax = readWrapped(joinClean({dir, "memory.max"}));
  if (!memMax) {
    return std::unexpected(memMax.error());
  }
  auto mem = parseMemoryMax(*memMax);
  if (!mem) {
    return std::unexpected(mem.error());
  }
  r.memLimit = *mem;

  auto cpuMax = readWrapped(joinClean({dir, "cpu.max"}));
  if (!cpuMax) {
    return std::unexpected(cpuMax.error());
  }
  auto cpu = parseCpuMax(*cpuMax);
  if (!cpu) {
    return std::unexpected(cpu.error());
  }
  r.cpuLimits = *cpu;
  return Ok();
}

Result<selfmonitor::CpuLimits> readCpuLimitV1(const std::string& dir) {
  auto quota = readWrapped(joinClean({dir, "cpu.cfs_quota_us"}));
  if (!quota) {
    return std::unexpected(quota.error());
  }
  auto period = readWrapped(joinClean({dir, "cpu.cfs_period_us"}));
  if (!period) {
    // Only needed when the quota is set; a missing period then fails below.
    period = std::string();
  }
  return parseCfsQuota(*quota, *period);
}

Status setupV1(fileReader& r, const std::string& root, const SelfCgroupPaths& paths) {
  // Version 1 mounts controllers as separate trees, so the memory path and the CPU path of one
  // process can differ and are resolved separately.
  std::string memDir = joinClean({root, "memory", paths.memory});
  std::string combined = joinClean({root, "cpu,cpuacct", paths.cpu});
  std::string acctDir = combined;
  // CPU accounting is looked for in the joint mount first and then in one of its own. If neither
  // exists the joint path stays, and the failure shows up when usage is read.
  if (!exists(combined)) {
    std::string acct = joinClean({root, "cpuacct", paths.cpu});
    if (exists(acct)) {
      acctDir = acct;
    }
  }
  r.memCurrentPath = joinClean({memDir, "memory.usage_in_bytes"});
  r.memStatPath = joinClean({memDir, "memory.stat"});
  r.cpuStatPath = joinClean({acctDir, "cpuacct.usage"});

  // The memory limit is mandatory here: failing to read or parse it fails the setup, in contrast
  // to the CPU limit below.
  auto limit = readWrapped(joinClean({memDir, "memory.limit_in_bytes"}));
  if (!limit) {
    return std::unexpected(limit.error());
  }
  auto mem = parseMemoryLimitV1(*limit);
  if (!mem) {
    return std::unexpected(mem.error());
  }
  r.memLimit = *mem;

  std::string quotaDir = combined;
  // The quota is searched for apart from the accounting file, because cpu and cpuacct may be
  // mounted separately. The test is for the quota file itself, as the directory can exist without
  // it.
  if (!exists(joinClean({combined, "cpu.cfs_quota_us"}))) {
    std::string cpuOnly = joinClean({root, "cpu", paths.cpu});
    if (exists(joinClean({cpuOnly, "cpu.cfs_quota_us"}))) {
      quotaDir = cpuOnly;
    }
  }
  // A CPU limit that cannot be read leaves the agent without one; it never stops the monitor.
  auto cpu = readCpuLimitV1(quotaDir);
  r.cpuLimits = cpu ? *cpu : selfmonitor::CpuLimits{};
  return Ok();
}

// The processes of the cgroup directory dir other than pid and its children; 0 when the member
// list cannot be read.
int countOtherProcesses(const std::string& dir, const std::string& procRoot, int pid) {
  auto procs = utils::ReadWholeFile(joinClean({dir, "cgroup.procs"}));
  if (!procs) {
    return 0;
  }
  int others = 0;
  // Only direct children are left out; a grandchild counts as another process. With pid 10 and
  // members 10, 11 (parent 10), 12 (parent 11) and 13 (already ended), the result is 1.
  for (std::string_view field : Fields(*procs)) {
    auto member = ParseInt(field);
    if (!member || *member == pid) {
      continue;
    }
    // A child of the agent (a command it runs) is part of it; one that has ended meanwhile
    // is no one's.
    auto stat = utils::ReadWholeFile(joinClean({procRoot, std::string(field), "stat"}));
    if (!stat) {
      continue;
    }
    auto parent = parseProcStatParent(*stat);
    // A member whose parent cannot be parsed is counted as another process, which leads to
    // measuring the process alone.
    if (parent && *parent == pid) {
      continue;
    }
    others++;
  }
  return others;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses: field 3 (state) is the first.
Result<std::vector<std::string_view>> procStatFields(std::string_view content) {
  // The last parenthesis is the right one, since the fields after the name contain none: "7 (a) b)
  // S 1" yields "S" and "1". The returned views point into content, which must outlive them.
  size_t close = content.rfind(')');
  if (close == std::string_view::npos) {
    return std::unexpected(Error("no command name in /proc stat"));
  }
  return Fields(content.substr(close + 1));
}

}  // namespace

Result<MemSample> parseProcStatusMemory(std::string_view content) {
  std::optional<uint64_t> anon;
  std::optional<uint64_t> rss;
  // A matching line has exactly three fields, such as "VmRSS: 2048 kB", which gives 2048 * 1024 =
  // 2097152 bytes. Other lines are skipped, but a bad number in a matching one is an error.
  for (std::string_view line : Split(content, '\n')) {
    auto f = Fields(line);
    if (f.size() != 3 || f[2] != "kB" || (f[0] != "RssAnon:" && f[0] != "VmRSS:")) {
      continue;
    }
    auto v = ParseUint(f[1]);
    if (!v) {
      return std::unexpected(Wrapf(v.error(), "parse {} {}", f[0], v.error()));
    }
    (f[0] == "VmRSS:" ? rss : anon) = *v * 1024;
  }
  // Both values are required, so a sample never carries a zero that merely stands for an absent
  // line.
  if (!anon || !rss) {
    return std::unexpected(Error("RssAnon or VmRSS not found in status"));
  }
  return MemSample{*anon, *rss};
}

Result<uint64_t> parseProcStatCpuMicro(std::string_view content, int64_t ticksPerSecond) {
  auto f = procStatFields(content);
  if (!f) {
    return std::unexpected(f.error());
  }
  // utime and stime are fields 14 and 15 of the line, 11 and 12 after the state.
  if (f->size() < 13 || ticksPerSecond <= 0) {
    return std::unexpected(Errorf("short /proc stat: {} fields", f->size()));
  }
  auto user = ParseUint((*f)[11]);
  auto system = ParseUint((*f)[12]);
  if (!user || !system) {
    return std::unexpected(Errorf("parse /proc stat times: {} {}", Quote((*f)[11]), Quote((*f)[12])));
  }
  // Multiplying before dividing keeps fractions of a second: 250 user and 55 system ticks at 100
  // per second give 3050000 microseconds. The check above has already ruled out a zero divisor.
  return (*user + *system) * 1000000 / static_cast<uint64_t>(ticksPerSecond);
}

Result<int> parseProcStatParent(std::string_view content) {
  auto f = procStatFields(content);
  if (!f) {
    return std::unexpected(f.error());
  }
  if (f->size() < 2) {
    return std::unexpected(Error("short /proc stat"));
  }
  // The parent's pid directly follows the state, so it has index 1 once the command name is cut
  // off.
  auto ppid = ParseInt((*f)[1]);
  if (!ppid) {
    return std::unexpected(ppid.error());
  }
  return static_cast<int>(*ppid);
}

std::string FormatMemLimit(const MemLimit& l) {
  return FormatFields({{"Bytes", std::to_string(l.Bytes)}, {"HasLimit", l.HasLimit ? "true" : "false"}});
}

std::string FormatCpuLimits(const CpuLimits& l) {
  return FormatFields({{"QuotaPct", FormatFloat(l.QuotaPct)}, {"HasLimit", l.HasLimit ? "true" : "false"}});
}

Result<CgroupVersion> detectCgroupVersion(const std::string& root) {
  // The order matters little on a pure system but settles mixed ones: cgroup.controllers sits at
  // the root only where version 2 is mounted there. A hybrid host with version 1 controller trees
  // at the root falls through to the memory check.
  if (exists(joinClean({root, "cgroup.controllers"}))) {
    return CgroupV2;
  }
  if (exists(joinClean({root, "memory"}))) {
    return CgroupV1;
  }
  return std::unexpected(Errorf("cannot detect cgroup version under {}", root));
}

// Picks the process's paths out of lines of the form id:controllers:path. Version 2 has a single
// tree, so both result fields get the same path; version 1 collects them from separate lines.
Result<SelfCgroupPaths> parseSelfCgroupPath(std::string_view content, CgroupVersion version) {
  std::string_view trimmed = content;
  while (!trimmed.empty() && trimmed.back() == '\n') {
    trimmed.remove_suffix(1);
  }
  std::vector<std::string_view> lines = Split(trimmed, '\n');
  if (lines.size() == 1 && lines[0].empty()) {
    return std::unexpected(Error("empty /proc/self/cgroup"));
  }
  if (version == CgroupV2) {
    for (std::string_view line : lines) {
      // The split stops at three parts so that a colon inside the path survives: "0::/a:b" gives
      // the path "/a:b".
      auto parts = Split(line, ':', 3);
      if (parts.size() == 3 && parts[0] == "0" && parts[1].empty()) {
        return SelfCgroupPaths{std::string(parts[2]), std::string(parts[2])};
      }
    }
    return std::unexpected(Errorf("v2 cgroup line not found in: {}", Quote(content)));
  }
  SelfCgroupPaths out;
  for (std::string_view line : lines) {
    auto parts = Split(line, ':', 3);
    if (parts.size() != 3) {
      continue;
    }
    // One line can name several controllers, such as "cpu,cpuacct". The first line naming either
    // of these two sets the CPU path and later ones do not replace it.
    for (std::string_view controller : Split(parts[1], ',')) {
      if (controller == "memory") {
        out.memory = std::string(parts[2]);
      }
      if ((controller == "cpu" || controller == "cpuacct") && out.cpu.empty()) {
        out.cpu = std::string(parts[2]);
      }
    }
  }
  // Both paths are needed to build the version 1 directories, so one alone is an error, and the
  // message shows which is empty.
  if (out.memory.empty() || out.cpu.empty()) {
    return std::unexpected(
        Errorf("v1 controllers missing (memory={} cpu={})", Quote(out.memory), Quote(out.cpu)));
  }
  return out;
}

// The limit is a percentage of one CPU: "150000 100000" means 150, or one and a half CPUs. With
// "max" as the quota there is no limit, and the period is not examined.
Result<CpuLimits> parseCpuMax(std::string_view content) {
  auto f = Fields(content);
  if (f.size() != 2) {
    return std::unexpected(Errorf("invalid cpu.max format: {}", Quote(content)));
  }
  if (f[0] == "max") {
    return CpuLimits{};
  }
  auto quota = ParseInt(f[0]);
  if (!quota || *quota <= 0) {
    return std::unexpected(Errorf("invalid cpu.max quota: {}", Quote(f[0])));
  }
  auto period = ParseInt(f[1]);
  if (!period || *period <= 0) {
    return std::unexpected(Errorf("invalid cpu.max period: {}", Quote(f[1])));
  }
  return CpuLimits{static_cast<double>(*quota) / static_cast<double>(*period) * 100, true};
}

Result<MemLimit> parseMemoryMax(std::string_view content) {
  std::string_view s = TrimSpace(content);
  // The kernel writes the word "max" for no limit, which has to be handled before the number
  // parser would reject it.
  if (s == "max") {
    return MemLimit{};
  }
  auto v = ParseUint(s);
  if (!v) {
    return std::unexpected(Wrapf(v.error(), "parse memory.max: {}", v.error()));
  }
  return MemLimit{*v, true};
}

Result<MemLimit> parseMemoryLimitV1(std::string_view content) {
  auto v = ParseUint(TrimSpace(content));
  if (!v) {
    return std::unexpected(Wrapf(v.error(), "parse memory.limit_in_bytes: {}", v.error()));
  }
  // Version 1 has no word for unlimited and reports a very large number instead, so values from
  // the threshold upwards are treated as no limit.
  if (*v >= memoryUnlimitedV1Threshold) {
    return MemLimit{};
  }
  return MemLimit{*v, true};
}

Result<CpuLimits> parseCfsQuota(std::string_view quota, std::string_view period) {
  auto q = ParseInt(TrimSpace(quota));
  if (!q) {
    return std::unexpected(Wrapf(q.error(), "parse cpu.cfs_quota_us: {}", q.error()));
  }
  // A negative quota means unlimited and is decided before the period is parsed. That lets
  // readCpuLimitV1 pass an empty period without an error in this case. With a quota of 50000 and a
  // period of 100000 the result is 50 percent.
  if (*q < 0) {
    return CpuLimits{};
  }
  auto p = ParseInt(TrimSpace(period));
  if (!p || *p <= 0) {
    return std::unexpected(Errorf("invalid cpu.cfs_period_us: {}", Quote(period)));
  }
  return CpuLimits{static_cast<double>(*q) / static_cast<double>(*p) * 100, true};
}

Result<uint64_t> parseMemoryStat(std::string_view content, std::string_view field) {
  for (std::string_view line : Split(content, '\n')) {
    auto f = Fields(line);
    // The name must match exactly, so asking for "rss" does not pick up "rss_huge". The first
    // match decides, and a bad number there is an error rather than a reason to search on.
    if (f.size() != 2 || f[0] != field) {
      continue;
    }
    auto v = ParseUint(f[1]);
    if (!v) {
      return std::unexpected(Wrapf(v.error(), "parse memory.stat {}: {}", field, v.error()));
    }
    return *v;
  }
  return std::unexpected(Errorf("{} not found in memory.stat", field));
}

Result<uint64_t> parseCpuStatUsage(std::string_view content) {
  for (std::string_view line : Split(content, '\n')) {
    auto f = Fields(line);
    if (f.size() != 2 || f[0] != "usage_usec") {
      continue;
    }
    // Already in microseconds, so the value is returned without conversion.
    auto v = ParseUint(f[1]);
    if (!v) {
      return std::unexpected(Wrapf(v.error(), "parse usage_usec: {}", v.error()));
    }
    return *v;
  }
  return std::unexpected(Error("usage_usec not found in cpu.stat"));
}

Result<uint64_t> parseCpuacctUsage(std::string_view content) {
  auto v = ParseUint(TrimSpace(content));
  if (!v) {
    return std::unexpected(Wrapf(v.error(), "parse cpuacct.usage: {}", v.error()));
  }
  // Nanoseconds become microseconds to match the other CPU sources; the rest is cut off, so 1999
  // gives 1.
  return *v / 1000;
}

namespace {

// Finds the cgroup of the membership file under root and reads its limits into r; dir is the
// directory that lists its members.
Status setupCgroup(fileReader& r, const std::string& root, const std::string& selfCgroupPath,
                   std::string* dir) {
  // If detection or the membership file fails, r and dir are left untouched and the version stays
  // unknown.
  auto version = detectCgroupVersion(root);
  if (!version) {
    return std::unexpected(version.error());
  }
  auto membership = utils::ReadWholeFile(selfCgroupPath);
  if (!membership) {
    return std::unexpected(Wrapf(membership.error(), "read {}: {}", selfCgroupPath, membership.error()));
  }
  auto paths = parseSelfCgroupPath(*membership, *version);
  if (!paths) {
    return std::unexpected(Wrapf(paths.error(), "parse {}: {}", selfCgroupPath, paths.error()));
  }
  // Stored before the limits are read, so the version is still known to a caller that goes on
  // after a limit failure.
  r.version = *version;
  *dir = *version == CgroupV2 ? joinClean({root, paths->memory}) : joinClean({root, "memory", paths->memory});
  return *version == CgroupV2 ? setupV2(r, root, paths->memory) : setupV1(r, root, *paths);
}

}  // namespace

Result<std::unique_ptr<CgroupReader>> newCgroupReaderFromRoot(const std::string& root,
                                                              const std::string& selfCgroupPath,
                                                              const std::string& procRoot, int pid) {
  // An empty procRoot switches off process measurement, and any cgroup error is then returned.
  // With a procRoot the function yields a reader whatever the cgroup setup did, and trouble with
  // /proc appears only when usage is read.
  auto reader = std::make_unique<fileReader>();
  std::string dir;
  Status st = setupCgroup(*reader, root, selfCgroupPath, &dir);
  if (!st && procRoot.empty()) {
    return std::unexpected(st.error());
  }
  if (!procRoot.empty()) {
    if (st) {
      // Counted once. Processes that join or leave the cgroup later do not change the source of
      // this reader.
      reader->otherProcesses = countOtherProcesses(dir, procRoot, pid);
    } else {
      // A container's cgroup often shows no limit files (no controllers delegated to it) or no
      // cgroup at all: the process is then measured alone, without limits.
      CgroupVersion version = reader->version;
      *reader = fileReader{};
      // The reset has dropped anything a partial setup left behind, such as a memory limit read
      // before cpu.max failed. Only the version is put back.
      reader->version = version;
      // This text is also the switch: being non-empty, it makes measuresProcess choose the /proc
      // files.
      reader->limitsUnreadable = st.error().message();
    }
    // Has to come after the reset above, which would clear these paths. They are set in both modes
    // but read only when the process is measured alone.
    reader->procStatusPath = joinClean({procRoot, std::to_string(pid), "status"});
    reader->procStatPath = joinClean({procRoot, std::to_string(pid), "stat"});
    if (long ticks = ::sysconf(_SC_CLK_TCK); ticks > 0) {
      reader->ticksPerSecond = ticks;
    }
  }
  return std::unique_ptr<CgroupReader>(std::move(reader));
}

// Tied to the pid at the time of the call: a child created by fork would go on measuring its
// parent through an inherited reader. Changed limits need a new reader as well.
Result<std::unique_ptr<CgroupReader>> NewCgroupReader() {
  return newCgroupReaderFromRoot(std::string(DefaultCgroupRoot), std::string(DefaultSelfCgroupPath),
                                 std::string(DefaultProcRoot), static_cast<int>(::getpid()));
}

}  // namespace lumo::selfmonitor
