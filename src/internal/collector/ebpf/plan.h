// Which of the probes' programs a kernel gets, stage by stage.
//
// The probes (probes/lumo.bpf.c) hold more than one program for some stages. ReadKernelFeatures
// reads from the kernel's BTF what it offers; ChoosePlan picks for each stage the best method
// the kernel supports, and Drop moves a stage whose program the kernel refused anyway (a
// verifier verdict, fentry not permitted) to its next method, or turns it off with the cause.
// One stage that cannot be measured never stops the others.
//
// Send stages (send2qdisc, send2drv, send2ack):
//   tstamp  the kernel's BPF TX timestamping callbacks (6.15 on, with the tcp_sendmsg_locked
//           tracepoint of 6.16 for the send's start);
//   trace   the send starts at tcp_sendmsg_locked (its tracepoint, else fentry, else a kprobe)
//           and ends at the net_dev_queue and net_dev_start_xmit tracepoints and at tcp_probe
//           for the acknowledgement, matched by sequence numbers.
// Receive stages: drv2l4 ends at tcp_probe, drv2recv at skb_copy_datagram_iovec; TCP's control
// block is read in place where the kernel has bpf_rdonly_cast (6.2), copied out before.
//
// Header-light on purpose: the checker reads the program and stage names without libbpf.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "internal/utils/error.h"

namespace lumo::collector::ebpf {

inline constexpr std::string_view DefaultCgroupPath = "/sys/fs/cgroup";
inline constexpr std::string_view DefaultBtfPath = "/sys/kernel/btf/vmlinux";

enum class SendPath { Auto, Tstamp, Trace };

// "auto" | "tstamp" | "trace"; empty is auto.
[[nodiscard]] Result<SendPath> ParseSendPath(std::string_view text);
std::string_view SendPathName(SendPath p);

// What the running kernel offers the probes.
struct KernelFeatures {
  bool txTimestamping = false;     // BPF TX timestamping callbacks and their kfuncs (6.15)
  bool sendmsgTracepoint = false;  // the tcp_sendmsg_locked tracepoint (6.16)
  bool rdonlyCast = false;         // bpf_rdonly_cast and bpf_cast_to_kern_ctx (6.2)
  bool skStorageTracing = false;   // socket storage from tracing programs (5.11)
  bool tcpIterator = false;        // the TCP socket iterator (5.9)
  bool netDevTracepoints = false;  // net_dev_queue and net_dev_start_xmit
  bool tcpProbe = false;           // the tcp_probe tracepoint (4.16)
  bool copyTracepoint = false;     // skb_copy_datagram_iovec
};

// Reads the features from the kernel BTF at btfPath.
[[nodiscard]] Result<KernelFeatures> ReadKernelFeatures(const std::string& btfPath);

// The intervals the probes measure, in the order the plan and the checker report them.
inline constexpr std::array<models::Interval, 5> PlanIntervals = {
    models::Interval::Send2Qdisc, models::Interval::Send2Drv, models::Interval::Send2Ack,
    models::Interval::Drv2L4, models::Interval::Drv2Recv};

// One value per interval, indexed by the interval; the plan uses the PlanIntervals entries.
template <typename T>
struct ByInterval {
  std::array<T, models::IntervalCount> values{};

  T& operator[](models::Interval interval) { return values[models::Slot(interval)]; }
  const T& operator[](models::Interval interval) const { return values[models::Slot(interval)]; }
};

// Every program of the probes as the kernel names it (at most 15 characters). lumo_flush
// empties a CPU's batch of records when the agent runs it there; it is never attached.
inline constexpr std::array<std::string_view, 16> AllProgramNames = {
    "lumo_sockops",    "lumo_sendmsg",    "lumo_tstamp_old", "lumo_send_tp",
    "lumo_sendfentry", "lumo_sendkprobe", "lumo_net_queue",  "lumo_net_xmit",
    "lumo_netqueue_c", "lumo_netxmit_c",  "lumo_tcp_state",  "lumo_tcp_probe",
    "lumo_copy_user",  "lumo_tcpprobe_c", "lumo_copyuser_c", "lumo_flush"};

enum class SendStart { Tracepoint, Fentry, Kprobe };

struct Plan {
  KernelFeatures features;
  // Send path.
  bool tstamp = false;     // TX timestamping, else the trace method
  bool tstampOld = false;  // tstamp: the iterator gives older connections TX timestamping
  SendStart start = SendStart::Tracepoint;
  bool skStorage = true;    // trace: sends kept in socket storage, else in a hash
  bool closeAcks = true;    // trace: ACKs after the socket closed its side (state changes)
  ByInterval<bool> on;      // per stage, measured
  bool castInPlace = true;  // TCP's control block and headers read in place, not copied out
  // Per stage, why it is off or not measured the preferred way; empty when nothing to say.
  ByInterval<std::string> why;
  // Remarks that are no stage's (e.g. older connections not measured and why).
  std::vector<std::string> notes;

  // "tstamp", "trace", "tcp_probe", "copy_user" or "off".
  std::string_view Method(models::Interval stage) const;
  // "send2qdisc=trace send2drv=trace ... drv2recv=copy_user", then the reasons in parentheses.
  std::string Summary() const;
  // The programs to load.
  std::vector<std::string_view> Programs() const;
  // Moves the stages that program serves to their next method, or off, because of cause.
  // False when the program is not part of the plan (nothing changed).
  bool Drop(std::string_view program, const std::string& cause);
  // True while at least one stage is measured.
  bool Any() const;
};

Plan ChoosePlan(const KernelFeatures& features, SendPath wanted);

// "send2qdisc=<m> send2drv=<m> ... drv2recv=<m>": a method per stage, in PlanIntervals order.
inline std::string StageMethodsText(const ByInterval<std::string_view>& methods) {
  std::string text;
  for (models::Interval interval : PlanIntervals) {
    text += (text.empty() ? "" : " ") + std::string(models::Name(interval)) + "=" +
            std::string(methods[interval]);
  }
  return text;
}

// Per stage, the method the given programs of ours measure it with ("off" where none does):
// what a running agent measures, read back from the kernel's list of attached programs.
inline ByInterval<std::string_view> MethodsOfPrograms(const std::vector<std::string>& attached) {
  using models::Interval;
  auto has = [&](std::string_view a, std::string_view b = {}) {
    for (const auto& p : attached) {
      if (p == a || (!b.empty() && p == b)) {
        return true;
      }
    }
    return false;
  };
  ByInterval<std::string_view> m;
  for (Interval interval : PlanIntervals) {
    m[interval] = "off";
  }
  const bool tcpProbe = has("lumo_tcp_probe", "lumo_tcpprobe_c");
  if (has("lumo_sockops") && has("lumo_sendmsg")) {
    m[Interval::Send2Qdisc] = m[Interval::Send2Drv] = m[Interval::Send2Ack] = "tstamp";
  } else if (has("lumo_send_tp", "lumo_sendfentry") || has("lumo_sendkprobe")) {
    m[Interval::Send2Qdisc] = has("lumo_net_queue", "lumo_netqueue_c") ? "trace" : "off";
    m[Interval::Send2Drv] = has("lumo_net_xmit", "lumo_netxmit_c") ? "trace" : "off";
    m[Interval::Send2Ack] = tcpProbe ? "trace" : "off";
  }
  m[Interval::Drv2L4] = tcpProbe ? "tcp_probe" : "off";
  m[Interval::Drv2Recv] = has("lumo_copy_user", "lumo_copyuser_c") ? "copy_user" : "off";
  return m;
}

}  // namespace lumo::collector::ebpf
