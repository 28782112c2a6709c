/* The probes of the eBPF record source.
 *
 * Send path (sockets of the attached cgroup v2 directory): the sock_ops program turns on the
 * kernel's BPF TX timestamping for every IPv4 TCP socket that becomes established. A send
 * starts when tcp_sendmsg_locked first handles its data (the tracepoint) and is keyed at the
 * end of that call by the tskey of its last byte (TSTAMP_SENDMSG_CB) in the socket's own
 * table of open sends (socket storage, record.h); the SCHED, SND_SW and ACK callbacks then
 * end the send2qdisc, send2drv and send2ack intervals.
 *
 * Receive path (every IPv4 TCP socket): an interval starts at the packet's wall-clock receive
 * stamp (skb->tstamp, set by the kernel while some socket asks for software receive stamps;
 * the agent holds one); tcp_probe ends drv2l4 when TCP handles a segment with data, and
 * skb_copy_datagram_iovec ends drv2recv when its data is copied to the application.
 *
 * Each interval leaves as one 40-byte record (record.h) in one ring-buffer entry. Records the
 * ring buffer cannot take are counted, never retried.
 */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "record.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

#define AF_INET 2
#define SOL_SOCKET 1
#define IPPROTO_TCP 6
#define SOCK_STREAM 1
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
/* skb->tstamp_type: the stamp is on the wall clock. */
#define SKB_TSTAMP_REALTIME 0

/* Realtime minus monotonic, ns; user space keeps it current. */
volatile __s64 lumo_wall_minus_mono_ns = 0;

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 8 << 20); /* user space sets the configured size before loading */
} lumo_records SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, LUMO_CNT_MAX);
  __type(key, __u32);
  __type(value, __u64);
} lumo_counters SEC(".maps");

/* The open sends of every timestamped socket (record.h). */
struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct lumo_sock_sends);
} lumo_sends SEC(".maps");

extern void* bpf_cast_to_kern_ctx(void* obj) __ksym;
extern void* bpf_rdonly_cast(const void* obj, __u32 btf_id) __ksym;
extern int bpf_sock_ops_enable_tx_tstamp(struct bpf_sock_ops_kern* skops, __u64 flags) __ksym;

static __always_inline void count(__u32 idx) {
  __u64* v = bpf_map_lookup_elem(&lumo_counters, &idx);
  if (v) {
    __sync_fetch_and_add(v, 1);
  }
}

/* Waking the reader for every record would cost more than the probe itself, and the
 * collector reads the ring at least every few milliseconds while it waits (its dry wait is
 * bounded), so a wake-up is forced only once the ring is a quarter full. */
static __always_inline __u64 wakeup_flags(void) {
  __u64 avail = bpf_ringbuf_query(&lumo_records, BPF_RB_AVAIL_DATA);
  __u64 size = bpf_ringbuf_query(&lumo_records, BPF_RB_RING_SIZE);
  return avail > size / 4 ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP;
}

static __always_inline void emit(struct lumo_record* r, __u32 counter) {
  if (bpf_ringbuf_output(&lumo_records, r, sizeof(*r), wakeup_flags()) != 0) {
    count(LUMO_CNT_DROPPED);
    return;
  }
  count(counter);
}

static __always_inline __u64 wall_now(void) {
  return lumo_wall_from_mono(bpf_ktime_get_ns(), lumo_wall_minus_mono_ns);
}

/* The tskey of the skb a timestamping callback reports. */
static __always_inline __u32 skb_tskey(const struct sk_buff* skb) {
  struct skb_shared_info* shinfo =
      bpf_rdonly_cast(skb->head + skb->end, bpf_core_type_id_kernel(struct skb_shared_info));
  return shinfo->tskey;
}

SEC("tp_btf/tcp_sendmsg_locked")
int BPF_PROG(lumo_sendmsg, const struct sock* sk, const struct msghdr* msg, const struct sk_buff* skb,
             int size_goal) {
  if (!(sk->sk_bpf_cb_flags & SK_BPF_CB_TX_TIMESTAMPING)) {
    return 0;
  }
  struct lumo_sock_sends* sends = bpf_sk_storage_get(&lumo_sends, (void*)sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  /* The tracepoint fires once per segment of a call; the first one starts the send. */
  if (sends && sends->pending == 0) {
    sends->pending = bpf_ktime_get_ns();
  }
  return 0;
}

/* The socket's table of open sends; created when create is set. */
static __always_inline struct lumo_sock_sends* sock_sends(struct bpf_sock_ops* skops, __u64 create) {
  struct bpf_sock* bsk = skops->sk;
  if (!bsk) {
    return 0;
  }
  struct tcp_sock* tp = bpf_skc_to_tcp_sock(bsk);
  if (!tp) {
    return 0;
  }
  return bpf_sk_storage_get(&lumo_sends, tp, 0, create);
}

static __always_inline void on_sendmsg(struct bpf_sock_ops* skops) {
  struct bpf_sock_ops_kern* kern = bpf_cast_to_kern_ctx(skops);
  struct lumo_sock_sends* sends = sock_sends(skops, BPF_SK_STORAGE_GET_F_CREATE);
  if (!sends) {
    return;
  }
  __u64 begin = sends->pending;
  sends->pending = 0;
  if (begin == 0) {
    begin = bpf_ktime_get_ns();
  }
  bpf_sock_ops_enable_tx_tstamp(kern, 0);
  lumo_sends_put(sends, skb_tskey(kern->skb), begin);
}

static __always_inline void on_tx_stamp(struct bpf_sock_ops* skops, __u8 stage, __u32 counter, int last) {
  struct bpf_sock_ops_kern* kern = bpf_cast_to_kern_ctx(skops);
  struct sock* sk = kern->sk;
  struct lumo_sock_sends* sends = sock_sends(skops, 0);
  __u32 tskey = skb_tskey(kern->skb);
  struct lumo_send_slot* slot = sends ? lumo_sends_find(sends, tskey) : 0;
  if (!slot) {
    count(LUMO_CNT_NO_SEND_START);
    return;
  }
  __u64 begin = slot->start;
  __u64 now = bpf_ktime_get_ns();
  if (last) {
    slot->open = 0;
  }
  if (now < begin) {
    count(LUMO_CNT_CLOCK_BEHIND);
    return;
  }
  struct lumo_record r;
  lumo_record_send(&r, sk->__sk_common.skc_rcv_saddr, sk->__sk_common.skc_num, sk->__sk_common.skc_daddr,
                   sk->__sk_common.skc_dport, begin, now, lumo_wall_minus_mono_ns, tskey, stage);
  emit(&r, counter);
}

SEC("sockops")
int lumo_sockops(struct bpf_sock_ops* skops) {
  switch (skops->op) {
    case BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB:
    case BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB:
      if (skops->family == AF_INET) {
        int flags = SK_BPF_CB_TX_TIMESTAMPING;
        bpf_setsockopt(skops, SOL_SOCKET, SK_BPF_CB_FLAGS, &flags, sizeof(flags));
      }
      break;
    case BPF_SOCK_OPS_TSTAMP_SENDMSG_CB:
      on_sendmsg(skops);
      break;
    case BPF_SOCK_OPS_TSTAMP_SCHED_CB:
      on_tx_stamp(skops, LUMO_STAGE_SEND_QDISC, LUMO_CNT_SEND_QDISC, 0);
      break;
    case BPF_SOCK_OPS_TSTAMP_SND_SW_CB:
      on_tx_stamp(skops, LUMO_STAGE_SEND_DRV, LUMO_CNT_SEND_DRV, 0);
      break;
    case BPF_SOCK_OPS_TSTAMP_ACK_CB:
      on_tx_stamp(skops, LUMO_STAGE_SEND_ACK, LUMO_CNT_SEND_ACK, 1);
      break;
    default:
      break;
  }
  return 1;
}

/* TCP's control block in skb->cb, read in place. */
static __always_inline const struct tcp_skb_cb* tcp_cb(const struct sk_buff* skb) {
  return bpf_rdonly_cast((void*)skb->cb, bpf_core_type_id_kernel(struct tcp_skb_cb));
}

/* The wall-clock receive stamp of skb, 0 when it has none (no socket asked for receive
 * stamps when it arrived, or it still carries the sender's monotonic departure time). */
static __always_inline __u64 rx_stamp(const struct sk_buff* skb) {
  if (BPF_CORE_READ_BITFIELD(skb, tstamp_type) != SKB_TSTAMP_REALTIME) {
    return 0;
  }
  return skb->tstamp;
}

static __always_inline void emit_recv(const struct sock* sk, const struct sk_buff* skb, __u32 seq, __u8 stage,
                                      __u32 counter) {
  __u64 start = rx_stamp(skb);
  if (start == 0) {
    count(LUMO_CNT_NO_RX_STAMP);
    return;
  }
  __u64 end = wall_now();
  if (end < start) {
    count(LUMO_CNT_CLOCK_BEHIND);
    return;
  }
  struct lumo_record r;
  lumo_record_recv(&r, sk->__sk_common.skc_rcv_saddr, sk->__sk_common.skc_num, sk->__sk_common.skc_daddr,
                   sk->__sk_common.skc_dport, start, end, seq, stage);
  emit(&r, counter);
}

SEC("tp_btf/tcp_probe")
int BPF_PROG(lumo_tcp_probe, struct sock* sk, const struct sk_buff* skb) {
  if (sk->__sk_common.skc_family != AF_INET) {
    return 0;
  }
  const struct tcp_skb_cb* cb = tcp_cb(skb);
  __u32 len = cb->end_seq - cb->seq;
  if (cb->tcp_flags & TCPHDR_FIN) {
    len--;
  }
  if (cb->tcp_flags & TCPHDR_SYN) {
    len--;
  }
  if ((__s32)len <= 0) {
    return 0; /* no data: an ACK, SYN or FIN */
  }
  emit_recv(sk, skb, cb->seq, LUMO_STAGE_RECV_L4, LUMO_CNT_RECV_L4);
  return 0;
}

SEC("tp_btf/skb_copy_datagram_iovec")
int BPF_PROG(lumo_copy_user, const struct sk_buff* skb, int len) {
  struct sock* sk = skb->sk;
  if (!sk || len <= 0) {
    return 0;
  }
  if (sk->__sk_common.skc_family != AF_INET || sk->sk_type != SOCK_STREAM || sk->sk_protocol != IPPROTO_TCP) {
    return 0;
  }
  emit_recv(sk, skb, tcp_cb(skb)->seq, LUMO_STAGE_RECV_TCP, LUMO_CNT_RECV_TCP);
  return 0;
}
