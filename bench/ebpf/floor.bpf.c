/* The floor under the probes' cost on this machine: programs on the probes' tracepoints that
 * do nothing, and one that only reads the monotonic clock (the probes read it once per
 * invocation). The sock_ops callbacks fire only for sockets a program has asked them for, so
 * they have no floor of this kind. bench/ebpf/measure.sh builds and loads these with
 * floor_attach.c. */
#include "kernel_types.h"

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "Dual BSD/GPL";

SEC("tp_btf/tcp_sendmsg_locked")
int floor_sendmsg(void* ctx) {
  return 0;
}

SEC("tp_btf/tcp_probe")
int floor_tcp_probe(void* ctx) {
  return 0;
}

SEC("tp_btf/skb_copy_datagram_iovec")
int floor_copy_user(void* ctx) {
  return 0;
}

SEC("tp_btf/skb_copy_datagram_iovec")
int floor_clock(void* ctx) {
  return bpf_ktime_get_ns() == 0;
}
