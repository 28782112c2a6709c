/* The kernel types the probes read, and nothing else.
 *
 * The probes are compiled once, against this header, and run on every kernel from 5.10 on
 * without a rebuild: each struct carries preserve_access_index, so clang records every field
 * access as a relocation (a CO-RE relocation) naming the struct and field, and libbpf rewrites
 * the access at load time to the offset and size the running kernel's BTF gives that field.
 * A struct here therefore lists only the fields the probes touch, in any order; the offsets
 * below are never the ones used. A field that sits in an anonymous struct or union in the
 * kernel may stand at the top level here: libbpf searches anonymous members for it. Only a
 * named member (in6_u, msg_iter, __sk_common, sk_cgrp_data) must be spelt as in the kernel.
 * The build never reads the build machine's kernel: what is here is all the probes see.
 *
 * How it was made: by reading the probes for every field they name, taking each field's
 * name, type and bitfield width from the BTF of 6.18 (the newest kernel the probes run on;
 * `bpftool btf dump file /sys/kernel/btf/vmlinux format c`) and dropping everything else.
 * Where a type changed across kernels (tcp_skb_cb.tcp_flags, once a __u8) the newest is kept:
 * libbpf narrows or widens an integer load to the running kernel's size. The UAPI enums and
 * flags are the values of linux/bpf.h, which never change once released.
 *
 * How to add a field: find it in a recent kernel's BTF (the command above), add it to its
 * struct here with the same name and type (a bitfield with its width; a named union or
 * struct that holds it as in the kernel), and, for a field that not every kernel has, guard
 * its use in the probe with bpf_core_field_exists() or keep it to a program that loads only
 * where the field exists (a program that is not loaded is never relocated). A new struct
 * gets preserve_access_index like the others; a type used only through a pointer is declared
 * without a body. Then run the kernel matrix (tests/vm/run.sh): a missing field shows there
 * as a program the kernel refuses.
 *
 * Arch-specific: struct pt_regs, which libbpf's BPF_KPROBE reads the arguments from, for the
 * architecture the build targets (__TARGET_ARCH_x86 or __TARGET_ARCH_arm64, set by the build
 * from the processor it builds for). Programs without kprobes need no architecture.
 */
#ifndef LUMO_EBPF_KERNEL_TYPES_H
#define LUMO_EBPF_KERNEL_TYPES_H

/* bpf_tracing.h names the kernel's pt_regs fields when this is defined, and record.h leaves
 * out linux/types.h: the kernel's types stand in for the UAPI headers, as with a full dump. */
#define __VMLINUX_H__

typedef signed char __s8;
typedef unsigned char __u8;
typedef short __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
typedef long long __s64;
typedef unsigned long long __u64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum; /* bpf_helper_defs.h names it */
typedef unsigned long size_t;
typedef __s64 ktime_t;
typedef unsigned int sk_buff_data_t;

/* ---- UAPI values (linux/bpf.h) ---- */

enum bpf_map_type {
  BPF_MAP_TYPE_ARRAY = 2,
  BPF_MAP_TYPE_PERCPU_ARRAY = 6,
  BPF_MAP_TYPE_CGROUP_ARRAY = 8,
  BPF_MAP_TYPE_LRU_HASH = 9,
  BPF_MAP_TYPE_ARRAY_OF_MAPS = 12,
  BPF_MAP_TYPE_SK_STORAGE = 24,
  BPF_MAP_TYPE_RINGBUF = 27,
};

enum {
  BPF_ANY = 0,
  BPF_NOEXIST = 1,
};

enum {
  BPF_F_NO_PREALLOC = 1,
  BPF_F_MMAPABLE = 1024,
};

enum {
  BPF_RB_NO_WAKEUP = 1,
  BPF_RB_FORCE_WAKEUP = 2,
};

enum {
  BPF_RB_AVAIL_DATA = 0,
};

enum {
  BPF_SK_STORAGE_GET_F_CREATE = 1,
};

/* The sock_ops callbacks; the TSTAMP ones are 6.15's. */
enum {
  BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB = 4,
  BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB = 5,
  BPF_SOCK_OPS_TSTAMP_SCHED_CB = 16,
  BPF_SOCK_OPS_TSTAMP_SND_SW_CB = 17,
  BPF_SOCK_OPS_TSTAMP_ACK_CB = 19,
  BPF_SOCK_OPS_TSTAMP_SENDMSG_CB = 20,
};

/* bpf_setsockopt(SOL_SOCKET, SK_BPF_CB_FLAGS) and its flag (6.15). */
enum {
  SK_BPF_CB_TX_TIMESTAMPING = 1,
};

enum {
  SK_BPF_CB_FLAGS = 1009,
};

/* ---- program contexts ---- */

struct bpf_sock;

/* A sock_ops program's context (UAPI; the verifier maps each field to the kernel's). */
struct bpf_sock_ops {
  __u32 op;
  __u32 family;
  struct bpf_sock* sk;
} __attribute__((preserve_access_index));

/* What bpf_cast_to_kern_ctx() makes of a sock_ops context. */
struct bpf_sock_ops_kern {
  struct sock* sk;
  struct sk_buff* skb;
} __attribute__((preserve_access_index));

struct sock_common;

/* The context of an iter/tcp program. */
struct bpf_iter__tcp {
  struct sock_common* sk_common;
} __attribute__((preserve_access_index));

/* ---- sockets ---- */

struct in6_addr {
  union {
    __u8 u6_addr8[16];
    __be16 u6_addr16[8];
    __be32 u6_addr32[4];
  } in6_u;
} __attribute__((preserve_access_index));

struct sock_common {
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  volatile unsigned char skc_state;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));

struct kernfs_node {
  __u64 id;
} __attribute__((preserve_access_index));

struct cgroup {
  int level;
  struct kernfs_node* kn;
  struct cgroup* ancestors[0];
} __attribute__((preserve_access_index));

struct sock_cgroup_data {
  struct cgroup* cgroup;
} __attribute__((preserve_access_index));

struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
  __u16 sk_type;
  __u8 sk_bpf_cb_flags; /* 6.15 */
  struct sock_cgroup_data sk_cgrp_data;
} __attribute__((preserve_access_index));

struct tcp_sock {
  __u32 write_seq;
  __u32 snd_una;
  __u64 tcp_clock_cache; /* lumo.bpf.c checks it exists */
} __attribute__((preserve_access_index));

/* ---- packets ---- */

struct net_device;

struct sk_buff {
  struct sock* sk;
  ktime_t tstamp;
  char cb[48];
  unsigned int len;
  __u8 tstamp_type : 2; /* 6.11; mono_delivery_time before (lumo.bpf.c) */
  __u16 transport_header;
  sk_buff_data_t end;
  unsigned char* head;
  unsigned char* data;
} __attribute__((preserve_access_index));

struct skb_shared_info {
  __u32 tskey;
} __attribute__((preserve_access_index));

struct tcphdr {
  __be32 seq;
} __attribute__((preserve_access_index));

/* TCP's control block in skb->cb. seq and end_seq are its first two words on every kernel
 * (the copying reader relies on it). */
struct tcp_skb_cb {
  __u32 seq;
  __u32 end_seq;
  __u16 tcp_flags;
  __u32 ack_seq;
} __attribute__((preserve_access_index));

struct iov_iter {
  size_t count;
} __attribute__((preserve_access_index));

struct msghdr {
  struct iov_iter msg_iter;
} __attribute__((preserve_access_index));

/* ---- kprobe registers ---- */

#if defined(__TARGET_ARCH_x86)
struct pt_regs {
  unsigned long r15;
  unsigned long r14;
  unsigned long r13;
  unsigned long r12;
  unsigned long bp;
  unsigned long bx;
  unsigned long r11;
  unsigned long r10;
  unsigned long r9;
  unsigned long r8;
  unsigned long ax;
  unsigned long cx;
  unsigned long dx;
  unsigned long si;
  unsigned long di;
  unsigned long orig_ax;
  unsigned long ip;
  unsigned long cs;
  unsigned long flags;
  unsigned long sp;
  unsigned long ss;
} __attribute__((preserve_access_index));
#elif defined(__TARGET_ARCH_arm64)
/* BPF_KPROBE reads an arm64 kprobe's registers as this, the head of the kernel's pt_regs. */
struct user_pt_regs {
  __u64 regs[31];
  __u64 sp;
  __u64 pc;
  __u64 pstate;
} __attribute__((preserve_access_index));
struct pt_regs;
#endif

#endif /* LUMO_EBPF_KERNEL_TYPES_H */
