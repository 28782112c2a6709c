/* The rest of the floor under the trace send method: programs that do nothing on the hooks only
 * that method adds (the qdisc and driver tracepoints, and socket state changes). rate.sh and
 * measure.sh attach them beside floor.bpf.c when SEND_PATH=trace. */
#include <linux/bpf.h>
/* after linux/bpf.h, which defines its types */
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "Dual BSD/GPL";

SEC("tp_btf/net_dev_queue")
int floor_net_queue(void* ctx) {
  return 0;
}

SEC("tp_btf/net_dev_start_xmit")
int floor_net_xmit(void* ctx) {
  return 0;
}

SEC("tp_btf/inet_sock_set_state")
int floor_tcp_state(void* ctx) {
  return 0;
}
