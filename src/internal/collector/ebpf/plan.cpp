/*
 * Decides how each network interval is measured with eBPF and which programs that takes.
 * ReadKernelFeatures probes the kernel's type information, and ChoosePlan turns the result and the
 * wanted send path into a Plan: a switch and a reason per interval, plus flags that pick program
 * variants. Programs derives the load list from those switches and flags on each call, so nothing
 * has to be kept in step with it. When a program is refused, Drop moves the plan to its next
 * fallback or turns the interval off, after which Programs gives the new list.
 */
#include "internal/collector/ebpf/plan.h"

#include <bpf/btf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace lumo::collector::ebpf {
namespace {

using models::Interval;

constexpr std::array<Interval, 3> sendStages = {Interval::Send2Qdisc, Interval::Send2Drv, Interval::Send2Ack};

// libbpf returns a negative error when nothing matches, so any id from zero up means found. The
// kind matters because a function and a typedef are looked up separately.
bool hasType(const btf* b, const char* name, int kind) {
  return btf__find_by_name_kind(b, name, kind) >= 0;
}

// Whether enum type (any enum of that name) has the value name.
bool hasEnumValue(const btf* b, const char* value) {
  const uint32_t n = btf__type_cnt(b);
  // Id 0 is void and has no entry. The count includes it, so n is one past the last valid id.
  for (uint32_t id = 1; id < n; id++) {
    const btf_type* t = btf__type_by_id(b, id);
    // 64-bit enums are a separate kind with a different entry layout, so they can't be read
    // through btf_enum and are skipped.
    if (!btf_is_enum(t)) {
      continue;
    }
    const struct btf_enum* e = btf_enum(t);
    for (uint16_t i = 0; i < btf_vlen(t); i++) {
      const char* name = btf__name_by_offset(b, e[i].name_off);
      if (name != nullptr && std::string_view(name) == value) {
        return true;
      }
    }
  }
  return false;
}

std::string_view startName(SendStart s) {
  switch (s) {
    case SendStart::Tracepoint:
      return "lumo_send_tp";
    case SendStart::Fentry:
      return "lumo_sendfentry";
    case SendStart::Kprobe:
      return "lumo_sendkprobe";
  }
  return "";
}

// The three send stages share one reason string, which Summary then prints once.
void setSend(Plan* p, bool on, const std::string& why) {
  for (Interval s : sendStages) {
    p->on[s] = on;
    p->why[s] = why;
  }
}

// The trace method as far as the kernel's tracepoints carry it.
void chooseTrace(Plan* p, const KernelFeatures& f, const std::string& why) {
  // Drop also calls this on a plan that was using timestamps, so both timestamp flags must be
  // cleared here.
  p->tstamp = false;
  p->tstampOld = false;
  p->start = f.sendmsgTracepoint ? SendStart::Tracepoint : SendStart::Fentry;
  p->skStorage = f.skStorageTracing;
  setSend(p, true, why);
  // The stages were all switched on above, and this takes back what the kernel can't carry,
  // replacing the given reason. Without the net_dev tracepoints even Send2Ack goes off, whether or
  // not tcp_probe exists.
  if (!f.netDevTracepoints) {
    setSend(p, false, "no net_dev_queue/net_dev_start_xmit tracepoints");
  } else if (!f.tcpProbe) {
    p->on[Interval::Send2Ack] = false;
    p->why[Interval::Send2Ack] = "no tcp_probe tracepoint";
  }
  if (!f.sendmsgTracepoint && p->on[Interval::Send2Qdisc]) {
    p->notes.emplace_back("sends start at tcp_sendmsg_locked by fentry: no tracepoint there before 6.16");
  }
  if (!f.skStorageTracing) {
    p->notes.emplace_back("open sends kept in a hash: no socket storage for tracing programs before 5.11");
  }
}

}  // namespace

Result<SendPath> ParseSendPath(std::string_view text) {
  if (text.empty() || text == "auto") {
    return SendPath::Auto;
  }
  if (text == "tstamp") {
    return SendPath::Tstamp;
  }
  if (text == "trace") {
    return SendPath::Trace;
  }
  return std::unexpected(
      Errorf("unknown collector.ebpf.send_path \"{}\" (valid values: auto, tstamp, trace)", text));
}

std::string_view SendPathName(SendPath p) {
  switch (p) {
    case SendPath::Auto:
      return "auto";
    case SendPath::Tstamp:
      return "tstamp";
    case SendPath::Trace:
      return "trace";
  }
  return "";
}

Result<KernelFeatures> ReadKernelFeatures(const std::string& btfPath) {
  std::unique_ptr<btf, decltype(&btf__free)> b(btf__parse(btfPath.c_str(), nullptr), &btf__free);
  if (!b) {
    // errno is saved first, since building the message could overwrite it.
    int err = errno;
    return std::unexpected(Errorf("read kernel BTF {}: {}", btfPath, ErrnoText(err)));
  }
  const btf* k = b.get();
  KernelFeatures f;
  f.rdonlyCast =
      hasType(k, "bpf_rdonly_cast", BTF_KIND_FUNC) && hasType(k, "bpf_cast_to_kern_ctx", BTF_KIND_FUNC);
  // Includes rdonlyCast, so timestamping is never reported on a kernel that lacks the cast
  // functions.
  f.txTimestamping = f.rdonlyCast && hasType(k, "bpf_sock_ops_enable_tx_tstamp", BTF_KIND_FUNC) &&
                     hasEnumValue(k, "BPF_SOCK_OPS_TSTAMP_SENDMSG_CB");
  // The kernel's BTF describes a tracepoint as a typedef named btf_trace_ plus the tracepoint's
  // name, hence the typedef lookups here and below.
  f.sendmsgTracepoint = hasType(k, "btf_trace_tcp_sendmsg_locked", BTF_KIND_TYPEDEF);
  f.skStorageTracing = hasType(k, "bpf_sk_storage_get_tracing", BTF_KIND_FUNC);
  f.tcpIterator = hasType(k, "bpf_iter__tcp", BTF_KIND_STRUCT);
  f.netDevTracepoints = hasType(k, "btf_trace_net_dev_queue", BTF_KIND_TYPEDEF) &&
                        hasType(k, "btf_trace_net_dev_start_xmit", BTF_KIND_TYPEDEF);
  f.tcpProbe = hasType(k, "btf_trace_tcp_probe", BTF_KIND_TYPEDEF);
  f.copyTracepoint = hasType(k, "btf_trace_skb_copy_datagram_iovec", BTF_KIND_TYPEDEF);
  return f;
}

Plan ChoosePlan(const KernelFeatures& f, SendPath wanted) {
  Plan p;
  p.features = f;
  p.castInPlace = f.rdonlyCast;
  p.on[Interval::Drv2L4] = f.tcpProbe;
  // An empty reason means there is nothing to explain, and Summary skips it.
  p.why[Interval::Drv2L4] = f.tcpProbe ? "" : "no tcp_probe tracepoint";
  p.on[Interval::Drv2Recv] = f.copyTracepoint;
  p.why[Interval::Drv2Recv] = f.copyTracepoint ? "" : "no skb_copy_datagram_iovec tracepoint";
  if (!f.rdonlyCast) {
    p.notes.emplace_back("TCP's control block and headers copied out: no bpf_rdonly_cast before 6.2");
  }

  const bool canTstamp = f.txTimestamping && f.sendmsgTracepoint;
  // If both features are absent, only the timestamping one is named.
  const std::string missing = !f.txTimestamping ? "no BPF TX timestamping before 6.15"
                                                : "no tcp_sendmsg_locked tracepoint before 6.16";
  // An explicit trace wins even where timestamps would work, and needs no reason. Without
  // timestamp support, an explicit tstamp turns the send stages off, while auto falls back to
  // tracepoints. For example, auto with txTimestamping but no tcp_sendmsg_locked tracepoint gives
  // "send path by tracepoints: no tcp_sendmsg_locked tracepoint before 6.16".
  if (wanted == SendPath::Trace) {
    chooseTrace(&p, f, "");
  } else if (canTstamp) {
    p.tstamp = true;
    p.tstampOld = f.tcpIterator;
    setSend(&p, true, "");
  } else if (wanted == SendPath::Tstamp) {
    setSend(&p, false, fmt::format("send_path tstamp: {}", missing));
  } else {
    chooseTrace(&p, f, fmt::format("send path by tracepoints: {}", missing));
  }
  return p;
}

std::string_view Plan::Method(Interval stage) const {
  if (!on[stage]) {
    return "off";
  }
  switch (stage) {
    case Interval::Drv2L4:
      return "tcp_probe";
    case Interval::Drv2Recv:
      return "copy_user";
    default:
      return tstamp ? "tstamp" : "trace";
  }
}

std::string Plan::Summary() const {
  ByInterval<std::string_view> methods;
  std::vector<std::string> reasons;
  for (Interval interval : PlanIntervals) {
    methods[interval] = Method(interval);
    const std::string& r = why[interval];
    // Keeps the first occurrence of each reason, in interval order; the notes follow after them.
    if (!r.empty() && std::find(reasons.begin(), reasons.end(), r) == reasons.end()) {
      reasons.push_back(r);
    }
  }
  std::string text = StageMethodsText(methods);
  reasons.insert(reasons.end(), notes.begin(), notes.end());
  if (!reasons.empty()) {
    text += " (";
    for (size_t i = 0; i < reasons.size(); i++) {
      text += (i == 0 ? "" : "; ") + reasons[i];
    }
    text += ")";
  }
  return text;
}

// The returned views point at string literals, so they stay valid after the plan changes or is
// destroyed.
std::vector<std::string_view> Plan::Programs() const {
  std::vector<std::string_view> out;
  const bool anySend = on[Interval::Send2Qdisc] || on[Interval::Send2Drv] || on[Interval::Send2Ack];
  // With timestamps one set of programs serves all three send stages; by trace, the start program
  // is joined by one for each stage that is on.
  if (anySend && tstamp) {
    out.insert(out.end(), {"lumo_sockops", "lumo_sendmsg"});
    if (tstampOld) {
      out.emplace_back("lumo_tstamp_old");
    }
  } else if (anySend) {
    out.push_back(startName(start));
    if (on[Interval::Send2Qdisc]) {
      out.emplace_back(castInPlace ? "lumo_net_queue" : "lumo_netqueue_c");
    }
    if (on[Interval::Send2Drv]) {
      out.emplace_back(castInPlace ? "lumo_net_xmit" : "lumo_netxmit_c");
    }
    if (on[Interval::Send2Ack] && closeAcks) {
      out.emplace_back("lumo_tcp_state");
    }
  }
  // Drv2L4 and the traced Send2Ack share this program, so it is listed once if either needs it.
  if (on[Interval::Drv2L4] || (anySend && !tstamp && on[Interval::Send2Ack])) {
    out.emplace_back(castInPlace ? "lumo_tcp_probe" : "lumo_tcpprobe_c");
  }
  if (on[Interval::Drv2Recv]) {
    out.emplace_back(castInPlace ? "lumo_copy_user" : "lumo_copyuser_c");
  }
  return out;
}

// Returns true if the plan changed. A program that isn't in the current list leaves the plan
// untouched and gives false.
bool Plan::Drop(std::string_view program, const std::string& cause) {
  auto programs = Programs();
  if (std::find(programs.begin(), programs.end(), program) == programs.end()) {
    return false;
  }
  const bool traceProgram = program == "lumo_send_tp" || program == "lumo_sendfentry" ||
                            program == "lumo_net_queue" || program == "lumo_net_xmit" ||
                            program == "lumo_netqueue_c" || program == "lumo_netxmit_c";
  if (program == "lumo_sockops" || program == "lumo_sendmsg") {
    // Starts the trace choice afresh from the features saved by ChoosePlan.
    chooseTrace(this, features, fmt::format("send path by tracepoints: TX timestamping refused: {}", cause));
  } else if (program == "lumo_tcp_state") {
    closeAcks = false;
    notes.push_back(fmt::format("ACKs after a socket closed its side not measured: {}", cause));
  } else if (program == "lumo_tstamp_old") {
    tstampOld = false;
    notes.push_back(fmt::format("connections older than the agent not measured on the send path: {}", cause));
  } else if (traceProgram && skStorage && cause.find("sk_storage") != std::string::npos) {
    skStorage = false;
    notes.push_back(fmt::format("open sends kept in a hash: {}", cause));
  } else if (program == "lumo_send_tp") {
    start = SendStart::Fentry;
    notes.push_back(
        fmt::format("sends start at tcp_sendmsg_locked by fentry: tracepoint refused: {}", cause));
  } else if (program == "lumo_sendfentry") {
    start = SendStart::Kprobe;
    // Socket storage is for tracing programs, and a kprobe isn't one.
    skStorage = false;
    notes.push_back(fmt::format("sends start at tcp_sendmsg_locked by kprobe: fentry refused: {}", cause));
  } else if (program == "lumo_sendkprobe") {
    setSend(this, false, fmt::format("no hook for the send's start: {}", cause));
  } else if (program == "lumo_netqueue_c") {
    on[Interval::Send2Qdisc] = false;
    why[Interval::Send2Qdisc] = fmt::format("net_dev_queue refused: {}", cause);
  } else if (program == "lumo_netxmit_c") {
    on[Interval::Send2Drv] = false;
    why[Interval::Send2Drv] = fmt::format("net_dev_start_xmit refused: {}", cause);
  } else if (program == "lumo_tcp_probe" || program == "lumo_copy_user" || program == "lumo_net_queue" ||
             program == "lumo_net_xmit") {
    // One flag covers all four programs, so a refused lumo_tcp_probe also turns lumo_copy_user
    // into lumo_copyuser_c. Only a refused copying variant turns a stage off.
    castInPlace = false;
    notes.push_back(fmt::format("TCP's control block and headers copied out: {}", cause));
  } else if (program == "lumo_tcpprobe_c") {
    on[Interval::Drv2L4] = false;
    why[Interval::Drv2L4] = fmt::format("tcp_probe refused: {}", cause);
    // By trace, Send2Ack relies on the same program and goes off with it; with timestamps it
    // doesn't and stays on.
    if (!tstamp) {
      on[Interval::Send2Ack] = false;
      why[Interval::Send2Ack] = why[Interval::Drv2L4];
    }
  } else if (program == "lumo_copyuser_c") {
    on[Interval::Drv2Recv] = false;
    why[Interval::Drv2Recv] = fmt::format("skb_copy_datagram_iovec refused: {}", cause);
  } else {
    return false;
  }
  return true;
}

// When this is false, Programs returns an empty list.
bool Plan::Any() const {
  for (bool b : on.values) {
    if (b) {
      return true;
    }
  }
  return false;
}

}  // namespace lumo::collector::ebpf
