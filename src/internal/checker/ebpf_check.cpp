// The module group's items when the agent's own eBPF probes replace the kernel module.
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "internal/checker/checks.h"
#include "internal/checker/conf_text.h"
#include "internal/collector/ebpf/plan.h"
#include "internal/utils/cgroup2.h"
#include "internal/utils/format.h"
#include "internal/utils/parse.h"

namespace lumo::checker {

using models::CheckItem;

namespace {

long sysBpf(int cmd, bpf_attr* attr) {
  return ::syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

// The kernel's description of the object fd (a bpf_prog_info or bpf_link_info); closes fd.
template <class Info>
bool objInfo(int fd, Info* info) {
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
  std::set<std::string_view> ours(collector::ebpf::AllProgramNames.begin(),
                                  collector::ebpf::AllProgramNames.end());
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
      std::string name(info.name, strnlen(info.name, sizeof info.name));
      if (ours.contains(name)) {
        out.programs[name].push_back(id);
      }
    }
  }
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
      continue;
    }
    bpf_link_info info{};
    if (objInfo(fd, &info)) {
      out.linked.insert(info.prog_id);
    }
  }
  return out;
}

}  // namespace

std::string configuredSource(const std::string& confFile) {
  auto v = getConfSectionValue(confFile, "collector", "source");
  std::string source = v ? std::string(TrimSpace(*v)) : "";
  return source.empty() ? "module" : source;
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return;
  }
  utils::Cgroup2Scope scope = utils::Cgroup2ScopeOf(st.st_ino, cgroupNamespace);
  item.ReportData["cgroup_scope"] = scope.hostRoot ? "host" : "cgroup";
  if (scope.hostRoot) {
    return;
  }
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
  auto v = getConfSectionValue(confFile, "collector", "cgroup_path");
  std::string path = v ? std::string(TrimSpace(*v)) : "";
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

CheckItem checkEbpfProbes() {
  auto listing = listBpf();
  if (!listing) {
    return {"module.ebpf_probes",
            models::ErrCodeEbpfProbesNotAttached,
            fmt::format("无法列出 BPF 程序（需要 root）: {}", listing.error()),
            {}};
  }
  std::vector<std::string> attached;
  std::vector<std::string> detached;
  for (const auto& [name, ids] : listing->programs) {
    bool linked = false;
    for (uint32_t id : ids) {
      linked = linked || listing->linked.contains(id);
    }
    (linked ? attached : detached).push_back(name);
  }
  auto methods = collector::ebpf::MethodsOfPrograms(attached);
  const std::string stages = collector::ebpf::StageMethodsText(methods);
  const bool any = std::any_of(methods.begin(), methods.end(), [](std::string_view m) { return m != "off"; });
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

std::vector<CheckItem> CheckEbpfSource(const std::string& confFile, const Options& opts) {
  return {checkEbpfBtf(opts.btfPath), checkEbpfCgroup(confFile, opts.mountinfo, opts.cgroupNamespace),
          checkEbpfProbes()};
}

}  // namespace lumo::checker
