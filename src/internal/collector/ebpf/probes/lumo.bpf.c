/* The probes of the eBPF record source.
 *
 * Several programs exist for some stages; user space loads, per stage, the one the running
 * kernel supports (source.cpp) and fixes the settings below before loading, so the verifier
 * drops every branch this kernel cannot run.
 *
 * Sockets of both families are measured. IPv4 traffic of an IPv6 socket (a dual-stack server's
 * IPv4 clients, a client connected to ::ffff:a.b.c.d) is recorded under its IPv4 addresses like
 * that of an IPv4 socket; IPv6 traffic leaves as the 80-byte record of version 106 (record.h).
 *
 * Send path, TX-timestamping method (6.15 on): the sock_ops program turns on the kernel's BPF
 * TX timestamping for every TCP socket that becomes established, and the iterator
 * program once at start for those established before. A send starts when
 * tcp_sendmsg_locked first handles its data (the tracepoint) and is keyed at the end of that
 * call by the tskey of its last byte (TSTAMP_SENDMSG_CB) in the socket's table of open sends
 * (record.h); the SCHED, SND_SW and ACK callbacks end send2qdisc, send2drv and send2ack.
 *
 * Send path, trace method (every kernel): a send starts when TCP takes its data
 * (tcp_sendmsg_locked: its tracepoint, else fentry, else a kprobe) and is keyed there, before
 * any of its segments leaves, by the sequence number of its last byte. send2qdisc ends when
 * the segment carrying that byte reaches net_dev_queue, send2drv when it reaches
 * net_dev_start_xmit, send2ack when an incoming ACK (tcp_probe) passes it.
 *
 * Receive path (every TCP socket): an interval starts at the packet's wall-clock receive
 * stamp (skb->tstamp, set by the kernel while some socket asks for software receive stamps;
 * the agent holds one); tcp_probe ends drv2l4 when TCP handles a segment with data, and
 * skb_copy_datagram_iovec ends drv2recv when its data is copied to the application.
 *
 * Each interval leaves as one record (record.h). A probe adds it to its CPU's batch (struct
 * lumo_batch; a batch without the two slots an IPv6 record needs leaves first), and a full
 * batch, or one whose oldest record has waited LUMO_BATCH_AGE_NS, goes into that CPU's ring as
 * one entry: the ring's reservation and commit cost more than the rest of a probe, and a batch
 * pays them once for up to 16 records. A ring per CPU keeps its lock and producer position in
 * that CPU's cache. A batch that stops growing is flushed by the agent, which runs lumo_flush
 * on its CPU. A probe that interrupts another one filling the batch writes its record straight
 * into the ring, as every probe does where batching is off.
 * Records a ring cannot take are counted, never retried. Each probe reads the clock at most
 * once: the records of one invocation end at the same instant.
 */
#include "kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "record.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

#define AF_INET 2
#define AF_INET6 10
#define SOL_SOCKET 1
#define IPPROTO_TCP 6
#define SOCK_STREAM 1
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_ACK 0x10
#define TCP_ESTABLISHED 1
#define TCP_FIN_WAIT2 5
#define TCP_TIME_WAIT 6
#define TCP_CLOSE 7
#define TCP_CLOSE_WAIT 8
/* skb->tstamp_type: the stamp is on the wall clock. */
#define SKB_TSTAMP_REALTIME 0

/* Fixed by user space before loading. */
const volatile __u8 lumo_sends_in_sk_storage = 1; /* else the hash keyed by socket address */
const volatile __u8 lumo_trace_send = 0;          /* tcp_probe also ends the trace method's send2ack */
const volatile __u8 lumo_filter_cgroup = 0;       /* only sockets/tasks of the configured cgroup */
const volatile __u64 lumo_cgroup_id = 0;          /* that cgroup's id and depth (iterator) */
const volatile __u32 lumo_cgroup_level = 0;
const volatile __u64 lumo_wakeup_bytes = 2 << 20; /* wake the reader once this much waits in a ring */
const volatile __u8 lumo_batching = 0;            /* else every record goes straight into the ring */

/* Realtime minus monotonic, ns, and how far off that measure may be; user space keeps both
 * current. */
volatile __s64 lumo_wall_minus_mono_ns = 0;
volatile __u64 lumo_wall_slack_ns = 0;

/* The rings, indexed by CPU; user space creates them after loading (hotplugged CPUs beyond
 * the first rings share them) and sizes the array to the possible CPUs. */
struct lumo_ring {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 << 10); /* the template the verifier checks against */
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, 1);
  __type(key, __u32);
  __array(values, struct lumo_ring);
} lumo_rings SEC(".maps");

/* The batches, indexed by CPU; user space sizes the array to the possible CPUs and maps it. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct lumo_batch);
} lumo_batches SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, LUMO_CNT_MAX);
  __type(key, __u32);
  __type(value, __u64);
} lumo_counters SEC(".maps");

/* The open sends of every measured socket (record.h), in the socket's own storage... */
struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct lumo_sock_sends);
} lumo_sends SEC(".maps");

/* ...or, where tracing programs cannot reach socket storage (before 5.11, or a kprobe), in a
 * hash keyed by the socket's address; user space sizes it to 1 when it is not used. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, __u64);
  __type(value, struct lumo_sock_sends);
} lumo_sends_by_sock SEC(".maps");

/* An all-zero table to create hash entries from (too large for the stack). */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct lumo_sock_sends);
} lumo_empty_sends SEC(".maps");

/* The configured cgroup, for the trace method's filter. */
struct {
  __uint(type, BPF_MAP_TYPE_CGROUP_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} lumo_cgroup SEC(".maps");

/* Kernel functions that only some kernels have; a program calling one is loaded only there. */
extern void* bpf_cast_to_kern_ctx(void* obj) __ksym __weak;
extern void* bpf_rdonly_cast(const void* obj, __u32 btf_id) __ksym __weak;
extern int bpf_sock_ops_enable_tx_tstamp(struct bpf_sock_ops_kern* skops, __u64 flags) __ksym __weak;

/* The receive-stamp flag of 5.18 to 6.10. */
struct sk_buff___mono {
  __u8 mono_delivery_time : 1;
} __attribute__((preserve_access_index));

static __always_inline void count(__u32 idx) {
  __u64* v = bpf_map_lookup_elem(&lumo_counters, &idx);
  if (v) {
    __sync_fetch_and_add(v, 1);
  }
}

static __always_inline void count_n(__u32 idx, __u32 n) {
  __u64* v = n ? bpf_map_lookup_elem(&lumo_counters, &idx) : 0;
  if (v) {
    __sync_fetch_and_add(v, n);
  }
}

/* A send stage (enum lumo_trace_stage) that goes unmeasured because its send was not seen. */
static __always_inline void count_no_start(__u32 stage) {
  count(LUMO_CNT_NO_SEND_START);
  count(LUMO_CNT_NO_SEND_START_QDISC + (stage & 3));
}

/* Whether sk is a socket of a family the probes measure. */
static __always_inline int inet_family(const struct sock_common* skc) {
  return skc->skc_family == AF_INET || skc->skc_family == AF_INET6;
}

/* What sk's records carry (enum lumo_family); sk is a socket inet_family accepts. An IPv6
 * socket carries IPv4 traffic when its peer is an IPv4-mapped address: TCP then keeps the
 * socket's IPv4 addresses in the same fields an IPv4 socket uses. */
static __always_inline __u32 sock_family(const struct sock* sk) {
  if (sk->__sk_common.skc_family != AF_INET6) {
    return LUMO_FAMILY_IPV4;
  }
  const __u32* d = sk->__sk_common.skc_v6_daddr.in6_u.u6_addr32;
  return d[0] == 0 && d[1] == 0 && d[2] == bpf_htonl(0xffff) ? LUMO_FAMILY_IPV4_MAPPED : LUMO_FAMILY_IPV6;
}

/* The monotonic clock, read on first use by each invocation (*now is 0 until then). */
static __always_inline __u64 mono_now(__u64* now) {
  if (*now == 0) {
    *now = bpf_ktime_get_ns();
  }
  return *now;
}

/* This CPU's ring. */
static __always_inline void* ring_here(void) {
  __u32 cpu = bpf_get_smp_processor_id();
  return bpf_map_lookup_elem(&lumo_rings, &cpu);
}

/* Waking the reader for every entry would cost more than the probe itself, and the collector
 * reads the rings every few milliseconds while records come, so a wake-up is forced only once
 * a ring is a quarter full. */
static __always_inline __u64 wakeup_flags(void* ring) {
  return bpf_ringbuf_query(ring, BPF_RB_AVAIL_DATA) > lumo_wakeup_bytes ? BPF_RB_FORCE_WAKEUP
                                                                        : BPF_RB_NO_WAKEUP;
}

/* The records at recs, n record slots of them, into this CPU's ring as one entry; lost ones
 * are counted. */
static __always_inline void output(const struct lumo_record* recs, __u64 n, __u32 records) {
  void* rb = ring_here();
  if (!rb || bpf_ringbuf_output(rb, (void*)recs, n * sizeof(*recs), wakeup_flags(rb)) != 0) {
    count_n(LUMO_CNT_DROPPED, records);
  }
}

/* This CPU's batch, when no other probe of this CPU is filling it; release() gives it back.
 *
 * Tracing programs run with preemption off: only an interrupt can come between their test and
 * set of the flag, and it is done before the interrupted program goes on, so a plain flag
 * will do. The sock_ops program may run preemptible (ACKs processed from a socket's backlog in
 * process context) and takes the flag by an atomic exchange (atomic set): 5.10's verifier
 * refuses that instruction in any program it checks, but sock_ops loads only from 6.15 on. */
static __always_inline struct lumo_batch* claim(const int atomic) {
  if (!lumo_batching) {
    return 0;
  }
  __u32 cpu = bpf_get_smp_processor_id();
  struct lumo_batch* b = bpf_map_lookup_elem(&lumo_batches, &cpu);
  if (!b) {
    return 0;
  }
  if (atomic) {
    return __sync_val_compare_and_swap(&b->busy, 0, 1) == 0 ? b : 0;
  }
  if (*(volatile __u64*)&b->busy) {
    return 0;
  }
  *(volatile __u64*)&b->busy = 1;
  asm volatile("" ::: "memory"); /* the batch is read only once it is ours */
  return b;
}

static __always_inline void release(struct lumo_batch* b) {
  asm volatile("" ::: "memory"); /* every write to the batch lands before it is given back */
  *(volatile __u64*)&b->busy = 0;
}

/* The counters a batch's records add, from first to last (enum lumo_counter), into the
 * counter map (b claimed). */
static __always_inline void add_tally(struct lumo_batch* b, const __u32 first, const __u32 last) {
#pragma unroll
  for (__u32 i = first; i <= last; i++) {
    count_n(i, b->tally[i]);
    b->tally[i] = 0;
  }
}

/* The batch's records into the ring, and what they add to the counters (b claimed). */
static __always_inline void flush(struct lumo_batch* b) {
  __u64 n = b->count;
  barrier_var(n); /* bounded here, whatever the caller knew of it, so the verifier sees the bound */
  if (n > LUMO_MAX_ENTRY_RECORDS) {
    n = LUMO_MAX_ENTRY_RECORDS;
  }
  if (n > 0) {
    output(b->rec, n, b->records);
  }
  b->count = 0;
  b->records = 0;
  add_tally(b, LUMO_CNT_SEND_QDISC, LUMO_CNT_RECV_TCP);
  add_tally(b, LUMO_CNT_RECORDS_IPV4, LUMO_CNT_RECORDS_IPV6);
}

/* Adds the record of slots (1 or 2, a constant) record slots at r to the claimed batch b, to
 * be counted at counter and its family's counter when the batch leaves. A batch leaves as soon
 * as it could not take one more IPv6 record, so the record always fits and a record never
 * straddles two entries; flushing at one place only keeps the verifier's work down. */
static __always_inline void batch_add(struct lumo_batch* b, const struct lumo_record* r, const __u32 slots,
                                      __u32 counter, __u32 family, __u64 now) {
  __u32 n = b->count;
  if (n > LUMO_MAX_ENTRY_RECORDS - slots) {
    n = LUMO_MAX_ENTRY_RECORDS - slots; /* never: a fuller batch has left (a bound for the verifier) */
  }
  __builtin_memcpy(&b->rec[n], r, slots * sizeof(*r));
  if (n == 0) {
    b->first = now;
  }
  n += slots;
  b->count = n;
  b->records++;
  b->tally[counter & (LUMO_CNT_MAX - 1)]++;
  b->tally[(LUMO_CNT_RECORDS_IPV4 + family) & (LUMO_CNT_MAX - 1)]++;
  if (n > LUMO_MAX_ENTRY_RECORDS - 2 || now - b->first >= LUMO_BATCH_AGE_NS) {
    flush(b);
  }
}

/* A finished record of family (enum lumo_family) into this CPU's batch, or into its ring where
 * the batch is off or taken; counted at its stage's counter and its family's. An IPv6 record
 * (struct lumo_record6) starts at r and takes two slots. now is the invocation's clock; atomic
 * as for claim(). */
static __always_inline void put_record(const struct lumo_record* r, __u32 family, __u32 counter, __u64 now,
                                       const int atomic) {
  const __u32 slots = family == LUMO_FAMILY_IPV6 ? 2 : 1;
  struct lumo_batch* b = claim(atomic);
  if (!b) {
    count(counter);
    count(LUMO_CNT_RECORDS_IPV4 + (family & 3));
    output(r, slots, 1);
    return;
  }
  if (slots == 2) {
    batch_add(b, r, 2, counter, family, now);
  } else {
    batch_add(b, r, 1, counter, family, now);
  }
  release(b);
}

static __always_inline void emit_send(const struct sock* sk, const struct lumo_send_slot* slot, __u8 stage,
                                      __u32 counter, __u64* clock, const int atomic) {
  __u64 now = mono_now(clock);
  if (now < slot->start) {
    count(LUMO_CNT_CLOCK_BEHIND);
    return;
  }
  const struct sock_common* c = &sk->__sk_common;
  const __u32 family = sock_family(sk);
  struct lumo_record6 r;
  if (family == LUMO_FAMILY_IPV6) {
    lumo_record6_send(&r, c->skc_v6_rcv_saddr.in6_u.u6_addr8, c->skc_num, c->skc_v6_daddr.in6_u.u6_addr8,
                      c->skc_dport, slot->start, now, lumo_wall_minus_mono_ns, slot->tskey, stage);
  } else {
    lumo_record_send(&r.head, c->skc_rcv_saddr, c->skc_num, c->skc_daddr, c->skc_dport, slot->start, now,
                     lumo_wall_minus_mono_ns, slot->tskey, stage);
  }
  put_record(&r.head, family, counter, now, atomic);
}

/* ---- TCP's control block ---- */

struct lumo_tcb {
  __u32 seq;
  __u32 end_seq;
  __u32 ack_seq;
  __u8 flags;
};

/* Read in place (6.2 on). */
static __always_inline void tcb_cast(const struct sk_buff* skb, struct lumo_tcb* out) {
  const struct tcp_skb_cb* cb = bpf_rdonly_cast((void*)skb->cb, bpf_core_type_id_kernel(struct tcp_skb_cb));
  out->seq = cb->seq;
  out->end_seq = cb->end_seq;
  out->ack_seq = cb->ack_seq;
  out->flags = cb->tcp_flags;
}

/* Copied out, on kernels without bpf_rdonly_cast. */
static __always_inline void tcb_copy(const struct sk_buff* skb, struct lumo_tcb* out) {
  __u8 cb[48];
  __builtin_memset(cb, 0, sizeof(cb));
  bpf_probe_read_kernel(cb, sizeof(cb), (void*)skb->cb);
  __u32 ack_off = bpf_core_field_offset(struct tcp_skb_cb, ack_seq) & 0x3f;
  __u32 flags_off = bpf_core_field_offset(struct tcp_skb_cb, tcp_flags) & 0x3f;
  out->seq = *(__u32*)&cb[0];
  out->end_seq = *(__u32*)&cb[4];
  out->ack_seq = ack_off <= 44 ? *(__u32*)&cb[ack_off] : 0;
  out->flags = flags_off <= 47 ? cb[flags_off] : 0;
}

/* ---- the socket's table of open sends ---- */

/* An IPv6 socket's peer is told by the last word of its address (the IPv4 address itself when
 * mapped): enough to tell a new connection from the last one at the same socket address. */
static __always_inline __u64 sock_owner(const struct sock* sk) {
  __u32 peer = sk->__sk_common.skc_family == AF_INET6 ? sk->__sk_common.skc_v6_daddr.in6_u.u6_addr32[3]
                                                      : sk->__sk_common.skc_daddr;
  return ((__u64)peer << 32) | ((__u64)sk->__sk_common.skc_dport << 16) | sk->__sk_common.skc_num;
}

/* The hash's entry of sk; a stale one left by an earlier socket at the same address starts
 * over. owner is the socket's connection (sock_owner). */
static __always_inline struct lumo_sock_sends* hashed_sends(const void* sk, __u64 owner, int create) {
  __u64 key = (__u64)sk;
  struct lumo_sock_sends* s = bpf_map_lookup_elem(&lumo_sends_by_sock, &key);
  if (!s && create) {
    __u32 zero = 0;
    struct lumo_sock_sends* empty = bpf_map_lookup_elem(&lumo_empty_sends, &zero);
    if (!empty) {
      return 0;
    }
    bpf_map_update_elem(&lumo_sends_by_sock, &key, empty, BPF_NOEXIST);
    s = bpf_map_lookup_elem(&lumo_sends_by_sock, &key);
  }
  if (s && s->owner != owner) {
    if (!create) {
      return 0;
    }
    lumo_sends_reset(s, owner);
  }
  return s;
}

/* sk's table for the trace method (sk a socket the program may hand to socket storage). */
static __always_inline struct lumo_sock_sends* trace_sends(struct sock* sk, int create) {
  if (lumo_sends_in_sk_storage) {
    return bpf_sk_storage_get(&lumo_sends, sk, 0, create ? BPF_SK_STORAGE_GET_F_CREATE : 0);
  }
  return hashed_sends(sk, sock_owner(sk), create);
}

/* ---- send path, trace method ---- */

/* TCP takes data: end is the sequence number after the call's last byte. */
static __always_inline void trace_begin(struct lumo_sock_sends* sends, __u32 write_seq, __u32 end) {
  if (!lumo_trace_keys(sends, write_seq, end)) {
    return; /* a later segment of a call already keyed */
  }
  __u32 displaced = lumo_trace_begin(sends, write_seq, end, bpf_ktime_get_ns());
  if (displaced) {
    for (__u32 k = 0; k <= LUMO_TRACE_ACK; k++) {
      if (displaced & (1u << k)) {
        count_no_start(k);
      }
    }
  }
}

static __always_inline int trace_wanted(const struct sock* sk) {
  if (!inet_family(&sk->__sk_common)) {
    return 0;
  }
  return !lumo_filter_cgroup || bpf_current_task_under_cgroup(&lumo_cgroup, 0) == 1;
}

/* TCP takes size bytes of a sendmsg call on sk. */
static __always_inline void trace_sendmsg(struct sock* sk, __u32 size) {
  if (!trace_wanted(sk)) {
    return;
  }
  struct tcp_sock* tp = bpf_skc_to_tcp_sock(sk);
  struct lumo_sock_sends* sends = tp ? trace_sends(sk, 1) : 0;
  if (sends) {
    __u32 write_seq = tp->write_seq;
    trace_begin(sends, write_seq, write_seq + size);
  }
}

/* Fires once per segment the call fills; every firing of one call names the same end. */
SEC("tp_btf/tcp_sendmsg_locked")
int BPF_PROG(lumo_send_tp, struct sock* sk, const struct msghdr* msg, const struct sk_buff* skb,
             int size_goal) {
  trace_sendmsg(sk, (__u32)msg->msg_iter.count);
  return 0;
}

SEC("fentry/tcp_sendmsg_locked")
int BPF_PROG(lumo_sendfentry, struct sock* sk, struct msghdr* msg, size_t size) {
  trace_sendmsg(sk, (__u32)size);
  return 0;
}

/* The last resort: no BTF pointers, so every field is read by copying and the table is the
 * hash (user space clears lumo_sends_in_sk_storage whenever this program is used). */
SEC("kprobe/tcp_sendmsg_locked")
int BPF_KPROBE(lumo_sendkprobe, struct sock* sk, struct msghdr* msg, size_t size) {
  __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != AF_INET && family != AF_INET6) {
    return 0;
  }
  if (lumo_filter_cgroup && bpf_current_task_under_cgroup(&lumo_cgroup, 0) != 1) {
    return 0;
  }
  __u32 peer = family == AF_INET6 ? BPF_CORE_READ(sk, __sk_common.skc_v6_daddr.in6_u.u6_addr32[3])
                                  : BPF_CORE_READ(sk, __sk_common.skc_daddr);
  __u64 owner = ((__u64)peer << 32) | ((__u64)BPF_CORE_READ(sk, __sk_common.skc_dport) << 16) |
                BPF_CORE_READ(sk, __sk_common.skc_num);
  struct lumo_sock_sends* sends = hashed_sends(sk, owner, 1);
  if (!sends) {
    return 0;
  }
  __u32 write_seq = BPF_CORE_READ((struct tcp_sock*)sk, write_seq);
  trace_begin(sends, write_seq, write_seq + (__u32)size);
  return 0;
}

/* The sequence number and header length of the TCP header at p, read in place (6.2 on). */
static __always_inline int tcph_cast(const unsigned char* p, __u32* seq, __u32* hlen) {
  const struct tcphdr* th = bpf_rdonly_cast((void*)p, bpf_core_type_id_kernel(struct tcphdr));
  *seq = bpf_ntohl(th->seq);
  *hlen = (*((const __u8*)th + 12) >> 4) * 4;
  return 0;
}

/* The same, copied out, on kernels without bpf_rdonly_cast. */
static __always_inline int tcph_copy(const unsigned char* p, __u32* seq, __u32* hlen) {
  __u8 hdr[16];
  if (bpf_probe_read_kernel(hdr, sizeof(hdr), p) != 0) {
    return -1;
  }
  *seq = ((__u32)hdr[4] << 24) | ((__u32)hdr[5] << 16) | ((__u32)hdr[6] << 8) | hdr[7];
  *hlen = (hdr[12] >> 4) * 4;
  return 0;
}

/* sk's table when some send waits for stage there, else 0. */
static __always_inline struct lumo_sock_sends* waiting(struct sock* sk, int stage) {
  struct lumo_sock_sends* sends = trace_sends(sk, 0);
  return sends && sends->cur[stage & 3] != sends->next ? sends : 0;
}

/* The sequence range [*seq, *seq + *len) of the data skb carries on its way out; 0 when it
 * carries none (an ACK, SYN or FIN). cast: read its TCP header in place. */
static __always_inline int segment_data(const struct sk_buff* skb, __u32* seq, __u32* len, const int cast) {
  unsigned char* head = skb->head;
  __u16 th = skb->transport_header;
  if (th == (__u16)~0U) {
    return 0;
  }
  __u32 hlen = 0;
  if ((cast ? tcph_cast(head + th, seq, &hlen) : tcph_copy(head + th, seq, &hlen)) != 0) {
    return 0;
  }
  __u32 payload_off = (__u32)(head + th - skb->data) + hlen;
  if (skb->len <= payload_off) {
    return 0;
  }
  *len = skb->len - payload_off;
  return 1;
}

/* The table of the measured socket whose data skb carries on its way out, when some send there
 * waits for stage; 0 otherwise. The cheaper test goes first: the socket storage lookup costs
 * more than a header read in place, less than one copied out. */
static __always_inline struct lumo_sock_sends* outgoing(const struct sk_buff* skb, int stage,
                                                        struct sock** skp, __u32* seq, __u32* len,
                                                        const int cast) {
  struct sock* sk = skb->sk;
  if (!sk || !inet_family(&sk->__sk_common) || sk->sk_protocol != IPPROTO_TCP) {
    return 0;
  }
  struct lumo_sock_sends* sends = 0;
  if (!cast && !(sends = waiting(sk, stage))) {
    return 0;
  }
  if (!segment_data(skb, seq, len, cast)) {
    return 0;
  }
  if (cast && !(sends = waiting(sk, stage))) {
    return 0;
  }
  *skp = sk;
  return sends;
}

static __always_inline void trace_segment(const struct sk_buff* skb, int stage, __u8 record_stage,
                                          __u32 counter, const int cast) {
  struct sock* sk = 0;
  __u32 seq = 0, len = 0;
  struct lumo_sock_sends* sends = outgoing(skb, stage, &sk, &seq, &len, cast);
  if (!sends) {
    return;
  }
  __u64 now = 0;
  for (int i = 0; i < LUMO_SENDS_PER_SOCKET; i++) {
    struct lumo_send_slot* slot = 0;
    enum lumo_step step = lumo_trace_passed(sends, stage, seq, len, &slot);
    if (step == LUMO_STEP_STOP) {
      break;
    }
    if (step == LUMO_STEP_MISSED) {
      count_no_start(stage);
    } else if (step == LUMO_STEP_PASSED && slot) {
      emit_send(sk, slot, record_stage, counter, &now, 0);
    }
  }
}

/* Each segment program exists twice: reading the TCP header in place, and copying it out where
 * the kernel lacks bpf_rdonly_cast (before 6.2). */
#define LUMO_SEGMENT_PROGRAMS(queue_name, xmit_name, cast)                                  \
  SEC("tp_btf/net_dev_queue")                                                               \
  int BPF_PROG(queue_name, struct sk_buff* skb) {                                           \
    trace_segment(skb, LUMO_TRACE_QDISC, LUMO_STAGE_SEND_QDISC, LUMO_CNT_SEND_QDISC, cast); \
    return 0;                                                                               \
  }                                                                                         \
  SEC("tp_btf/net_dev_start_xmit")                                                          \
  int BPF_PROG(xmit_name, struct sk_buff* skb, struct net_device* dev) {                    \
    trace_segment(skb, LUMO_TRACE_DRV, LUMO_STAGE_SEND_DRV, LUMO_CNT_SEND_DRV, cast);       \
    return 0;                                                                               \
  }

LUMO_SEGMENT_PROGRAMS(lumo_net_queue, lumo_net_xmit, 1)
LUMO_SEGMENT_PROGRAMS(lumo_netqueue_c, lumo_netxmit_c, 0)

/* An incoming ACK ends send2ack of every send of sk's table sends whose last byte it
 * acknowledges. */
static __always_inline void trace_ack(struct sock* sk, struct lumo_sock_sends* sends, __u32 ack, __u64* now) {
  if (!sends || sends->cur[LUMO_TRACE_ACK] == sends->next) {
    return;
  }
  for (int i = 0; i < LUMO_SENDS_PER_SOCKET; i++) {
    struct lumo_send_slot* slot = 0;
    enum lumo_step step = lumo_trace_acked(sends, ack, &slot);
    if (step == LUMO_STEP_STOP) {
      break;
    }
    if (step == LUMO_STEP_PASSED && slot) {
      emit_send(sk, slot, LUMO_STAGE_SEND_ACK, LUMO_CNT_SEND_ACK, now, 0);
    }
  }
}

/* ACKs that reach a socket after it closed its side (FIN_WAIT1, CLOSING, LAST_ACK) go past
 * tcp_probe; the one that acknowledges its FIN moves the state on, and everything sent before
 * is acknowledged then. A table kept in the hash goes with the connection. */
SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(lumo_tcp_state, const struct sock* sk, const int oldstate, const int newstate) {
  if (sk->sk_protocol != IPPROTO_TCP || !inet_family(&sk->__sk_common)) {
    return 0;
  }
  if (newstate != TCP_FIN_WAIT2 && newstate != TCP_TIME_WAIT && newstate != TCP_CLOSE) {
    return 0;
  }
  struct tcp_sock* tp = bpf_skc_to_tcp_sock((void*)sk);
  if (!tp) {
    return 0;
  }
  /* Going to TCP_CLOSE the socket has already given up its port, so a hashed table is found by
   * the socket's address alone (a stale one never outlives its socket's close, below). */
  __u64 key = (__u64)sk;
  struct lumo_sock_sends* sends = lumo_sends_in_sk_storage ? bpf_sk_storage_get(&lumo_sends, (void*)sk, 0, 0)
                                                           : bpf_map_lookup_elem(&lumo_sends_by_sock, &key);
  __u64 now = 0;
  trace_ack((struct sock*)sk, sends, tp->snd_una, &now);
  if (newstate == TCP_CLOSE && !lumo_sends_in_sk_storage) {
    bpf_map_delete_elem(&lumo_sends_by_sock, &key);
  }
  return 0;
}

/* ---- send path, TX-timestamping method ---- */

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

/* The tskey of the skb a timestamping callback reports. */
static __always_inline __u32 skb_tskey(const struct sk_buff* skb) {
  struct skb_shared_info* shinfo =
      bpf_rdonly_cast(skb->head + skb->end, bpf_core_type_id_kernel(struct skb_shared_info));
  return shinfo->tskey;
}

/* The socket's table of open sends; created when create is set. */
static __always_inline struct lumo_sock_sends* sock_sends(struct bpf_sock_ops* skops, __u64 create) {
  struct bpf_sock* sk = skops->sk;
  return sk ? bpf_sk_storage_get(&lumo_sends, sk, 0, create) : 0;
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

/* When TCP took in the ACK an ACK callback reports: TCP reads the monotonic clock as it starts
 * on an incoming segment (tcp_clock_cache, the instant its own RTT sample of that ACK ends) and
 * the callback comes later in the same pass, so the probe need not read the clock again. This
 * is also where the trace method ends send2ack (tcp_probe fires just before that read). 0 where
 * the kernel has no such field: the probe reads the clock. */
static __always_inline __u64 ack_instant(const struct sock* sk) {
  if (!bpf_core_field_exists(struct tcp_sock, tcp_clock_cache)) {
    return 0;
  }
  const struct tcp_sock* tp = bpf_rdonly_cast((void*)sk, bpf_core_type_id_kernel(struct tcp_sock));
  return tp->tcp_clock_cache;
}

/* The SCHED, SND_SW or ACK callback (op): the send the stamp names has passed send2qdisc,
 * send2drv or send2ack. The three share one path through the program, which keeps the code a
 * callback runs short: it runs between two passes of the network stack, with cold caches. */
static __always_inline void on_tx_stamp(struct bpf_sock_ops* skops, __u32 op) {
  __u32 k = op == BPF_SOCK_OPS_TSTAMP_SCHED_CB    ? LUMO_TRACE_QDISC
            : op == BPF_SOCK_OPS_TSTAMP_SND_SW_CB ? LUMO_TRACE_DRV
                                                  : LUMO_TRACE_ACK;
  struct bpf_sock_ops_kern* kern = bpf_cast_to_kern_ctx(skops);
  struct lumo_sock_sends* sends = sock_sends(skops, 0);
  struct lumo_send_slot* slot = sends ? lumo_sends_find(sends, skb_tskey(kern->skb)) : 0;
  if (!slot) {
    count_no_start(k);
    return;
  }
  __u32 done = 1u << k;
  if (slot->done & done) {
    return; /* a retransmission passing the same stage again */
  }
  /* The ACK closes the send, whatever stage it missed. */
  slot->done |= k == LUMO_TRACE_ACK ? LUMO_DONE_ALL : done;
  __u8 stage = k == LUMO_TRACE_QDISC ? LUMO_STAGE_SEND_QDISC
               : k == LUMO_TRACE_DRV ? LUMO_STAGE_SEND_DRV
                                     : LUMO_STAGE_SEND_ACK;
  __u64 now = k == LUMO_TRACE_ACK ? ack_instant(kern->sk) : 0;
  emit_send(kern->sk, slot, stage, LUMO_CNT_SEND_QDISC + k, &now, 1);
}

SEC("sockops")
int lumo_sockops(struct bpf_sock_ops* skops) {
  switch (skops->op) {
    case BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB:
    case BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB:
      if (skops->family == AF_INET || skops->family == AF_INET6) {
        int flags = SK_BPF_CB_TX_TIMESTAMPING;
        bpf_setsockopt(skops, SOL_SOCKET, SK_BPF_CB_FLAGS, &flags, sizeof(flags));
      }
      break;
    case BPF_SOCK_OPS_TSTAMP_SENDMSG_CB:
      on_sendmsg(skops);
      break;
    case BPF_SOCK_OPS_TSTAMP_SCHED_CB:
    case BPF_SOCK_OPS_TSTAMP_SND_SW_CB:
    case BPF_SOCK_OPS_TSTAMP_ACK_CB:
      on_tx_stamp(skops, skops->op);
      break;
    default:
      break;
  }
  return 1;
}

/* Whether sk belongs to the configured cgroup or one below it. */
static __always_inline int sock_in_cgroup(const struct sock* sk) {
  struct cgroup* cg = BPF_CORE_READ(sk, sk_cgrp_data.cgroup);
  if (!cg || BPF_CORE_READ(cg, level) < (int)lumo_cgroup_level) {
    return 0;
  }
  struct cgroup* anc = 0;
  bpf_core_read(&anc, sizeof(anc), &cg->ancestors[lumo_cgroup_level & 0xff]);
  return anc && BPF_CORE_READ(anc, kn, id) == lumo_cgroup_id;
}

/* Run once at start: TX timestamping for the connections established before the agent. */
SEC("iter/tcp")
int lumo_tstamp_old(struct bpf_iter__tcp* ctx) {
  struct sock_common* skc = ctx->sk_common;
  if (!skc || !inet_family(skc)) {
    return 0;
  }
  if (skc->skc_state != TCP_ESTABLISHED && skc->skc_state != TCP_CLOSE_WAIT) {
    return 0;
  }
  struct tcp_sock* tp = bpf_skc_to_tcp_sock(skc);
  if (!tp) {
    return 0;
  }
  if (lumo_filter_cgroup && !sock_in_cgroup((struct sock*)tp)) {
    return 0;
  }
  int flags = SK_BPF_CB_TX_TIMESTAMPING;
  if (bpf_setsockopt(tp, SOL_SOCKET, SK_BPF_CB_FLAGS, &flags, sizeof(flags)) == 0) {
    count(LUMO_CNT_OLD_SOCKETS);
  }
  return 0;
}

/* ---- receive path ---- */

/* The wall-clock receive stamp of skb, 0 when it has none (no socket asked for receive
 * stamps when it arrived, or it still carries the sender's monotonic departure time). */
static __always_inline __u64 rx_stamp(const struct sk_buff* skb) {
  __u64 stamp = skb->tstamp;
  if (bpf_core_field_exists(skb->tstamp_type)) {
    if (BPF_CORE_READ_BITFIELD(skb, tstamp_type) != SKB_TSTAMP_REALTIME) {
      return 0;
    }
  } else if (bpf_core_field_exists(((struct sk_buff___mono*)skb)->mono_delivery_time)) {
    if (BPF_CORE_READ_BITFIELD((struct sk_buff___mono*)skb, mono_delivery_time)) {
      return 0;
    }
  } else if (stamp < (__u64)lumo_wall_minus_mono_ns) {
    /* Before 5.18 nothing tells the clocks apart: a stamp earlier than the boot instant on
     * the wall clock is a monotonic one. */
    return 0;
  }
  return stamp;
}

/* The receive record of skb's data on sk at stage, ending now (*clock); none when the segment
 * has no wall-clock stamp or the wall clock was stepped (both counted). */
static __always_inline void emit_recv(const struct sock* sk, const struct sk_buff* skb, __u32 seq, __u8 stage,
                                      __u32 counter, __u64* clock) {
  __u64 start = rx_stamp(skb);
  if (start == 0) {
    count(LUMO_CNT_NO_RX_STAMP);
    return;
  }
  __u64 now = mono_now(clock);
  __u64 end = lumo_recv_end(start, lumo_wall_from_mono(now, lumo_wall_minus_mono_ns), lumo_wall_slack_ns);
  if (end == 0) {
    count(LUMO_CNT_CLOCK_BEHIND);
    return;
  }
  const struct sock_common* c = &sk->__sk_common;
  const __u32 family = sock_family(sk);
  struct lumo_record6 r;
  if (family == LUMO_FAMILY_IPV6) {
    lumo_record6_recv(&r, c->skc_v6_rcv_saddr.in6_u.u6_addr8, c->skc_num, c->skc_v6_daddr.in6_u.u6_addr8,
                      c->skc_dport, start, end, seq, stage);
  } else {
    lumo_record_recv(&r.head, c->skc_rcv_saddr, c->skc_num, c->skc_daddr, c->skc_dport, start, end, seq,
                     stage);
  }
  put_record(&r.head, family, counter, now, 0);
}

static __always_inline void on_tcp_probe(struct sock* sk, const struct sk_buff* skb,
                                         const struct lumo_tcb* cb) {
  __u64 now = 0;
  __u32 len = cb->end_seq - cb->seq;
  if (cb->flags & TCPHDR_FIN) {
    len--;
  }
  if (cb->flags & TCPHDR_SYN) {
    len--;
  }
  if ((__s32)len > 0) { /* else no data: an ACK, SYN or FIN */
    emit_recv(sk, skb, cb->seq, LUMO_STAGE_RECV_L4, LUMO_CNT_RECV_L4, &now);
  }
  if (lumo_trace_send && (cb->flags & TCPHDR_ACK)) {
    trace_ack(sk, trace_sends(sk, 0), cb->ack_seq, &now);
  }
}

/* The socket whose data skb carries to the application, 0 when it is none we measure. */
static __always_inline struct sock* copy_socket(const struct sk_buff* skb, int len) {
  struct sock* sk = skb->sk;
  if (!sk || len <= 0) {
    return 0;
  }
  if (!inet_family(&sk->__sk_common) || sk->sk_type != SOCK_STREAM || sk->sk_protocol != IPPROTO_TCP) {
    return 0;
  }
  return sk;
}

/* Each receive program exists twice: reading TCP's control block in place, and copying it
 * out where the kernel lacks bpf_rdonly_cast (before 6.2). */
#define LUMO_RECEIVE_PROGRAMS(probe_name, copy_name, read_cb)                 \
  SEC("tp_btf/tcp_probe")                                                     \
  int BPF_PROG(probe_name, struct sock* sk, const struct sk_buff* skb) {      \
    if (!inet_family(&sk->__sk_common)) {                                     \
      return 0;                                                               \
    }                                                                         \
    struct lumo_tcb cb;                                                       \
    read_cb(skb, &cb);                                                        \
    on_tcp_probe(sk, skb, &cb);                                               \
    return 0;                                                                 \
  }                                                                           \
  SEC("tp_btf/skb_copy_datagram_iovec")                                       \
  int BPF_PROG(copy_name, const struct sk_buff* skb, int len) {               \
    struct sock* sk = copy_socket(skb, len);                                  \
    if (!sk) {                                                                \
      return 0;                                                               \
    }                                                                         \
    struct lumo_tcb cb;                                                       \
    read_cb(skb, &cb);                                                        \
    __u64 now = 0;                                                            \
    emit_recv(sk, skb, cb.seq, LUMO_STAGE_RECV_TCP, LUMO_CNT_RECV_TCP, &now); \
    return 0;                                                                 \
  }

LUMO_RECEIVE_PROGRAMS(lumo_tcp_probe, lumo_copy_user, tcb_cast)
LUMO_RECEIVE_PROGRAMS(lumo_tcpprobe_c, lumo_copyuser_c, tcb_copy)

/* Run by the agent on a CPU whose batch has stopped growing (test run on that CPU). */
SEC("raw_tp")
int lumo_flush(void* ctx) {
  struct lumo_batch* b = claim(0);
  if (b) {
    flush(b);
    release(b);
  }
  return 0;
}
