/* The floor under the TX-timestamping send method: a sock_ops program that turns the kernel's
 * BPF TX timestamping on for every connection and every send, as the probes do, and does
 * nothing in the callbacks that follow. What it costs is the kernel's part of the method: the
 * cgroup's program called at each callback and the timestamping state kept per packet.
 * bench/ebpf/rate.sh builds it against the probes' kernel types and loads it with floor_attach.c
 * (the kernel must be 6.15 or later). */
#include "kernel_types.h"

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "Dual BSD/GPL";

extern void* bpf_cast_to_kern_ctx(void* obj) __ksym;
extern int bpf_sock_ops_enable_tx_tstamp(struct bpf_sock_ops_kern* skops, __u64 flags) __ksym;

SEC("sockops")
int floor_sockops(struct bpf_sock_ops* skops) {
  switch (skops->op) {
    case BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB:
    case BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB: {
      int flags = SK_BPF_CB_TX_TIMESTAMPING;
      bpf_setsockopt(skops, 1 /* SOL_SOCKET */, SK_BPF_CB_FLAGS, &flags, sizeof(flags));
      break;
    }
    case BPF_SOCK_OPS_TSTAMP_SENDMSG_CB:
      bpf_sock_ops_enable_tx_tstamp(bpf_cast_to_kern_ctx(skops), 0);
      break;
    default:
      break;
  }
  return 1;
}
