/* The record the probes emit, shared by the BPF programs and the agent.
 *
 * Every measured interval leaves the kernel as one 40-byte record of version 102, byte for
 * byte what the kernel module writes into its record files (see
 * internal/models/record_layout.h for the field table). A ring-buffer entry holds whole
 * records only, one or at most LUMO_MAX_ENTRY_RECORDS of them, so a record never spans two
 * entries.
 *
 * The struct below is that layout on a little-endian machine: every field sits at its natural
 * alignment, so there is no padding, and the multi-byte fields are stored in host order except
 * the two that the layout keeps in network order (the addresses and the destination port).
 *
 * Clocks: the probes read the monotonic clock. Localtime must be wall-clock nanoseconds, so
 * user space keeps realtime minus monotonic in a global of the programs (refreshed at least
 * once per round). A send interval starts and ends on the monotonic clock, so its latency is a
 * plain difference; a receive interval starts at the kernel's wall-clock receive stamp, so its
 * end is converted to the wall clock first.
 *
 * This header is C, included by the BPF programs (after kernel_types.h) and by C++ unit tests.
 */
#ifndef LUMO_EBPF_RECORD_H
#define LUMO_EBPF_RECORD_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#ifdef __cplusplus
#define LUMO_STATIC_ASSERT static_assert
#else
#define LUMO_STATIC_ASSERT _Static_assert
#endif

#define LUMO_RECORD_SIZE 40
#define LUMO_MAX_ENTRY_RECORDS 16
/* A batch of records waiting on its CPU leaves once its oldest record is this old (at the
 * probes' next record there, or when the agent next reads). */
#define LUMO_BATCH_AGE_NS 4000000ULL
#define LUMO_RECORD_VERSION 102
/* An IPv6 connection's record: 80 bytes, two record slots of a batch (see struct lumo_record6). */
#define LUMO_RECORD6_SIZE 80
#define LUMO_RECORD6_VERSION 106

/* End stages, the module's stage numbers. */
enum lumo_stage {
  LUMO_STAGE_SEND_DRV = 0,
  LUMO_STAGE_SEND_QDISC = 1,
  LUMO_STAGE_SEND_ACK = 2,
  LUMO_STAGE_RECV_TCP = 11,
  LUMO_STAGE_RECV_L4 = 16,
};

/* Per-CPU counters of the probes, summed by user space. */
enum lumo_counter {
  LUMO_CNT_DROPPED = 0, /* records the ring buffer could not take */
  LUMO_CNT_SEND_QDISC,  /* records made per end stage (lost ones are counted in dropped too) */
  LUMO_CNT_SEND_DRV,
  LUMO_CNT_SEND_ACK,
  LUMO_CNT_RECV_L4,
  LUMO_CNT_RECV_TCP,
  LUMO_CNT_NO_SEND_START, /* a send callback whose send was not seen (slot reused, started before) */
  LUMO_CNT_NO_RX_STAMP,   /* a received segment without a wall-clock receive stamp */
  LUMO_CNT_CLOCK_BEHIND,  /* an interval whose end lies before its start (wall clock stepped) */
  LUMO_CNT_OLD_SOCKETS,   /* connections older than the probes given TX timestamping at start */
  LUMO_CNT_RECORDS_IPV4,  /* records made per address family (enum lumo_family), every stage */
  LUMO_CNT_RECORDS_IPV4_MAPPED,
  LUMO_CNT_RECORDS_IPV6,
  LUMO_CNT_NO_SEND_START_QDISC, /* no_send_start by the stage that went unmeasured */
  LUMO_CNT_NO_SEND_START_DRV,
  LUMO_CNT_NO_SEND_START_ACK,
  LUMO_CNT_MAX,
};

/* What a measured socket's records carry. IPv4 traffic of an IPv6 socket (a dual-stack server's
 * IPv4 clients, a client connected to ::ffff:a.b.c.d) keeps the socket's IPv4 addresses and
 * travels as struct lumo_record like that of an IPv4 socket; only IPv6 traffic takes struct
 * lumo_record6. */
enum lumo_family {
  LUMO_FAMILY_IPV4 = 0,
  LUMO_FAMILY_IPV4_MAPPED = 1,
  LUMO_FAMILY_IPV6 = 2,
};
LUMO_STATIC_ASSERT((int)LUMO_CNT_RECORDS_IPV4_MAPPED ==
                           (int)LUMO_CNT_RECORDS_IPV4 + (int)LUMO_FAMILY_IPV4_MAPPED &&
                       (int)LUMO_CNT_RECORDS_IPV6 == (int)LUMO_CNT_RECORDS_IPV4 + (int)LUMO_FAMILY_IPV6,
                   "the family counters follow the families");

struct lumo_record {
  __u8 start;   /* 'B' */
  __u8 version; /* 102 */
  __u16 reserved0;
  __u32 saddr;     /* network order: the packet's sender */
  __u32 daddr;     /* network order */
  __u16 sport;     /* host order (little-endian in the record) */
  __u16 dport;     /* network order */
  __u64 localtime; /* wall-clock ns of the start stage */
  __u64 latency;   /* ns from start to end stage */
  __u32 tskey;     /* send: the send's tskey; receive: the segment's sequence number */
  __u8 stage;      /* enum lumo_stage */
  __u8 option;     /* 0: no option data */
  __u8 end;        /* 'E' */
  __u8 reserved1;
};

LUMO_STATIC_ASSERT(sizeof(struct lumo_record) == LUMO_RECORD_SIZE, "record is 40 bytes");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record, saddr) == 4, "source address at 4");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record, sport) == 12, "source port at 12");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record, dport) == 14, "destination port at 14");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record, localtime) == 16, "Localtime at 16");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record, tskey) == 32, "TSKey at 32");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record, stage) == 36, "stage at 36");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record, end) == 38, "end marker at 38");

/* The record of an IPv6 connection (internal/models/record_layout.h, version 106): a version-102
 * record with zero IPv4 addresses and version 106, then the two 16-byte addresses in network
 * order. IPv4 traffic of AF_INET6 sockets (IPv4-mapped addresses) is written as struct lumo_record
 * with the IPv4 addresses, never as this. It takes two consecutive slots of a batch. */
struct lumo_record6 {
  struct lumo_record head; /* version LUMO_RECORD6_VERSION, saddr = daddr = 0 */
  __u8 saddr6[16];
  __u8 daddr6[16];
  __u8 reserved[7];
  __u8 end; /* 'E' */
};

LUMO_STATIC_ASSERT(sizeof(struct lumo_record6) == LUMO_RECORD6_SIZE, "IPv6 record is 80 bytes");
LUMO_STATIC_ASSERT(LUMO_RECORD6_SIZE == 2 * LUMO_RECORD_SIZE, "an IPv6 record fills two record slots");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record6, saddr6) == 40, "IPv6 source address at 40");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record6, daddr6) == 56, "IPv6 destination address at 56");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_record6, end) == 79, "IPv6 end marker at 79");

/* The records a CPU's probes have made and not yet put into its ring: one ring entry carries
 * up to LUMO_MAX_ENTRY_RECORDS of them, which spares all but one the ring's reservation and
 * commit. Held in an array indexed by CPU that user space maps to see what waits, and flushes
 * (a program run on that CPU) once the oldest has waited LUMO_BATCH_AGE_NS. The header fills a
 * cache line of its own, so neighbouring CPUs' batches never share a line. The counters of the
 * waiting records (their stage and family) go into the counter map when the batch leaves, as
 * one addition each, instead of two atomic additions per record. */
struct lumo_batch {
  __u64 busy;    /* a probe of this CPU is filling it; one that comes meanwhile writes directly */
  __u64 first;   /* monotonic ns of the oldest record waiting */
  __u32 count;   /* record slots taken (an IPv6 record takes two) */
  __u32 records; /* records waiting */
  /* per enum lumo_counter, what the waiting records add */
  __u8 tally[LUMO_CNT_MAX];
  __u32 reserved[6];
  struct lumo_record rec[LUMO_MAX_ENTRY_RECORDS];
};
LUMO_STATIC_ASSERT(LUMO_MAX_ENTRY_RECORDS <= 255, "a tally counts the records of one batch");
LUMO_STATIC_ASSERT(__builtin_offsetof(struct lumo_batch, rec) == 64, "records on their own lines");
LUMO_STATIC_ASSERT(sizeof(struct lumo_batch) % 64 == 0, "a batch is whole cache lines");

/* Turns r, filled as a version-102 record with zero IPv4 addresses, into an IPv6 record of the
 * packet's sender saddr6 and receiver daddr6 (16 bytes each, network order). */
static inline void lumo_record6_addrs(struct lumo_record6* r, const __u8* saddr6, const __u8* daddr6) {
  r->head.version = LUMO_RECORD6_VERSION;
  __builtin_memcpy(r->saddr6, saddr6, 16);
  __builtin_memcpy(r->daddr6, daddr6, 16);
  __builtin_memset(r->reserved, 0, sizeof(r->reserved));
  r->end = 'E';
}

/* Wall-clock ns of a monotonic instant. */
static inline __u64 lumo_wall_from_mono(__u64 mono_ns, __s64 wall_minus_mono_ns) {
  return mono_ns + (__u64)wall_minus_mono_ns;
}

/* The wall-clock end of a receive interval that starts at the kernel's stamp start_wall.
 * end_wall comes through an offset that user space measures to within slack_ns, so an end up
 * to slack_ns before the start is an interval too short to tell from nothing: it ends at its
 * start. Further back the wall clock was stepped: 0, no interval. */
static inline __u64 lumo_recv_end(__u64 start_wall, __u64 end_wall, __u64 slack_ns) {
  if (end_wall >= start_wall) {
    return end_wall;
  }
  return start_wall - end_wall <= slack_ns ? start_wall : 0;
}

/* Fills r. saddr/daddr and dport_net are in network order, sport_host in host order. */
static inline void lumo_record_fill(struct lumo_record* r, __u32 saddr, __u16 sport_host, __u32 daddr,
                                    __u16 dport_net, __u64 localtime, __u64 latency, __u32 tskey,
                                    __u8 stage) {
  r->start = 'B';
  r->version = LUMO_RECORD_VERSION;
  r->reserved0 = 0;
  r->saddr = saddr;
  r->daddr = daddr;
  r->sport = sport_host;
  r->dport = dport_net;
  r->localtime = localtime;
  r->latency = latency;
  r->tskey = tskey;
  r->stage = stage;
  r->option = 0;
  r->end = 'E';
  r->reserved1 = 0;
}

/* A send-path record: the local side sent the packet. local_port is host order, remote_port
 * network order, as the socket keeps them. Both instants on the monotonic clock. */
static inline void lumo_record_send(struct lumo_record* r, __u32 local_addr, __u16 local_port,
                                    __u32 remote_addr, __u16 remote_port_net, __u64 start_mono,
                                    __u64 end_mono, __s64 wall_minus_mono_ns, __u32 tskey, __u8 stage) {
  lumo_record_fill(r, local_addr, local_port, remote_addr, remote_port_net,
                   lumo_wall_from_mono(start_mono, wall_minus_mono_ns), end_mono - start_mono, tskey, stage);
}

/* A receive-path record: the remote side sent the packet, so it comes first. start_wall is
 * the kernel's wall-clock receive stamp; end_wall the end on the wall clock. */
static inline void lumo_record_recv(struct lumo_record* r, __u32 local_addr, __u16 local_port,
                                    __u32 remote_addr, __u16 remote_port_net, __u64 start_wall,
                                    __u64 end_wall, __u32 seq, __u8 stage) {
  lumo_record_fill(r, remote_addr, (__u16)((remote_port_net >> 8) | (remote_port_net << 8)), local_addr,
                   (__u16)((local_port >> 8) | (local_port << 8)), start_wall, end_wall - start_wall, seq,
                   stage);
}

/* The IPv6 forms of lumo_record_send and lumo_record_recv: the same fields, the addresses 16
 * bytes each in network order. */
static inline void lumo_record6_send(struct lumo_record6* r, const __u8* local_addr, __u16 local_port,
                                     const __u8* remote_addr, __u16 remote_port_net, __u64 start_mono,
                                     __u64 end_mono, __s64 wall_minus_mono_ns, __u32 tskey, __u8 stage) {
  lumo_record_send(&r->head, 0, local_port, 0, remote_port_net, start_mono, end_mono, wall_minus_mono_ns,
                   tskey, stage);
  lumo_record6_addrs(r, local_addr, remote_addr);
}

static inline void lumo_record6_recv(struct lumo_record6* r, const __u8* local_addr, __u16 local_port,
                                     const __u8* remote_addr, __u16 remote_port_net, __u64 start_wall,
                                     __u64 end_wall, __u32 seq, __u8 stage) {
  lumo_record_recv(&r->head, 0, local_port, 0, remote_port_net, start_wall, end_wall, seq, stage);
  lumo_record6_addrs(r, remote_addr, local_addr);
}

/* The sends of one socket whose intervals are still open, keyed by the sequence number of
 * their last byte (tskey). A new send takes the oldest slot, so at most LUMO_SENDS_PER_SOCKET
 * sends per socket are timed at once; the later stages of a send whose slot was taken are
 * counted, not measured. The probes that touch one socket's table run under that socket's
 * lock (TCP defers what arrives while its owner holds it), so the table needs no atomics; the
 * one exception is a segment a qdisc held back, whose net_dev_start_xmit comes later from
 * the qdisc's own run, where a walk racing a new send can at worst mistime that stage once.
 *
 * The TX-timestamping method keys a send at the end of its sendmsg call and finds it again by
 * the tskey each callback names. The trace method keys it when TCP takes its data and walks a
 * cursor per stage over the sends in order: the segment that carries a send's last byte ends
 * its send2qdisc and send2drv, the ACK past that byte its send2ack. Either way a send yields at
 * most one record per stage: a retransmission passing a stage again adds none. */
#define LUMO_SENDS_PER_SOCKET 32 /* a power of two */

/* The send stages in one order: the trace method's cursors, a send's done bits (enum
 * lumo_done) and the stage counters from LUMO_CNT_SEND_QDISC on all follow it. */
enum lumo_trace_stage {
  LUMO_TRACE_QDISC = 0,
  LUMO_TRACE_DRV = 1,
  LUMO_TRACE_ACK = 2,
};
LUMO_STATIC_ASSERT((int)LUMO_CNT_SEND_DRV == (int)LUMO_CNT_SEND_QDISC + (int)LUMO_TRACE_DRV &&
                       (int)LUMO_CNT_SEND_ACK == (int)LUMO_CNT_SEND_QDISC + (int)LUMO_TRACE_ACK,
                   "the stage counters follow the send stages");
LUMO_STATIC_ASSERT((int)LUMO_CNT_NO_SEND_START_DRV ==
                           (int)LUMO_CNT_NO_SEND_START_QDISC + (int)LUMO_TRACE_DRV &&
                       (int)LUMO_CNT_NO_SEND_START_ACK ==
                           (int)LUMO_CNT_NO_SEND_START_QDISC + (int)LUMO_TRACE_ACK,
                   "the unmeasured-stage counters follow the send stages");

/* Stages a send has passed. */
enum lumo_done {
  LUMO_DONE_QDISC = 1 << LUMO_TRACE_QDISC,
  LUMO_DONE_DRV = 1 << LUMO_TRACE_DRV,
  LUMO_DONE_ACK = 1 << LUMO_TRACE_ACK,
  LUMO_DONE_ALL = LUMO_DONE_QDISC | LUMO_DONE_DRV | LUMO_DONE_ACK,
};

struct lumo_send_slot {
  __u64 start; /* monotonic ns the send started */
  __u32 tskey; /* sequence number of its last byte */
  __u32 first; /* trace method: sequence number of its first byte */
  __u32 done;  /* enum lumo_done */
  __u32 keyed; /* 1 once a send took the slot */
};

struct lumo_sock_sends {
  __u64 pending; /* TX timestamping: start of the sendmsg call under way, 0 between calls */
  __u64 owner;   /* the connection the table belongs to, where tables are kept by socket address */
  __u32 next;    /* sends keyed so far: the slot the next one takes */
  __u32 cur[4];  /* trace method: per stage, the oldest send not through it */
  __u32 reserved;
  struct lumo_send_slot slot[LUMO_SENDS_PER_SOCKET];
};

static inline struct lumo_send_slot* lumo_sends_at(struct lumo_sock_sends* s, __u32 i) {
  return &s->slot[i & (LUMO_SENDS_PER_SOCKET - 1)];
}

static inline int lumo_seq_before(__u32 a, __u32 b) {
  return (__s32)(a - b) < 0;
}

static inline void lumo_sends_reset(struct lumo_sock_sends* s, __u64 owner) {
  s->pending = 0;
  s->owner = owner;
  s->next = 0;
  s->cur[0] = s->cur[1] = s->cur[2] = s->cur[3] = 0;
}

static inline void lumo_sends_put(struct lumo_sock_sends* s, __u32 tskey, __u64 start) {
  struct lumo_send_slot* slot = lumo_sends_at(s, s->next);
  slot->start = start;
  slot->tskey = tskey;
  slot->first = 0;
  slot->done = 0;
  slot->keyed = 1;
  s->next++;
}

/* The open send with tskey, newest first (a tskey can come round again); 0 when none. */
static inline struct lumo_send_slot* lumo_sends_find(struct lumo_sock_sends* s, __u32 tskey) {
  for (__u32 i = 1; i <= LUMO_SENDS_PER_SOCKET; i++) {
    struct lumo_send_slot* slot = lumo_sends_at(s, s->next - i);
    if (slot->keyed && slot->done != LUMO_DONE_ALL && slot->tskey == tskey) {
      return slot;
    }
  }
  return 0;
}

/* Trace method: whether a firing of tcp_sendmsg_locked that has TCP take data from write_seq up
 * to end (exclusive) keys a new send (lumo_trace_begin); the probe reads the clock only then. */
static inline int lumo_trace_keys(struct lumo_sock_sends* s, __u32 write_seq, __u32 end) {
  return end != write_seq && (s->next == 0 || lumo_sends_at(s, s->next - 1)->tskey + 1 != end);
}

/* Trace method: TCP is taking data of a sendmsg call, from write_seq (the next sequence number
 * it assigns) up to end (exclusive). Every firing within one call names the same end, so only
 * the first keys a send. A call that took less than it was asked for (a non-blocking send on a
 * full buffer) is found out at the next call, which starts where the last one really ended.
 * Returns the stages (enum lumo_done bits) of a displaced send that go unmeasured. */
static inline __u32 lumo_trace_begin(struct lumo_sock_sends* s, __u32 write_seq, __u32 end, __u64 now) {
  if (!lumo_trace_keys(s, write_seq, end)) {
    return 0;
  }
  if (s->next != 0) {
    struct lumo_send_slot* prev = lumo_sends_at(s, s->next - 1);
    if (lumo_seq_before(write_seq, prev->tskey + 1) && !lumo_seq_before(write_seq, prev->first)) {
      if (write_seq == prev->first) {
        prev->done = LUMO_DONE_ALL; /* it took nothing */
      } else {
        prev->tskey = write_seq - 1;
      }
    }
  }
  struct lumo_send_slot* slot = lumo_sends_at(s, s->next);
  __u32 displaced = 0;
  for (__u32 k = 0; k <= LUMO_TRACE_ACK; k++) {
    if (s->next - s->cur[k] >= LUMO_SENDS_PER_SOCKET) {
      if (!(slot->done & (1u << k))) {
        displaced |= 1u << k;
      }
      s->cur[k] = s->next - LUMO_SENDS_PER_SOCKET + 1;
    }
  }
  slot->start = now;
  slot->first = write_seq;
  slot->tskey = end - 1;
  slot->done = 0;
  slot->keyed = 1;
  s->next++;
  return displaced;
}

/* What one step of a trace-method stage walk found. */
enum lumo_step {
  LUMO_STEP_STOP = 0,   /* the oldest send waiting for the stage is not through it */
  LUMO_STEP_PASSED = 1, /* *slot passed the stage */
  LUMO_STEP_MISSED = 2, /* the oldest send's last byte went by unseen: stepped over */
  LUMO_STEP_SKIPPED = 3 /* the oldest send had passed the stage already: stepped over */
};

/* Trace method, one step: a segment carrying [seq, seq + len) passes stage. Walk a segment by
 * stepping until LUMO_STEP_STOP, at most LUMO_SENDS_PER_SOCKET times. */
static inline enum lumo_step lumo_trace_passed(struct lumo_sock_sends* s, __u32 stage, __u32 seq, __u32 len,
                                               struct lumo_send_slot** out) {
  __u32* cur = &s->cur[stage & 3];
  if (*cur == s->next) {
    return LUMO_STEP_STOP;
  }
  struct lumo_send_slot* slot = lumo_sends_at(s, *cur);
  __u32 bit = 1u << (stage & 3);
  if (slot->done & bit) {
    (*cur)++;
    return LUMO_STEP_SKIPPED;
  }
  __u32 off = slot->tskey - seq;
  if (off < len) {
    (*cur)++;
    slot->done |= bit;
    *out = slot;
    return LUMO_STEP_PASSED;
  }
  if ((__s32)off >= 0) {
    return LUMO_STEP_STOP;
  }
  (*cur)++;
  return LUMO_STEP_MISSED;
}

/* Trace method, one step: an incoming ACK acknowledges everything before ack. */
static inline enum lumo_step lumo_trace_acked(struct lumo_sock_sends* s, __u32 ack,
                                              struct lumo_send_slot** out) {
  __u32* cur = &s->cur[LUMO_TRACE_ACK];
  if (*cur == s->next) {
    return LUMO_STEP_STOP;
  }
  struct lumo_send_slot* slot = lumo_sends_at(s, *cur);
  if (slot->done & LUMO_DONE_ACK) {
    (*cur)++;
    return LUMO_STEP_SKIPPED;
  }
  if (!lumo_seq_before(slot->tskey, ack)) {
    return LUMO_STEP_STOP;
  }
  (*cur)++;
  slot->done |= LUMO_DONE_ACK;
  *out = slot;
  return LUMO_STEP_PASSED;
}

#endif
