#pragma once
// The envoy control block and message queues, and the few things they need of a sock.
// The queues reach the socket layer only through the envoy_sk_* calls below, so the queue
// and command-channel logic stands apart from the sock's layout.
#include "envoy.h"

#define ENVOY_RCV_SHUTDOWN 1
#define ENVOY_SEND_SHUTDOWN 2
#define ENVOY_MAX_PENDING 16  // command requests waiting on one socket

struct envoy_cb {
  int en_count;
  struct list_head en_queue;
  spinlock_t en_qlock;  // interrupt-safe: queue and counts
  struct envoy_protocol *en_proto;
  int en_bytes;
  int en_truesize;
  int en_charged;
  rwlock_t en_peerlock;  // en_peer and the shutdown bits; written with bottom halves off
  struct sock *en_peer;
  struct list_head en_wqueue;  // pending command requests, under the socket lock
  int en_npending;
};

// Copies n bytes at offset off of the user buffer out of / into kernel memory: 0 or -EFAULT.
int envoy_uio_copyout(const struct envoy_uio *uio, size_t off, const void *src, size_t n);
int envoy_uio_copyin(const struct envoy_uio *uio, size_t off, void *dst, size_t n);

// ---- What the queues need of a sock ----------------------------------------------------
struct envoy_cb *envoy_cb(struct sock *sk);
int envoy_sk_rcvbuf(struct sock *sk);
int envoy_sk_shutdown(struct sock *sk);  // ENVOY_*_SHUTDOWN bits
void envoy_sk_data_ready(struct sock *sk, int bytes);
void envoy_sk_wake_writers(struct sock *sk);  // interruptible waiters, under the callback lock
void envoy_sk_hold(struct sock *sk);
void envoy_sk_put(struct sock *sk);
void envoy_sk_set_atomic(struct sock *sk);              // its allocations never sleep
void envoy_sk_set_shutdown(struct sock *sk, int bits);  // or'ed in; en_peerlock written
int envoy_sk_err(struct sock *sk);
void envoy_sk_set_err(struct sock *sk, int err);
bool envoy_sk_reset_on_close(struct sock *sk);
void envoy_sk_state_change(struct sock *sk);
#define ENVOY_ASYNC_IN 1
#define ENVOY_ASYNC_HUP 2
void envoy_sk_wake_async(struct sock *sk, int what);  // under the sock's callback lock
// Release, under en_peerlock (written): marks the sock dead, detaches it from its socket
// and wait queue under its callback lock, shuts both directions and closes it.
void envoy_sk_kill(struct sock *sk);

// ---- Control block -------------------------------------------------------------------
struct envoy_cb *envoy_cb_alloc(struct sock *sk, struct envoy_protocol *proto, gfp_t gfp);
void envoy_cb_free(struct envoy_cb *cb);

// ---- Queues ----------------------------------------------------------------------------
int envoy_commit(struct sock *sk, struct envoy_batch *batch);
int envoy_queue(struct sock *sk, struct list_head *msg, u32 bytes, u32 truesize);
int envoy_queue_reserved(struct sock *sk, struct list_head *msg, u32 bytes, u32 truesize);
int envoy_queue_list(struct sock *sk, struct envoy_batch *batch);
int envoy_reserve(struct sock *sk, int bytes);
void envoy_cancel(struct sock *sk, int bytes);
int envoy_maysend(struct sock *sk);
int envoy_hasdata(struct sock *sk, int count_eof);
int envoy_dequeue(struct sock *sk, int (*fn)(struct envoy_batch *batch, void *arg), void *arg);
// The reading side of recvmsg, with the socket locked by the caller.
int envoy_recv(struct sock *sk, struct envoy_uio *uio, size_t len, int flags);
void envoy_write_space(struct sock *sk);
// The pending command requests of a released sock: destructors run, requests freed.
void envoy_free_requests(struct sock *sk);

// Shutdown of a container socket: how 0, 1 or 2; the peer gets the mirrored mode.
int envoy_shutdown_sock(struct sock *sk, int how);
// Release after the sockpipe hook: peer shut (and reset), queue purged, requests freed,
// the protocol's destroy. The caller drops the socket layer's reference afterwards.
void envoy_release_core(struct sock *sk);

// Event filter states.
struct envoy_filt_state {
  s64 data;
  u16 flags;  // EV_EOF, EV_RDSHUT, EV_WRSHUT to add
  u32 fflags;
};
int envoy_filt_read(struct sock *sk, u32 sfflags, s64 sdata, struct envoy_filt_state *st);
int envoy_filt_write(struct sock *sk, struct envoy_filt_state *st);
int envoy_filt_shutdown(struct sock *sk, u32 sfflags, struct envoy_filt_state *st);

// Queue statistics, in the layout of the socket layer's record.
struct envoy_qstats_rec {
  u16 valid;
  u16 count;
  u32 bytes;
  u32 truesize;
  u32 charged;
  u32 rcvbuf;
};
void envoy_qstats_fill(struct sock *sk, struct envoy_qstats_rec *first, struct envoy_qstats_rec *second);

// ---- Options and ioctl of pipe sockets, after the socket layer's own ----------------------
int envoy_proto_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int envoy_proto_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int envoy_proto_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg);

// ---- Command channel --------------------------------------------------------------------
int envoy_cmd_enqueue(struct sock *sk, struct envoy_uio *uio, size_t len);
int envoy_cmd_dequeue(struct envoy_batch *batch, struct envoy_uio *uio, size_t len, int flags);
void envoy_cmd_purge(struct list_head *queue);
int envoy_dispatch(struct sock *sk);
int envoy_outbuf_alloc(struct envoy_cmdreq *req);
void envoy_outbuf_free(struct envoy_outbuf *ob);
int envoy_outbuf_queue(struct envoy_cmdreq *req);
static inline size_t envoy_outbuf_room(const struct envoy_outbuf *ob) { return (size_t)(ob->ob_end - ob->ob_wptr); }
