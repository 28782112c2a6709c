#include "internal/collector/ebpf/source.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/collector/ebpf/lumo.skel.h"
#include "internal/utils/cgroup2.h"
#include "internal/utils/format.h"

namespace lumo::collector::ebpf {
namespace {

constexpr int capNetAdmin = 12;
constexpr int capSysAdmin = 21;
constexpr int capPerfmon = 38;
constexpr int capBpf = 39;

// The program that flushes a CPU's batch; the kernel runs it on the CPU asked for.
constexpr std::string_view flushProgram = "lumo_flush";

uint64_t monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000 + static_cast<uint64_t>(t.tv_nsec);
}

// libbpf's own messages of the load under way: its warnings are kept so a refused load can
// name its first cause and the program to blame.
std::mutex libbpfMu;
std::vector<std::string> libbpfWarnings;

int libbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (level != LIBBPF_WARN) {
    return 0;
  }
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) {
    return 0;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  std::lock_guard lock(libbpfMu);
  if (libbpfWarnings.size() < 64) {
    libbpfWarnings.push_back(std::move(text));
  }
  return 0;
}

std::vector<std::string> takeLibbpfWarnings() {
  std::lock_guard lock(libbpfMu);
  return std::exchange(libbpfWarnings, {});
}

// The verifier's verdict: the last line of its log that is no statistic.
std::string verdictOf(std::string_view log) {
  std::string verdict;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    std::string line(TrimSpace(log.substr(pos, end == std::string_view::npos ? log.npos : end - pos)));
    pos = end == std::string_view::npos ? log.size() : end + 1;
    if (line.empty() || line.starts_with("processed ") || line.starts_with("verification time") ||
        line.starts_with("stack depth") || line.starts_with("-- ")) {
      continue;
    }
    verdict = line;
  }
  return verdict;
}

// The first complaint in libbpf's warnings, the program it concerns (if any), and the
// verifier's verdict on it.
void firstCause(const std::vector<std::string>& warnings, std::string* program, std::string* cause) {
  static const std::string_view progPrefix = "prog '";
  for (const auto& w : warnings) {
    std::string_view text = w;
    if (text.starts_with("libbpf: ")) {
      text.remove_prefix(8);
    }
    if (cause->empty()) {
      *cause = std::string(TrimSpace(text.substr(0, text.find('\n'))));
    }
    if (program->empty() && text.starts_with(progPrefix)) {
      size_t close = text.find('\'', progPrefix.size());
      if (close != std::string_view::npos) {
        *program = std::string(text.substr(progPrefix.size(), close - progPrefix.size()));
      }
    }
    if (size_t log = text.find("-- BEGIN PROG LOAD LOG --"); log != std::string_view::npos) {
      std::string verdict = verdictOf(text.substr(log));
      if (!verdict.empty()) {
        *cause += ": " + verdict;
      }
      return;
    }
  }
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

  struct stat cg {};
  if (::fstat(src->cgroupFd_, &cg) == 0) {
    src->cgroupId_ = cg.st_ino;
    src->cgroupLevel_ = utils::Cgroup2Depth(src->cgroupFd_);
  }

  auto features = ReadKernelFeatures(options.btfPath);
  if (!features) {
    return std::unexpected(features.error());
  }
  src->plan_ = ChoosePlan(*features, options.sendPath);
  src->split_ = SplitRings(static_cast<uint64_t>(NormalizeRingBufferKB(options.ringBufferKB)) * 1024,
                           static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  libbpf_set_print(libbpfPrint);
  // Each refusal turns one program off or for another, so this ends well within the bound.
  for (int attempt = 0;; attempt++) {
    if (!src->plan_.Any()) {
      return std::unexpected(Errorf("no stage can be measured: {}", src->plan_.Summary()));
    }
    auto refusal = src->tryLoad();
    if (!refusal) {
      break;
    }
    if (refusal->program == flushProgram && src->batching_) {
      // Batching is a saving, not a stage: without it every record goes into the ring alone.
      src->batching_ = false;
      src->plan_.notes.push_back(fmt::format("records put into the rings one by one: {}", refusal->cause));
      continue;
    }
    if (attempt >= 16 || refusal->program.empty() || !src->plan_.Drop(refusal->program, refusal->cause)) {
      return std::unexpected(Errorf("load probes: {}", refusal->cause));
    }
  }
  if (src->plan_.tstampOld) {
    src->enableOlderConnections();
  }

  src->stampSocket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (src->stampSocket_ < 0 ||
      ::setsockopt(src->stampSocket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return std::unexpected(SysError("enable receive stamps:", "SO_TIMESTAMPNS", errno));
  }
  return src;
}

std::optional<Source::Refusal> Source::tryLoad() {
  unload();
  takeLibbpfWarnings();
  auto refused = [](std::string program, std::string_view what, int err) {
    std::string p, cause;
    firstCause(takeLibbpfWarnings(), &p, &cause);
    if (cause.empty()) {
      cause = fmt::format("{}: {}", what, ErrnoText(err < 0 ? -err : err));
    }
    return Refusal{program.empty() ? p : std::move(program), std::move(cause)};
  };
  skel_ = lumo_probes__open();
  if (skel_ == nullptr) {
    return refused("", "open", errno);
  }
  const auto wanted = plan_.Programs();
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, skel_->obj) {
    std::string_view name = bpf_program__name(prog);
    bpf_program__set_autoload(prog, name == flushProgram
                                        ? batching_
                                        : std::find(wanted.begin(), wanted.end(), name) != wanted.end());
  }
  const bool traceSend =
      !plan_.tstamp && (plan_.on[models::Interval::Send2Qdisc] || plan_.on[models::Interval::Send2Drv] ||
                        plan_.on[models::Interval::Send2Ack]);
  const bool hashed = traceSend && (!plan_.skStorage || plan_.start == SendStart::Kprobe);
  skel_->rodata->lumo_sends_in_sk_storage = hashed ? 0 : 1;
  skel_->rodata->lumo_trace_send = traceSend && plan_.on[models::Interval::Send2Ack] ? 1 : 0;
  skel_->rodata->lumo_filter_cgroup = cgroupId_ > 1 ? 1 : 0;
  skel_->rodata->lumo_cgroup_id = cgroupId_;
  skel_->rodata->lumo_cgroup_level = cgroupLevel_;
  skel_->rodata->lumo_wakeup_bytes = split_.bytesEach / 4;
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) {
    return refused("", "count the possible CPUs", cpus);
  }
  if (int err = bpf_map__set_max_entries(skel_->maps.lumo_rings, static_cast<uint32_t>(cpus)); err != 0) {
    return refused("", "ring array size", err);
  }
  if (int err = bpf_map__set_max_entries(skel_->maps.lumo_batches, static_cast<uint32_t>(cpus)); err != 0) {
    return refused("", "batch array size", err);
  }
  skel_->rodata->lumo_batching = batching_ ? 1 : 0;
  if (!hashed) {
    (void)bpf_map__set_max_entries(skel_->maps.lumo_sends_by_sock, 1);
  }
  if (int err = lumo_probes__load(skel_); err != 0) {
    return refused("", "load", err);
  }
  RefreshClock();
  if (int err = createRings(); err != 0) {
    return refused("", "create ring buffers", err);
  }
  if (batching_) {
    if (int err = mapBatches(); err != 0) {
      return Refusal{std::string(flushProgram), fmt::format("flush a CPU's batch: {}", ErrnoText(err))};
    }
  }
  if (cgroupId_ > 1) {
    uint32_t key = 0;
    uint32_t fd = static_cast<uint32_t>(cgroupFd_);
    if (bpf_map_update_elem(bpf_map__fd(skel_->maps.lumo_cgroup), &key, &fd, BPF_ANY) != 0) {
      return refused("", "set the cgroup filter", errno);
    }
  }

  bpf_object__for_each_program(prog, skel_->obj) {
    const bool iterator = bpf_program__type(prog) == BPF_PROG_TYPE_TRACING &&
                          bpf_program__expected_attach_type(prog) == BPF_TRACE_ITER;
    if (!bpf_program__autoload(prog) || iterator || bpf_program__name(prog) == flushProgram) {
      continue;  // the iterator runs once, after everything is attached; the flush on demand
    }
    std::string name = bpf_program__name(prog);
    bpf_link* link = bpf_program__type(prog) == BPF_PROG_TYPE_SOCK_OPS
                         ? bpf_program__attach_cgroup(prog, cgroupFd_)
                         : bpf_program__attach(prog);
    if (link == nullptr) {
      int err = errno;
      auto r = refused(name, fmt::format("attach {}", name), err);
      r.cause = fmt::format("attach {}: {}", name, ErrnoText(err));
      return r;
    }
    links_.push_back(link);
  }
  return std::nullopt;
}

int Source::createRings() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    return errno;
  }
  for (uint32_t k = 0; k < split_.rings; k++) {
    int fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "lumo_ring", 0, 0, split_.bytesEach, nullptr);
    if (fd < 0) {
      return errno;
    }
    ringFds_.push_back(fd);
    ring_buffer* rb = ring_buffer__new(fd, &Source::onEntry, this, nullptr);
    if (rb == nullptr) {
      return errno;
    }
    rings_.push_back(rb);
    epoll_event ev{.events = EPOLLIN, .data = {.u32 = k}};
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return errno;
    }
  }
  const int outer = bpf_map__fd(skel_->maps.lumo_rings);
  const uint32_t slots = bpf_map__max_entries(skel_->maps.lumo_rings);
  for (uint32_t cpu = 0; cpu < slots; cpu++) {
    if (bpf_map_update_elem(outer, &cpu, &ringFds_[cpu % ringFds_.size()], BPF_ANY) != 0) {
      return errno;
    }
  }
  return 0;
}

int Source::mapBatches() {
  const size_t slots = bpf_map__max_entries(skel_->maps.lumo_batches);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t bytes = (slots * sizeof(lumo_batch) + page - 1) / page * page;
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, bpf_map__fd(skel_->maps.lumo_batches), 0);
  if (p == MAP_FAILED) {
    return errno;
  }
  batches_ = static_cast<const lumo_batch*>(p);
  batchSlots_ = slots;
  batchBytes_ = bytes;
  return flushOn(static_cast<uint32_t>(std::max(::sched_getcpu(), 0)));
}

int Source::flushOn(uint32_t cpu) {
  LIBBPF_OPTS(bpf_test_run_opts, opts, .flags = BPF_F_TEST_RUN_ON_CPU, .cpu = cpu);
  return bpf_prog_test_run_opts(bpf_program__fd(skel_->progs.lumo_flush), &opts) == 0 ? 0 : errno;
}

void Source::flushBatches(int64_t minAgeNs) {
  const int64_t now = static_cast<int64_t>(monotonicNs());
  for (size_t cpu = 0; cpu < batchSlots_; cpu++) {
    // The probes write these fields meanwhile: a stale view only moves the flush to the next
    // read or makes it early, and the flush itself runs under the batch's claim. A CPU gone
    // offline keeps its batch until it is back.
    const lumo_batch& b = batches_[cpu];
    if (__atomic_load_n(&b.count, __ATOMIC_RELAXED) != 0 &&
        now - static_cast<int64_t>(__atomic_load_n(&b.first, __ATOMIC_RELAXED)) >= minAgeNs) {
      (void)flushOn(static_cast<uint32_t>(cpu));
    }
  }
}

// The TCP socket iterator walks the network namespace of the thread that creates it, so the
// iterator runs once in every namespace some process or a name under /run/netns holds, from a
// thread of its own that enters them one after the other.
void Source::enableOlderConnections() {
  std::set<ino_t> seen;
  std::vector<int> namespaces;
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !seen.insert(st.st_ino).second) {
      return;
    }
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      namespaces.push_back(fd);
    }
  };
  add("/proc/self/ns/net");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      add(e.path() / "ns/net");
    }
  }
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    add(e.path());
  }

  int failed = 0;
  int firstErr = 0;
  std::thread walker([&] {
    for (int fd : namespaces) {
      int err = ::setns(fd, CLONE_NEWNET) == 0 ? runIterator() : errno;
      if (err != 0 && failed++ == 0) {
        firstErr = err;
      }
    }
  });
  walker.join();
  for (int fd : namespaces) {
    ::close(fd);
  }
  takeLibbpfWarnings();
  if (failed > 0) {
    plan_.notes.push_back(fmt::format(
        "connections older than the agent not measured on the send path in {} of {} network namespaces: {}",
        failed, namespaces.size(), ErrnoText(firstErr)));
  }
}

// One walk of the calling thread's network namespace; 0 or the errno that stopped it.
int Source::runIterator() {
  bpf_link* link = bpf_program__attach_iter(skel_->progs.lumo_tstamp_old, nullptr);
  if (link == nullptr) {
    return errno;
  }
  int err = 0;
  int fd = bpf_iter_create(bpf_link__fd(link));
  if (fd < 0) {
    err = errno;
  } else {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    }
    err = n < 0 ? errno : 0;
    ::close(fd);
  }
  bpf_link__destroy(link);
  return err;
}

void Source::unload() {
  for (ring_buffer* rb : rings_) {
    ring_buffer__free(rb);
  }
  rings_.clear();
  for (int fd : ringFds_) {
    ::close(fd);
  }
  ringFds_.clear();
  if (epollFd_ >= 0) {
    ::close(epollFd_);
    epollFd_ = -1;
  }
  nextRing_ = 0;
  if (batches_ != nullptr) {
    ::munmap(const_cast<lumo_batch*>(batches_), batchBytes_);
    batches_ = nullptr;
    batchSlots_ = 0;
  }
  for (bpf_link* link : links_) {
    bpf_link__destroy(link);
  }
  links_.clear();
  if (skel_ != nullptr) {
    lumo_probes__destroy(skel_);
    skel_ = nullptr;
  }
}

Source::~Source() {
  unload();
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
  if (cap < MaxEntryBytes) {
    return 0;
  }
  flushBatches(static_cast<int64_t>(LUMO_BATCH_AGE_NS));
  EntryCopy copy{.dst = dst, .cap = cap};
  current_ = &copy;
  ReadRings(rings_.size(), &nextRing_, copy, [this](size_t k) { (void)ring_buffer__consume(rings_[k]); });
  current_ = nullptr;
  badEntries_ += copy.badEntries;
  return copy.used;
}

// An epoll descriptor over every ring. It turns ready only through a wake-up, which the probes
// send only once a ring is a quarter full, so it ends a wait early in a burst; at other times
// the wait's own timeout bounds how long a record waits (the collector reads after every wait).
int Source::PollFd() const {
  return epollFd_;
}

Status Source::DiscardPending() {
  RefreshClock();
  flushBatches(0);
  // Whatever the rings hold now, and no more: the probes keep writing meanwhile.
  for (ring_buffer* rb : rings_) {
    EntryCopy copy{.discardLimit = split_.bytesEach / RecordSize + 1};
    current_ = &copy;
    int rc = ring_buffer__consume(rb);
    current_ = nullptr;
    badEntries_ += copy.badEntries;
    if (rc < 0 && rc != StopWalk) {
      return std::unexpected(Error(fmt::format("drain ring buffer: {}", ErrnoText(-rc)), -rc));
    }
  }
  return {};
}

void Source::RefreshClock() {
  // The realtime read lies somewhere between two monotonic reads, so their midpoint is off by
  // at most half the gap. A preemption or a clock read that is a system call (as in some
  // virtual machines) widens the gap: the narrowest of a few tries wins, and the probes get the
  // gap as the margin by which a receive interval's end may land before its start.
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  int64_t offset = 0;
  int64_t gap = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 4 && gap > 1000; i++) {
    timespec m1{}, r{}, m2{};
    ::clock_gettime(CLOCK_MONOTONIC, &m1);
    ::clock_gettime(CLOCK_REALTIME, &r);
    ::clock_gettime(CLOCK_MONOTONIC, &m2);
    if (ns(m2) - ns(m1) < gap) {
      gap = ns(m2) - ns(m1);
      offset = ns(r) - (ns(m1) + gap / 2);
    }
  }
  skel_->bss->lumo_wall_minus_mono_ns = offset;
  skel_->bss->lumo_wall_slack_ns = static_cast<uint64_t>(gap);
}

std::vector<std::pair<models::Interval, std::string>> Source::StageMethods() const {
  std::vector<std::pair<models::Interval, std::string>> out;
  for (models::Interval interval : PlanIntervals) {
    out.emplace_back(interval, plan_.Method(interval));
  }
  return out;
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

}  // namespace lumo::collector::ebpf
