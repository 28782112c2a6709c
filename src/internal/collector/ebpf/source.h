// The eBPF record source: loads and attaches the probes (probes/lumo.bpf.c) and reads the
// records they put into their ring buffers, one per CPU.
//
// Open checks what the probes need (capabilities, kernel BTF, a cgroup v2 directory for the
// send path), loads the programs, attaches them and starts the wall-clock offset the probes
// use. Everything it attaches is held by descriptors of this object and nothing is pinned, so
// destroying the object, or the process ending in any way, detaches and unloads it all.
//
// The default cgroup directory stands for the whole host: when /sys/fs/cgroup is not cgroup v2
// (a host that mounts the v1 controllers there) Open attaches to the host's cgroup2 mount, and
// when the host has none at all it mounts one on a private temporary directory, opens its root
// and detaches the mount again at once: the open directory keeps the attachment point alive and
// nothing stays mounted, even if the process dies. A configured directory must be cgroup v2.
//
// The agent also holds a socket that asks for software receive stamps, which makes the
// kernel stamp every received packet with the wall clock; the receive probes start there.
//
// Threading: Read, PollFd and DiscardPending belong to the round loop's thread; Counters may
// be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collector/ebpf/plan.h"
#include "internal/collector/ebpf/probes/record.h"
#include "internal/collector/ebpf/ring_reader.h"
#include "internal/collector/record_source.h"
#include "internal/utils/error.h"

struct lumo_probes;
struct ring_buffer;
struct bpf_link;

namespace lumo::collector::ebpf {

inline constexpr int64_t DefaultRingBufferKB = 8192;
inline constexpr int64_t MinRingBufferKB = 256;
inline constexpr int64_t MaxRingBufferKB = 1048576;
// The name the round loop lists and logs for the ring buffers.
inline constexpr std::string_view SourceName = "ebpf:lumo_records";

// Status keys of the probes' counters, indexed by enum lumo_counter. "dropped" is the module's
// key for records lost because the reader lagged.
inline constexpr std::array<std::string_view, LUMO_CNT_MAX> CounterKeys = {
    "dropped",
    "ebpf_send_qdisc",
    "ebpf_send_drv",
    "ebpf_send_ack",
    "ebpf_recv_l4",
    "ebpf_recv_tcp",
    "ebpf_no_send_start",
    "ebpf_no_rx_stamp",
    "ebpf_clock_behind",
    "ebpf_sockets_at_start",
    "ebpf_records_ipv4",
    "ebpf_records_ipv4_mapped",
    "ebpf_records_ipv6",
    "ebpf_no_send_start_qdisc",
    "ebpf_no_send_start_drv",
    "ebpf_no_send_start_ack",
};

struct Options {
  std::string cgroupPath = std::string(DefaultCgroupPath);
  // Rounded up to a power of two, then split over the CPUs (SplitRings).
  int64_t ringBufferKB = DefaultRingBufferKB;
  std::string btfPath = std::string(DefaultBtfPath);
  SendPath sendPath = SendPath::Auto;
};

// Rounds kb into [MinRingBufferKB, MaxRingBufferKB] and up to a power of two.
int64_t NormalizeRingBufferKB(int64_t kb);

class Source final : public RecordSource {
 public:
  // Loads, per stage, the best method the kernel supports (plan.h): a program the kernel
  // refuses moves its stages to their next method, or off, and the load is tried again; the
  // reasons end up in GetPlan(). Errors name the cause: "needs CAP_BPF, CAP_PERFMON and
  // CAP_NET_ADMIN (run as root)", "kernel BTF <path> not readable: ...", "cgroup path <path>
  // is not a cgroup v2 directory", "load probes: <libbpf's first complaint>", and "no stage can
  // be measured: ..." when every stage is off.
  [[nodiscard]] static Result<std::unique_ptr<Source>> Open(const Options& options);
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& Name() const override { return name_; }
  size_t Read(uint8_t* dst, size_t cap) override;
  int PollFd() const override;
  [[nodiscard]] Status DiscardPending() override;

  // Gives the probes the current realtime minus monotonic offset.
  void RefreshClock();
  // The probes' counters summed over all CPUs, indexed by enum lumo_counter.
  std::array<uint64_t, LUMO_CNT_MAX> Counters() const;
  // Where the send path is attached (the configured directory, or "(private cgroup2 mount)").
  const std::string& CgroupDescription() const { return cgroupDescription_; }
  // The inode number (cgroup id) of that directory; 1 is the root of its hierarchy.
  uint64_t CgroupId() const { return cgroupId_; }
  // How many rings the probes write to, and the size of each.
  RingSplit Rings() const { return split_; }
  // What is measured, stage by stage, and why not where not.
  const Plan& GetPlan() const { return plan_; }
  std::vector<std::pair<models::Interval, std::string>> StageMethods() const override;
  // Entries of a size our programs do not write, dropped since Open.
  uint64_t BadEntries() const { return badEntries_; }

 private:
  Source() = default;

  struct Refusal {
    std::string program;  // the program the kernel refused; empty when none is to blame
    std::string cause;
  };
  // One attempt at loading and attaching plan_; on failure everything loaded is released.
  std::optional<Refusal> tryLoad();
  void unload();
  // Creates the rings, hands them to the probes and opens them for reading; 0 or an errno.
  int createRings();
  // Maps the probes' batches (one per CPU) and flushes one to prove it works; 0 or an errno.
  int mapBatches();
  // Runs lumo_flush on cpu; 0 or an errno.
  int flushOn(uint32_t cpu);
  // Flushes every batch whose oldest record has waited at least minAgeNs.
  void flushBatches(int64_t minAgeNs);
  // Gives the connections established before the probes TX timestamping (the iterator).
  void enableOlderConnections();
  int runIterator();

  std::string name_ = std::string(SourceName);
  lumo_probes* skel_ = nullptr;
  RingSplit split_;
  std::vector<int> ringFds_;
  std::vector<ring_buffer*> rings_;      // a reader per ring, in ringFds_'s order
  size_t nextRing_ = 0;                  // where the next Read starts (ReadRings)
  int epollFd_ = -1;                     // every ring, for PollFd
  bool batching_ = true;                 // off once a flush on a CPU failed
  const lumo_batch* batches_ = nullptr;  // mapped read-only, one per possible CPU
  size_t batchSlots_ = 0;                // 0 while batching is off
  size_t batchBytes_ = 0;                // the mapping's length
  std::vector<bpf_link*> links_;
  int cgroupFd_ = -1;
  int stampSocket_ = -1;
  std::string cgroupDescription_;
  uint64_t cgroupId_ = 0;  // the cgroup's id and depth; the root (id 1) filters nothing
  uint32_t cgroupLevel_ = 0;
  Plan plan_;
  EntryCopy* current_ = nullptr;
  uint64_t badEntries_ = 0;

  static int onEntry(void* ctx, void* data, size_t size);
};

}  // namespace lumo::collector::ebpf
