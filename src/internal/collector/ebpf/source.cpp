#include "internal/collector/ebpf/source.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "internal/collector/ebpf/lumo.skel.h"
#include "internal/utils/cgroup2.h"

namespace lumo::collector::ebpf {
namespace {

constexpr int capNetAdmin = 12;
constexpr int capSysAdmin = 21;
constexpr int capPerfmon = 38;
constexpr int capBpf = 39;

// libbpf's own messages: warnings are kept so a refused load can name the verifier's verdict.
std::mutex libbpfMu;
std::string libbpfLastWarning;

int libbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (level != LIBBPF_WARN) {
    return 0;
  }
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n <= 0) {
    return 0;
  }
  std::string line(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
    line.pop_back();
  }
  std::lock_guard lock(libbpfMu);
  if (!line.empty()) {
    libbpfLastWarning = line;
  }
  return 0;
}

Error libbpfError(std::string_view what, int err) {
  std::string detail;
  {
    std::lock_guard lock(libbpfMu);
    detail = libbpfLastWarning;
  }
  std::string text = fmt::format("{}: {}", what, ErrnoText(err < 0 ? -err : err));
  if (!detail.empty()) {
    text += fmt::format(" (libbpf: {})", detail);
  }
  return Error(text, err < 0 ? -err : err);
}

// Effective capabilities of this process, from /proc/self/status.
uint64_t effectiveCaps() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("CapEff:")) {
      return std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return 0;
}

bool hasCap(uint64_t caps, int cap) {
  return (caps >> cap) & 1;
}

// Mounts cgroup2 on a fresh private directory, opens its root, and takes the mount away again.
Result<int> openPrivateCgroup2() {
  char dir[] = "/tmp/lumo-cgroup2-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    return std::unexpected(SysError("mkdtemp", dir, errno));
  }
  if (::mount("none", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    int err = errno;
    ::rmdir(dir);
    return std::unexpected(SysError("mount cgroup2 on", dir, err));
  }
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int openErr = errno;
  ::umount2(dir, MNT_DETACH);
  ::rmdir(dir);
  if (fd < 0) {
    return std::unexpected(SysError("open", dir, openErr));
  }
  return fd;
}

}  // namespace

int64_t NormalizeRingBufferKB(int64_t kb) {
  kb = std::clamp(kb, MinRingBufferKB, MaxRingBufferKB);
  int64_t p = MinRingBufferKB;
  while (p < kb) {
    p <<= 1;
  }
  return p;
}

Result<std::unique_ptr<Source>> Source::Open(const Options& options) {
  uint64_t caps = effectiveCaps();
  bool canLoad = (hasCap(caps, capBpf) && hasCap(caps, capPerfmon)) || hasCap(caps, capSysAdmin);
  if (!canLoad || !hasCap(caps, capNetAdmin)) {
    return std::unexpected(Error("needs CAP_BPF, CAP_PERFMON and CAP_NET_ADMIN (run as root)"));
  }
  if (::access(options.btfPath.c_str(), R_OK) != 0) {
    return std::unexpected(Errorf("kernel BTF {} not readable: {} (the kernel needs CONFIG_DEBUG_INFO_BTF)",
                                  options.btfPath, ErrnoText(errno)));
  }

  std::unique_ptr<Source> src(new Source());
  src->cgroupFd_ = ::open(options.cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (src->cgroupFd_ < 0) {
    return std::unexpected(SysError("open cgroup path", options.cgroupPath, errno));
  }
  src->cgroupDescription_ = options.cgroupPath;
  if (!utils::IsCgroup2Fd(src->cgroupFd_)) {
    // The default stands for "the whole host": on a host that mounts cgroup2 beside the v1
    // controllers that is its root, and without any cgroup2 mount a private one.
    std::string mounted = utils::HostCgroup2Mount();
    if (options.cgroupPath != DefaultCgroupPath) {
      return std::unexpected(Errorf("cgroup path {} is not a cgroup v2 directory{}", options.cgroupPath,
                                    mounted.empty() ? " (this host mounts no cgroup2)"
                                                    : fmt::format(" (cgroup2 is mounted at {})", mounted)));
    }
    ::close(src->cgroupFd_);
    src->cgroupFd_ = -1;
    if (!mounted.empty()) {
      src->cgroupFd_ = ::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (src->cgroupFd_ < 0 || !utils::IsCgroup2Fd(src->cgroupFd_)) {
        return std::unexpected(SysError("open cgroup2 mount", mounted, errno));
      }
      src->cgroupDescription_ = mounted;
    } else {
      auto fd = openPrivateCgroup2();
      if (!fd) {
        return std::unexpected(
            Wrapf(fd.error(), "no cgroup2 mount on this host and a private one failed: {}", fd.error()));
      }
      src->cgroupFd_ = *fd;
      src->cgroupDescription_ = "(private cgroup2 mount)";
    }
  }

  libbpf_set_print(libbpfPrint);
  {
    std::lock_guard lock(libbpfMu);
    libbpfLastWarning.clear();
  }
  src->skel_ = lumo_probes__open();
  if (src->skel_ == nullptr) {
    return std::unexpected(libbpfError("load probes: open", errno));
  }
  src->ringBytes_ = static_cast<uint32_t>(NormalizeRingBufferKB(options.ringBufferKB) * 1024);
  if (int err = bpf_map__set_max_entries(src->skel_->maps.lumo_records, src->ringBytes_); err != 0) {
    return std::unexpected(libbpfError("load probes: ring buffer size", err));
  }
  if (int err = lumo_probes__load(src->skel_); err != 0) {
    return std::unexpected(libbpfError("load probes", err));
  }
  src->RefreshClock();

  struct Attach {
    bpf_program* prog;
    bpf_link** link;
  };
  const std::array<Attach, 3> traces = {{
      {src->skel_->progs.lumo_sendmsg, &src->skel_->links.lumo_sendmsg},
      {src->skel_->progs.lumo_tcp_probe, &src->skel_->links.lumo_tcp_probe},
      {src->skel_->progs.lumo_copy_user, &src->skel_->links.lumo_copy_user},
  }};
  for (const auto& a : traces) {
    bpf_link* link = bpf_program__attach(a.prog);
    if (link == nullptr) {
      return std::unexpected(libbpfError(fmt::format("attach {}", bpf_program__name(a.prog)), errno));
    }
    *a.link = link;
  }
  bpf_link* sockops = bpf_program__attach_cgroup(src->skel_->progs.lumo_sockops, src->cgroupFd_);
  if (sockops == nullptr) {
    return std::unexpected(
        libbpfError(fmt::format("attach lumo_sockops to cgroup {}", src->cgroupDescription_), errno));
  }
  src->skel_->links.lumo_sockops = sockops;

  src->ring_ =
      ring_buffer__new(bpf_map__fd(src->skel_->maps.lumo_records), &Source::onEntry, src.get(), nullptr);
  if (src->ring_ == nullptr) {
    return std::unexpected(libbpfError("open ring buffer", errno));
  }

  src->stampSocket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (src->stampSocket_ < 0 ||
      ::setsockopt(src->stampSocket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return std::unexpected(SysError("enable receive stamps:", "SO_TIMESTAMPNS", errno));
  }
  return src;
}

Source::~Source() {
  if (ring_ != nullptr) {
    ring_buffer__free(ring_);
  }
  if (skel_ != nullptr) {
    lumo_probes__destroy(skel_);
  }
  if (cgroupFd_ >= 0) {
    ::close(cgroupFd_);
  }
  if (stampSocket_ >= 0) {
    ::close(stampSocket_);
  }
}

int Source::onEntry(void* ctx, void* data, size_t size) {
  auto* self = static_cast<Source*>(ctx);
  int rc = self->current_->OnEntry(data, size);
  return rc;
}

size_t Source::Read(uint8_t* dst, size_t cap) {
  RefreshClock();
  if (cap < RecordSize) {
    return 0;
  }
  EntryCopy copy{.dst = dst, .cap = cap};
  current_ = &copy;
  (void)ring_buffer__consume(ring_);
  current_ = nullptr;
  badEntries_ += copy.badEntries;
  return copy.used;
}

// The ring's own descriptor, not libbpf's epoll one: poll() on it checks for waiting records
// on every call, while the epoll descriptor turns ready only through a wake-up, which the
// probes send only when the ring fills.
int Source::PollFd() const {
  return bpf_map__fd(skel_->maps.lumo_records);
}

Status Source::DiscardPending() {
  RefreshClock();
  // Whatever the ring holds now, and no more: the probes keep writing meanwhile.
  EntryCopy copy{.discardLimit = ringBytes_ / RecordSize + 1};
  current_ = &copy;
  int rc = ring_buffer__consume(ring_);
  current_ = nullptr;
  badEntries_ += copy.badEntries;
  if (rc < 0 && rc != StopWalk) {
    return std::unexpected(Error(fmt::format("drain ring buffer: {}", ErrnoText(-rc)), -rc));
  }
  return {};
}

void Source::RefreshClock() {
  timespec m1{}, r{}, m2{};
  ::clock_gettime(CLOCK_MONOTONIC, &m1);
  ::clock_gettime(CLOCK_REALTIME, &r);
  ::clock_gettime(CLOCK_MONOTONIC, &m2);
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  int64_t mono = ns(m1) + (ns(m2) - ns(m1)) / 2;
  skel_->bss->lumo_wall_minus_mono_ns = ns(r) - mono;
}

std::array<uint64_t, LUMO_CNT_MAX> Source::Counters() const {
  std::array<uint64_t, LUMO_CNT_MAX> sum{};
  int ncpu = libbpf_num_possible_cpus();
  if (ncpu <= 0) {
    return sum;
  }
  std::vector<uint64_t> values(static_cast<size_t>(ncpu));
  int fd = bpf_map__fd(skel_->maps.lumo_counters);
  for (uint32_t i = 0; i < LUMO_CNT_MAX; i++) {
    if (bpf_map_lookup_elem(fd, &i, values.data()) == 0) {
      for (uint64_t v : values) {
        sum[i] += v;
      }
    }
  }
  return sum;
}

std::string Source::StatusText() const {
  auto counters = Counters();
  std::string text;
  for (size_t i = 0; i < counters.size(); i++) {
    text += fmt::format("{}: {}\n", CounterKeys[i], counters[i]);
  }
  return text;
}

}  // namespace lumo::collector::ebpf
