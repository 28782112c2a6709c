// The module group's items when the agent's own eBPF probes replace the kernel module.
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <map>
#include <set>

#include "config/config.h"
#include "internal/checker/checks.h"
#include "internal/checker/conf_text.h"
#include "internal/collector/ebpf/plan.h"
#include "internal/collector/ebpf/source.h"
#include "internal/models/source_counters.h"
#include "internal/utils/cgroup2.h"
#include "internal/utils/format.h"
#include "internal/utils/parse.h"
#include "internal/utils/stream.h"

namespace lumo::checker {

using models::CheckItem;

namespace {

// Returns -1 with errno set on failure, otherwise a result that depends on cmd, such as a new
// descriptor. The full size of bpf_attr is passed, and the kernel refuses stray non-zero bytes in
// fields a command does not use, so callers must start from a zeroed attr.
long sysBpf(int cmd, bpf_attr* attr) {
  return ::syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

// The kernel's description of the object fd (a bpf_prog_info or bpf_link_info); closes fd.
template <class Info>
bool objInfo(int fd, Info* info) {
  // info is input as well as output: the kernel reads pointers and capacities such as map_ids and
  // nr_map_ids from it. It must therefore be zeroed by the caller apart from the fields set on
  // purpose. The descriptor is closed on failure too, so it must not be used after this call.
  bpf_attr q{};
  q.info.bpf_fd = static_cast<uint32_t>(fd);
  q.info.info_len = sizeof *info;
  q.info.info = reinterpret_cast<uint64_t>(info);
  bool ok = sysBpf(BPF_OBJ_GET_INFO_BY_FD, &q) == 0;
  ::close(fd);
  return ok;
}

// Ids of the loaded programs by name (only names of ours) and the ids of programs held by a
// link. Error text when the kernel refuses to list them (not root).
struct BpfListing {
  std::map<std::string, std::vector<uint32_t>> programs;
  std::set<uint32_t> linked;
};

Result<BpfListing> listBpf() {
  BpfListing out;
  // Names are matched against the agent's own list, so programs of other software are left out of
  // the listing.
  std::set<std::string_view> ours(collector::ebpf::AllProgramNames.begin(),
                                  collector::ebpf::AllProgramNames.end());
  // The kernel returns the first id greater than start_id, so feeding each id back in visits the
  // programs in rising order. ENOENT marks the end of the list; any other error, such as a missing
  // privilege, fails the whole listing.
  for (uint32_t id = 0;;) {
    bpf_attr attr{};
    attr.start_id = id;
    if (sysBpf(BPF_PROG_GET_NEXT_ID, &attr) != 0) {
      if (errno == ENOENT) {
        break;
      }
      return std::unexpected(Error(fmt::format("BPF_PROG_GET_NEXT_ID: {}", ErrnoText(errno)), errno));
    }
    id = attr.next_id;
    bpf_attr get{};
    get.prog_id = id;
    int fd = static_cast<int>(sysBpf(BPF_PROG_GET_FD_BY_ID, &get));
    if (fd < 0) {
      continue;  // unloaded meanwhile
    }
    bpf_prog_info info{};
    if (objInfo(fd, &info)) {
      // The name sits in a fixed-size array, and strnlen keeps the read inside it even if no
      // terminator is found.
      std::string name(info.name, strnlen(info.name, sizeof info.name));
      if (ours.contains(name)) {
        // One name can collect several ids, for example when two agents on the host have loaded
        // the same probes.
        out.programs[name].push_back(id);
      }
    }
  }
  // The same walk over links. Any failure just ends it without an error, so if links cannot be
  // listed, linked stays empty and the programs count as loaded but not attached.
  for (uint32_t id = 0;;) {
    bpf_attr attr{};
    attr.start_id = id;
    if (sysBpf(BPF_LINK_GET_NEXT_ID, &attr) != 0) {
      break;
    }
    id = attr.next_id;
    bpf_attr get{};
    get.link_id = id;
    int fd = static_cast<int>(sysBpf(BPF_LINK_GET_FD_BY_ID, &get));
    if (fd < 0) {
      // A link that has gone since its id was returned is skipped; id has already moved on, so the
      // walk continues.
      continue;
    }
    bpf_link_info info{};
    if (objInfo(fd, &info)) {
      out.linked.insert(info.prog_id);
    }
  }
  return out;
}

// The probes' counter map (probes/lumo.bpf.c).
constexpr std::string_view kCounterMap = "lumo_counters";

// The CPUs the kernel may ever bring up (/sys/devices/system/cpu/possible, e.g. "0-3"): the
// number of slots of a per-CPU map's value.
Result<size_t> possibleCpus() {
  constexpr const char* path = "/sys/devices/system/cpu/possible";
  auto read = utils::ReadWholeFile(path);
  if (!read) {
    return std::unexpected(read.error());
  }
  const std::string text(TrimSpace(*read));
  // The list is in rising order, so the number after the last '-' or ',' is the highest CPU id.
  // "0-3" gives 3 and a result of 4; a plain "0" has no separator and gives 1.
  const size_t last = text.find_last_of("-,");
  auto top = ParseUint(last == std::string::npos ? text : text.substr(last + 1));
  if (!top) {
    return std::unexpected(Error(fmt::format("{}: unexpected content {}", path, Quote(text))));
  }
  return static_cast<size_t>(*top) + 1;
}

// The counter map of the programs progIds (a per-CPU array of 64-bit counters), summed over
// the CPUs and named as the agent names them; an entry this build does not know keeps its index.
Result<models::SourceCounters> readEbpfCounters(const std::vector<uint32_t>& progIds) {
  // The CPU count comes first because it sets the size of the lookup buffer; without it no map can
  // be read.
  auto cpus = possibleCpus();
  if (!cpus) {
    return std::unexpected(cpus.error());
  }
  // The first matching map ends the search, so the result comes from one map and is not added up
  // over programs. Programs that cannot be opened or described are passed over.
  for (uint32_t progId : progIds) {
    bpf_attr get{};
    get.prog_id = progId;
    int progFd = static_cast<int>(sysBpf(BPF_PROG_GET_FD_BY_ID, &get));
    if (progFd < 0) {
      continue;
    }
    // Offers the kernel room for 64 map ids. On return nr_map_ids holds the program's real number
    // of maps, which may be larger than the array, so the loop below is bounded by both.
    std::array<uint32_t, 64> mapIds{};
    bpf_prog_info prog{};
    prog.nr_map_ids = mapIds.size();
    prog.map_ids = reinterpret_cast<uint64_t>(mapIds.data());
    if (!objInfo(progFd, &prog)) {
      continue;
    }
    for (uint32_t i = 0; i < std::min<uint32_t>(prog.nr_map_ids, mapIds.size()); i++) {
      bpf_attr getMap{};
      getMap.map_id = mapIds[i];
      const int mapFd = static_cast<int>(sysBpf(BPF_MAP_GET_FD_BY_ID, &getMap));
      if (mapFd < 0) {
        continue;
      }
      bpf_map_info map{};
      // objInfo closes the descriptor it is given; the lookups need this one.
      if (!objInfo(::fcntl(mapFd, F_DUPFD_CLOEXEC, 0), &map) || std::string_view(map.name) != kCounterMap ||
          map.type != BPF_MAP_TYPE_PERCPU_ARRAY || map.value_size != sizeof(uint64_t)) {
        ::close(mapFd);
        continue;
      }
      models::SourceCounters out;
      // A lookup in a per-CPU map writes one 8-byte slot for each possible CPU, not just for those
      // online. A smaller buffer would be written past its end.
      std::vector<uint64_t> perCpu(*cpus);
      // The keys of an array map are the indexes 0 to max_entries - 1, and each of them exists, so
      // a failed lookup is a real error and not an empty entry.
      for (uint32_t key = 0; key < map.max_entries; key++) {
        bpf_attr lookup{};
        lookup.map_fd = static_cast<uint32_t>(mapFd);
        lookup.key = reinterpret_cast<uint64_t>(&key);
        lookup.value = reinterpret_cast<uint64_t>(perCpu.data());
        if (sysBpf(BPF_MAP_LOOKUP_ELEM, &lookup) != 0) {
          // errno is saved first because close may overwrite it.
          const int err = errno;
          ::close(mapFd);
          return std::unexpected(Error(fmt::format("read {}: {}", kCounterMap, ErrnoText(err)), err));
        }
        uint64_t sum = 0;
        for (uint64_t v : perCpu) {
          sum += v;
        }
        // An index beyond the known names still appears, so index 40 would be shown as counter_40
        // if the list were shorter than that.
        out.push_back({key < collector::ebpf::CounterKeys.size()
                           ? std::string(collector::ebpf::CounterKeys[key])
                           : fmt::format("counter_{}", key),
                       sum});
      }
      ::close(mapFd);
      return out;
    }
  }
  // Also the outcome for an empty progIds, which is how checkEbpfCounters arrives here when the
  // agent has no attached programs.
  return std::unexpected(Error(fmt::format("no {} map held by the agent's programs", kCounterMap)));
}

// The configuration file an agent's command line names (its -conf flag, else the default), as
// a path seen from the checker: through the process's root or working directory.
std::string agentConfPath(const std::string& procDir, const std::string& pid,
                          const std::vector<std::string>& argv) {
  std::string conf = "../config/conf.yaml";
  // Starts after the program name. "--conf" is reduced to "-conf", so both spellings work, with
  // the value either after '=' or as the next argument. A later flag replaces an earlier one, and
  // a final "-conf" with no value is ignored.
  for (size_t i = 1; i < argv.size(); i++) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) {
      a.remove_prefix(1);
    }
    if (a == "-conf" && i + 1 < argv.size()) {
      conf = argv[++i];
    } else if (a.starts_with("-conf=")) {
      conf = std::string(a.substr(6));
    }
  }
  // With procDir "/proc" and pid 12, "/etc/a.conf" becomes "/proc/12/root/etc/a.conf", and the
  // default becomes "/proc/12/cwd/../config/conf.yaml". Going through these links finds the file
  // the process itself sees, even if it runs under another root.
  return procDir + "/" + pid + (conf.starts_with("/") ? "/root" : "/cwd/") + conf;
}

// Compares device and inode, so different spellings, symbolic links and paths through /proc match
// when they lead to the same file. If either file cannot be looked up, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::vector<uint32_t> fdinfoProgramIds(std::string_view fdinfo) {
  std::vector<uint32_t> ids;
  while (!fdinfo.empty()) {
    // Without a final newline, find gives npos and the line runs to the end of the text. The clamp
    // on remove_prefix below covers the same case, where end + 1 would be one past the size.
    const size_t end = std::min(fdinfo.find('\n'), fdinfo.size());
    std::string_view line = fdinfo.substr(0, end);
    fdinfo.remove_prefix(std::min(end + 1, fdinfo.size()));
    if (line.starts_with("prog_id:")) {
      // Skips the 8 characters of "prog_id:", and trimming removes the tab after it:
      // "prog_id:\t42" gives 42. A value that is not a number is dropped.
      if (auto v = ParseUint(TrimSpace(line.substr(8)))) {
        ids.push_back(static_cast<uint32_t>(*v));
      }
    }
  }
  return ids;
}

std::optional<std::set<uint32_t>> agentProgramIds(const std::string& confFile, const std::string& procDir) {
  // Stays empty until a matching process is found. Callers can thus tell "no such agent runs" (no
  // value) from "it runs but holds no programs" (an empty set).
  std::optional<std::set<uint32_t>> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(procDir, ec)) {
    const std::string pid = e.path().filename();
    // Only all-digit names are processes; procDir also holds other entries.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    auto cmdline = utils::ReadWholeFile(procDir + "/" + pid + "/cmdline");
    // Kernel threads have an empty command line, and a process may end between the listing and
    // this read. Skipping both also guarantees that argv[0] exists below.
    if (!cmdline || cmdline->empty()) {
      continue;
    }
    std::vector<std::string> argv;
    // Arguments are separated by NUL bytes. Each one ends at the next NUL or at the end of the
    // text, and an empty argument is kept, so a flag stays next to its value.
    for (size_t pos = 0; pos < cmdline->size();) {
      size_t end = cmdline->find('\0', pos);
      end = end == std::string::npos ? cmdline->size() : end;
      argv.push_back(cmdline->substr(pos, end - pos));
      pos = end + 1;
    }
    // Both conditions are needed: the program must be called lumo, and its configuration must be
    // the very file being checked, so an agent with another configuration is not counted.
    if (std::filesystem::path(argv[0]).filename() != "lumo" ||
        !sameFile(agentConfPath(procDir, pid, argv), confFile)) {
      continue;
    }
    if (!ids) {
      ids.emplace();
    }
    // The descriptors of a process show which programs it holds, and the set removes repeats when
    // several descriptors or several processes refer to the same one. A descriptor closed
    // meanwhile fails to read and is skipped.
    for (const auto& fd : std::filesystem::directory_iterator(procDir + "/" + pid + "/fdinfo", ec)) {
      if (auto info = utils::ReadWholeFile(fd.path().string())) {
        for (uint32_t id : fdinfoProgramIds(*info)) {
          ids->insert(id);
        }
      }
    }
  }
  return ids;
}

std::string configuredSource(const std::string& confFile) {
  // A read failure or a missing key leaves the source empty, and ChooseSource decides what that
  // means. The watch directory is looked up only for the automatic choice.
  auto v = getConfSectionValue(confFile, "collector", "source");
  config::Collector section;
  section.Source = v ? std::string(TrimSpace(*v)) : "";
  if (section.Source == config::SourceAuto) {
    // The choice the agent makes at start, on the watch directory as it is now.
    auto dir = getConfSectionValue(confFile, "collector", "watch_dir");
    section.WatchDir = dir ? std::string(TrimSpace(*dir)) : "";
  }
  return config::ChooseSource(section).Source;
}

CheckItem checkEbpfBtf(const std::string& btfPath) {
  if (::access(btfPath.c_str(), R_OK) == 0) {
    return {"module.ebpf_btf", models::ErrCodeOK, fmt::format("内核 BTF 可读: {}", btfPath), {}};
  }
  return {"module.ebpf_btf",
          models::ErrCodeEbpfBtfUnreadable,
          fmt::format("内核 BTF 不可读（{}: {}），eBPF 探针无法加载（内核需要 CONFIG_DEBUG_INFO_BTF）",
                      btfPath, ErrnoText(errno)),
          {}};
}

namespace {

// Adds to item what a send path attached at the cgroup2 directory path covers: a subtree
// configured on purpose passes with a note, a container's own cgroup standing in for the whole
// host fails.
void noteCgroupScope(CheckItem& item, const std::string& path, const std::string& cgroupNamespace) {
  // If the directory cannot be looked up, the item keeps its earlier result and gets no
  // cgroup_scope entry.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return;
  }
  // The inode number of the directory and the namespace are what tell the host's root from a
  // cgroup below it.
  utils::Cgroup2Scope scope = utils::Cgroup2ScopeOf(st.st_ino, cgroupNamespace);
  item.ReportData["cgroup_scope"] = scope.hostRoot ? "host" : "cgroup";
  if (scope.hostRoot) {
    return;
  }
  // This overrides a result that was passing until now. The added text starts with a comma, so the
  // caller must have set the message before calling.
  if (scope.privateNamespace) {
    item.ErrCode = models::ErrCodeEbpfCgroupNotHost;
    item.Message +=
        "，但 agent 运行在自己的 cgroup 命名空间中，该目录不是主机的 cgroup 根：发送路径只能看到该 "
        "cgroup 的套接字（请挂载主机的 cgroup2 并将 collector.ebpf.cgroup_path 指向它，或使用主机的 "
        "cgroup 命名空间）";
    return;
  }
  item.Message += "，不是主机 cgroup 层级的根：发送路径只测量该 cgroup 的套接字";
}

}  // namespace

CheckItem checkEbpfCgroup(const std::string& confFile, const std::string& mountinfo,
                          const std::string& cgroupNamespace) {
  // The reader matches a key at any indentation inside the section, so this also finds the value
  // nested as collector.ebpf.cgroup_path.
  auto v = getConfSectionValue(confFile, "collector", "cgroup_path");
  std::string path = v ? std::string(TrimSpace(*v)) : "";
  // Writing the default path out in full counts the same as leaving it unset, so both get the
  // fallback below.
  const bool isDefault = path.empty() || path == collector::ebpf::DefaultCgroupPath;
  if (path.empty()) {
    path = collector::ebpf::DefaultCgroupPath;
  }
  CheckItem item{"module.ebpf_cgroup", models::ErrCodeOK, "", {{"cgroup_path", path}}};
  if (utils::IsCgroup2Dir(path)) {
    item.Message = fmt::format("cgroup_path={} 是 cgroup v2 目录", path);
    noteCgroupScope(item, path, cgroupNamespace);
    return item;
  }
  std::string mounted = utils::HostCgroup2Mount(mountinfo);
  // The default path does not have to be a cgroup v2 directory: the host's mount is used if there
  // is one, otherwise the agent mounts its own. The scope is then judged on the mount really used.
  // A different path set by hand has no such fallback and fails.
  if (isDefault) {
    item.Message = mounted.empty()
                       ? fmt::format("{} 不是 cgroup v2 目录，主机未挂载 cgroup2：agent 将私有挂载", path)
                       : fmt::format("{} 不是 cgroup v2 目录，使用主机的 cgroup2 挂载点 {}", path, mounted);
    if (!mounted.empty()) {
      noteCgroupScope(item, mounted, cgroupNamespace);
    }
    return item;
  }
  item.ErrCode = models::ErrCodeEbpfCgroupInvalid;
  item.Message = mounted.empty()
                     ? fmt::format("cgroup_path={} 不是 cgroup v2 目录（主机未挂载 cgroup2）", path)
                     : fmt::format("cgroup_path={} 不是 cgroup v2 目录（cgroup2 挂载于 {}）", path, mounted);
  return item;
}

CheckItem checkEbpfProbes(const std::string& confFile, const Options& opts) {
  // The listing comes first, since without the right to list programs nothing can be said about
  // the probes, whether or not an agent runs.
  auto listing = listBpf();
  if (!listing) {
    return {"module.ebpf_probes",
            models::ErrCodeEbpfProbesNotAttached,
            fmt::format("无法列出 BPF 程序（需要 root）: {}", listing.error()),
            {}};
  }
  // Other agents on the host load programs of the same names: only those the agents of this
  // configuration hold count.
  const auto ours = agentProgramIds(confFile, opts.procDir);
  if (!ours) {
    return {"module.ebpf_probes",
            models::ErrCodeEbpfProbesNotAttached,
            fmt::format("eBPF 探针未挂载: 没有以 {} 运行的 lumo 进程", confFile),
            {}};
  }
  std::vector<std::string> attached;
  std::vector<std::string> detached;
  // One name may have several ids. It counts as held if one of its ids belongs to this agent, and
  // as attached if one of those is also linked. Programs held only by other agents fall in neither
  // list.
  for (const auto& [name, ids] : listing->programs) {
    bool held = false;
    bool linked = false;
    for (uint32_t id : ids) {
      if (ours->contains(id)) {
        held = true;
        linked = linked || listing->linked.contains(id);
      }
    }
    if (held) {
      (linked ? attached : detached).push_back(name);
    }
  }
  auto methods = collector::ebpf::MethodsOfPrograms(attached);
  const std::string stages = collector::ebpf::StageMethodsText(methods);
  const bool any = std::any_of(collector::ebpf::PlanIntervals.begin(), collector::ebpf::PlanIntervals.end(),
                               [&](models::Interval interval) { return methods[interval] != "off"; });
  // One interval with a method other than "off" is enough to pass; the stages text then shows
  // which intervals are measured and which are not.
  if (any) {
    return {"module.ebpf_probes",
            models::ErrCodeOK,
            fmt::format("eBPF 探针已加载并挂载（{} 个程序）: {}", attached.size(), stages),
            {{"stages", stages}}};
  }
  return {
      "module.ebpf_probes",
      models::ErrCodeEbpfProbesNotAttached,
      detached.empty()
          ? std::string("eBPF 探针未挂载: 没有 lumo 的 BPF 程序（agent 是否以 collector.source: ebpf 运行?）")
          : fmt::format("eBPF 探针未挂载: {} 已加载但未挂载", FormatList(detached)),
      {}};
}

CheckItem checkEbpfCounters(const std::string& confFile, const Options& opts) {
  // The counters of the agent checked, not of other agents' probes of the same names.
  const auto ours = agentProgramIds(confFile, opts.procDir);
  std::vector<uint32_t> attached;
  // If the listing fails or no agent runs, attached stays empty and the read below ends in an
  // error, so the item fails without a branch of its own.
  if (auto listing = listBpf(); listing && ours) {
    for (const auto& [name, ids] : listing->programs) {
      std::copy_if(ids.begin(), ids.end(), std::back_inserter(attached),
                   [&](uint32_t id) { return ours->contains(id) && listing->linked.contains(id); });
    }
  }
  return EbpfCountersItem(readEbpfCounters(attached));
}

// Only turns a finished result into an item and reads nothing itself. Counters are written in the
// order given, separated by spaces, as in "a=1 b=2"; their values never make the item fail.
CheckItem EbpfCountersItem(const Result<models::SourceCounters>& counters) {
  if (!counters) {
    return {"module.ebpf_counters",
            models::ErrCodeEbpfProbesNotAttached,
            fmt::format("无法读取 eBPF 探针计数: {}", counters.error()),
            {}};
  }
  std::string text;
  for (const models::SourceCounter& c : *counters) {
    text += fmt::format("{}{}={}", text.empty() ? "" : " ", c.Name, c.Value);
  }
  return {"module.ebpf_counters",
          models::ErrCodeOK,
          fmt::format("eBPF 探针计数（agent 启动以来）: {}", text),
          {}};
}

std::vector<CheckItem> CheckEbpfSource(const std::string& confFile, const Options& opts) {
  // The checks are independent, so all four items are returned in this order even when an early
  // one fails. The probes are listed once for each of the last two, so those may see slightly
  // different moments.
  return {checkEbpfBtf(opts.btfPath), checkEbpfCgroup(confFile, opts.mountinfo, opts.cgroupNamespace),
          checkEbpfProbes(confFile, opts), checkEbpfCounters(confFile, opts)};
}

}  // namespace lumo::checker
