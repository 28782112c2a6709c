/* The record the probes emit, shared by the BPF programs and the agent.
 *
 * Every measured interval leaves the kernel as exactly one ring-buffer entry holding one 40-byte
 * record of version 102, byte for byte what the kernel module writes into its record files
 * (see internal/models/record_layout.h for the field table). A record therefore never spans
 * two entries and never shares one.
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
 * This header is C, included by the BPF programs (after vmlinux.h) and by C++ unit tests.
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
#define LUMO_RECORD_VERSION 102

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
  LUMO_CNT_SEND_QDISC,  /* records emitted per end stage */
  LUMO_CNT_SEND_DRV,
  LUMO_CNT_SEND_ACK,
  LUMO_CNT_RECV_L4,
  LUMO_CNT_RECV_TCP,
  LUMO_CNT_NO_SEND_START, /* a send callback whose send was not seen (slot reused, started before) */
  LUMO_CNT_NO_RX_STAMP,   /* a received segment without a wall-clock receive stamp */
  LUMO_CNT_CLOCK_BEHIND,  /* an interval whose end lies before its start (wall clock stepped) */
  LUMO_CNT_MAX,
};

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

/* Wall-clock ns of a monotonic instant. */
static inline __u64 lumo_wall_from_mono(__u64 mono_ns, __s64 wall_minus_mono_ns) {
  return mono_ns + (__u64)wall_minus_mono_ns;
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

/* The sends of one socket whose intervals are still open: a send is keyed at the end of its
 * sendmsg call by the tskey of its last byte and closed by its ACK callback. A new send takes
 * the oldest slot, so at most LUMO_SENDS_PER_SOCKET sends per socket are timed to their ACK at
 * once; the callbacks of a send whose slot was taken find no start and are counted. Every
 * callback of one socket runs under that socket's lock, so the table needs no atomics. */
#define LUMO_SENDS_PER_SOCKET 32 /* a power of two */

struct lumo_send_slot {
  __u64 start; /* monotonic ns the send started */
  __u32 tskey;
  __u32 open;
};

struct lumo_sock_sends {
  __u64 pending; /* start of the sendmsg call under way, 0 between calls */
  __u32 next;    /* the slot the next send takes */
  __u32 reserved;
  struct lumo_send_slot slot[LUMO_SENDS_PER_SOCKET];
};

static inline void lumo_sends_put(struct lumo_sock_sends* s, __u32 tskey, __u64 start) {
  struct lumo_send_slot* slot = &s->slot[s->next & (LUMO_SENDS_PER_SOCKET - 1)];
  slot->start = start;
  slot->tskey = tskey;
  slot->open = 1;
  s->next++;
}

/* The open send with tskey, newest first (a tskey can come round again); 0 when none. */
static inline struct lumo_send_slot* lumo_sends_find(struct lumo_sock_sends* s, __u32 tskey) {
  for (__u32 i = 1; i <= LUMO_SENDS_PER_SOCKET; i++) {
    struct lumo_send_slot* slot = &s->slot[(s->next - i) & (LUMO_SENDS_PER_SOCKET - 1)];
    if (slot->open && slot->tskey == tskey) {
      return slot;
    }
  }
  return 0;
}

#endif
