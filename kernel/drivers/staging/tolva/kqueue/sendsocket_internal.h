/*
 * Describes a pair of envoy sockets with up to two flows, one per direction, and the calls that
 * run and end them. A wake-up goes through sendsocket_wqdispatch and sflow_schedule to a work
 * item, where sendsocket_check runs the flow's handler with both sockets locked. The pair's busy
 * bit admits one worker or finisher at a time; others leave rerun or finish bits behind.
 * finish_sendsocket posts the completion hint, and ss_completion keeps the result for the event.
 */
#pragma once
// sendsocket's records and the calls its files share.
#include "linux/atomic.h"
#include "linux/spinlock.h"
#include "linux/time.h"
#include "linux/wait.h"
#include "linux/workqueue.h"
#include "net/sock.h"
#include "kqueue.h"
#include "sendsocket.h"

#define SS_TYPE_ENVOY_ENVOY 0x202
#define SS_HINT_DONE 0x80000000L
#define SS_ACCEPTED_STATES 0x13A

// Flow flag bits (atomic).
#define SF_QUEUED 0
#define SF_ACTIVE 1

// Pair flag bits (under scb_lock).
#define SCB_BUSY 0x80
#define SCB_RERUN(slot) (1 << (slot))
// Slot 0 uses bits 1 and 4, slot 1 uses 2 and 8, so 5 << slot covers both requests of a slot.
#define SCB_FINISH(slot) (4 << (slot))

// finish_sendsocket's `how`.
#define SS_HOW_DST 0x1
#define SS_HOW_SRC 0x2
// The caller already has both sockets locked and the pair busy.
#define SS_HOW_WORKER 0x4

struct sendsocket_cb;

struct sflow {
  int inuse;
  int type;
  int result;
  unsigned long queued_at;
  struct timespec last_run;
  u64 uvalue;
  u64 done;
  // Counts down as bytes move; reaching 0 ends the flow.
  s64 limit;
  int error;
  int size;
  int slot;
  unsigned long flags;
  struct work_struct work;
  // The queue that holds wait now, the source's or the destination's, or null.
  wait_queue_head_t *wq;
  wait_queue_t wait;
  wait_queue_head_t sleep;
  int (*handler)(struct sflow *flow, struct sock *src, struct sock *dst);
  struct sendsocket_cb *scb;
};

struct sendsocket_cb {
  spinlock_t scb_lock;
  atomic_t scb_refcnt;
  int scb_seq;
  int scb_flags;
  u8 scb_ctl[SS_CTL_SIZE];
  // Source of slot 0 and destination of slot 1.
  struct sock *scb_src;
  struct sock *scb_dst;
  struct sflow scb_flow[2];
};

// What the completion knote keeps once the flow may be gone.
struct ss_completion {
  u64 value;
  u64 done;
  struct sflow *flow;
};

extern atomic_t ss_live_pairs;
extern atomic_t ss_live_completions;
extern struct kmem_cache *scb_cachep;
extern struct filterops sendsocket_filtops;
extern struct sendsocket_hook_ops sendsocket_funcs;
extern struct sendsocket_hook_ops *prev_sendsocket_hook;
extern int cpu_ss, odd_no_of_cpu, ss_cpu;
extern struct ctl_table_header *ss_sysctl_header;

void sendsocket_close(struct sock *sk);
int sendsocket_dump(struct sock *sk, void *out);

// The record sendsocket_dump fills, fields in this order.
struct sendsocket_dump_rec {
  u64 done;
  s64 limit;
  int size;
  int type;
  int waits_on;  // 0 the source, 1 the destination, -1 neither
  int inuse;
  long flags;
  int result;
  int reserved;
  int src_rcvbuf;
  int src_rmem_alloc;
  int src_forward_alloc;
  int dst_sndbuf;
  int dst_wmem_queued;
  int dst_wmem_alloc;
  int dst_forward_alloc;
  int dst_space;
  int dst_has_space;
};

void sflow_schedule(struct sflow *flow);
void sendsocket_check(struct work_struct *work);
int sendsocket_wqdispatch(wait_queue_t *wait, unsigned mode, int flags, void *key);
int sendsocket_envoy_envoy(struct sflow *flow, struct sock *src, struct sock *dst);
// The caller holds sk's lock, and sk_user_data must point to the pair.
void finish_sendsocket(struct sock *sk, int how, int error);
void scb_put(struct sendsocket_cb *scb);
