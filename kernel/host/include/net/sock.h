/*
 * Defines the protocol-independent socket state and the helpers that protocols build on. A struct
 * proto supplies the protocol's operations, while struct sock carries queues, buffer limits, flags
 * and callbacks. Buffers are charged to a socket by the skb_set_owner helpers and uncharged
 * through their destructor, and the space tests compare those charges with the send limit. Process
 * code owns the socket between lock_sock and release_sock, whereas the link to struct socket and
 * its wait queue changes under sk_callback_lock.
 */
#pragma once
// struct sock, struct proto and the generic socket helpers.
#include "linux/types.h"
#include "linux/atomic.h"
#include "linux/spinlock.h"
#include "linux/wait.h"
#include "linux/list.h"
#include "linux/net.h"
#include "linux/skbuff.h"
#include "linux/bitops.h"
#include "linux/sched.h"
#include "linux/poll.h"

struct net;
struct proto;
struct kmem_cache;

// Flags of sk_flags: the upstream bits 0-29, then the system's two.
enum sock_flags {
  // These are bit numbers, not masks: SOCK_DEAD is bit 0 and SOCK_SELECT_ERR_QUEUE bit 29.
  // Inserting a flag among them would shift the later ones towards the fixed values 30 and 31.
  SOCK_DEAD,
  SOCK_DONE,
  SOCK_URGINLINE,
  SOCK_KEEPOPEN,
  SOCK_LINGER,
  SOCK_DESTROY,
  SOCK_BROADCAST,
  SOCK_TIMESTAMP,
  SOCK_ZAPPED,
  SOCK_USE_WRITE_QUEUE,
  SOCK_DBG,
  SOCK_RCVTSTAMP,
  SOCK_RCVTSTAMPNS,
  SOCK_LOCALROUTE,
  SOCK_QUEUE_SHRUNK,
  SOCK_MEMALLOC,
  SOCK_TIMESTAMPING_TX_HARDWARE,
  SOCK_TIMESTAMPING_TX_SOFTWARE,
  SOCK_TIMESTAMPING_RX_HARDWARE,
  SOCK_TIMESTAMPING_RX_SOFTWARE,
  SOCK_TIMESTAMPING_SOFTWARE,
  SOCK_TIMESTAMPING_RAW_HARDWARE,
  SOCK_TIMESTAMPING_SYS_HARDWARE,
  SOCK_FASYNC,
  SOCK_RXQ_OVFL,
  SOCK_ZEROCOPY,
  SOCK_WIFI_STATUS,
  SOCK_NOFCS,
  SOCK_FILTER_LOCKED,
  SOCK_SELECT_ERR_QUEUE,
  /* zent: the system's sock flags */
  SOCK_FIN_RECEIVED = 30,    // a FIN arrived (TCP); never cleared
  SOCK_RESET_ON_CLOSE = 31,  // socket option 46
  /* zent end */
};

#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
// Both directions together, 1 | 2; this is also the largest value the two-bit sk_shutdown can
// hold.
#define SHUTDOWN_MASK 3

#define SOCK_MIN_SNDBUF 4608  // 2 * (2048 + sizeof(struct sk_buff)) on the platform
// Half of SOCK_MIN_SNDBUF: one unit of 2048 + 256 bytes instead of two.
#define SOCK_MIN_RCVBUF 2304
#define SK_DEFAULT_BUF 212992  // net.core.wmem_default / rmem_default
#define SK_MAX_BUF 212992      // net.core.wmem_max / rmem_max

/* zent: queue statistics a protocol's queue_stats fills */
struct sock_qstats {
  // Readers test these bits before they use count or bytes, since a protocol may fill in just one
  // of them.
  u16 valid;  // bit 0 count, bit 1 bytes
  u16 count;
  u32 bytes;
  u32 proto1, proto2, proto3;
};
#define SOCK_QSTATS_COUNT 0x1
#define SOCK_QSTATS_BYTES 0x2
/* zent end */

typedef struct {
  // slock protects owned. A process keeps the socket through owned and may sleep meanwhile, which
  // it could not do while holding the spinlock.
  spinlock_t slock;
  int owned;
  wait_queue_head_t wq;
} socket_lock_t;

struct sock {
  unsigned short sk_family;
  volatile unsigned char sk_state;
  unsigned char sk_reuse;
  int sk_bound_dev_if;
  atomic_t sk_refcnt;
  struct proto *sk_prot;
  struct net *sk_net;
  struct hlist_node sk_node;
  socket_lock_t sk_lock;
  struct sk_buff_head sk_receive_queue;
  struct {
    atomic_t rmem_alloc;
    int len;
    struct sk_buff *head, *tail;
  } sk_backlog;
// Lets code write sk->sk_rmem_alloc although the counter sits inside sk_backlog. Being a macro, it
// replaces that name wherever this header is included.
#define sk_rmem_alloc sk_backlog.rmem_alloc
  int sk_forward_alloc;
  int sk_rcvbuf;
  struct socket_wq *sk_wq;
  atomic_t sk_wmem_alloc;
  atomic_t sk_omem_alloc;
  int sk_sndbuf;
  struct sk_buff_head sk_write_queue;
  int sk_wmem_queued;
  gfp_t sk_allocation;
  // The widths match the flag sets: two bits for RCV_SHUTDOWN and SEND_SHUTDOWN, four for the
  // SOCK_*_LOCK values 1 to 8.
  unsigned int sk_shutdown : 2, sk_no_check : 2, sk_userlocks : 4;
  unsigned short sk_protocol;
  unsigned short sk_type;
  int sk_rcvlowat;
  unsigned long sk_lingertime;
  struct sk_buff_head sk_error_queue;
  struct proto *sk_prot_creator;
  rwlock_t sk_callback_lock;
  int sk_err, sk_err_soft;
  /* zent: 32 bits wide, as net.core.somaxconn goes up to 131072 */
  u32 sk_ack_backlog;
  u32 sk_max_ack_backlog;
  /* zent end */
  u32 sk_priority;
  long sk_rcvtimeo;
  long sk_sndtimeo;
  void *sk_protinfo;
  unsigned long sk_flags;
  struct socket *sk_socket;
  void *sk_user_data;
  void *sk_security;
  /* zent: sendsocket marks */
  u8 sk_recv_sockpipe;
  u8 sk_xmit_sockpipe;
  u8 sk_user_sockpipe;
  /* zent end */
  void (*sk_state_change)(struct sock *sk);
  void (*sk_data_ready)(struct sock *sk, int bytes);
  void (*sk_write_space)(struct sock *sk);
  void (*sk_error_report)(struct sock *sk);
  int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
  void (*sk_destruct)(struct sock *sk);
};

#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

struct proto {
  void (*close)(struct sock *sk, long timeout);
  int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
  int (*disconnect)(struct sock *sk, int flags);
  struct sock *(*accept)(struct sock *sk, int flags, int *err);
  int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
  int (*init)(struct sock *sk);
  void (*destroy)(struct sock *sk);
  void (*shutdown)(struct sock *sk, int how);
  int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
  int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *option);
  int (*sendmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
  int (*recvmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                 int *addr_len);
  int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
  int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
  int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
  /* zent: fills queue statistics: the first record always, the second when not null */
  void (*queue_stats)(struct sock *sk, struct sock_qstats *first, struct sock_qstats *second);
  void (*release_cb)(struct sock *sk);
  void (*hash)(struct sock *sk);
  void (*unhash)(struct sock *sk);
  int (*get_port)(struct sock *sk, unsigned short snum);
  // Size of the protocol's complete socket structure, not just struct sock. Such a structure
  // starts with its struct sock, so that a cast such as unix_sk can convert the pointer.
  unsigned int obj_size;
  int slab_flags;
  struct kmem_cache *slab;
  struct module *owner;
  char name[32];
  struct list_head node;
};

int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
void sk_free(struct sock *sk);
void sk_common_release(struct sock *sk);
// The caller must already hold a reference or otherwise know that the socket is alive; raising a
// count that has reached zero does not bring it back.
static inline void sock_hold(struct sock *sk) { atomic_inc(&sk->sk_refcnt); }
// Drops a reference without ever freeing, so it is only for callers who know that another
// reference remains.
static inline void __sock_put(struct sock *sk) { atomic_dec(&sk->sk_refcnt); }
// The caller that takes the count from 1 to 0 frees the socket; after this call the pointer must
// not be used unless another reference is held.
static inline void sock_put(struct sock *sk) {
  if (atomic_dec_and_test(&sk->sk_refcnt)) sk_free(sk);
}
void sock_init_data(struct socket *sock, struct sock *sk);
void sk_wake_async(struct sock *sk, int how, int band);

static inline void sock_set_flag(struct sock *sk, enum sock_flags flag) { set_bit(flag, &sk->sk_flags); }
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag) { clear_bit(flag, &sk->sk_flags); }
static inline bool sock_flag(const struct sock *sk, enum sock_flags flag) { return test_bit(flag, &sk->sk_flags); }
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool) {
  if (valbool)
    sock_set_flag(sk, bit);
  else
    sock_reset_flag(sk, bit);
}
static inline struct net *sock_net(const struct sock *sk) { return sk->sk_net; }
static inline void sock_net_set(struct sock *sk, struct net *net) { sk->sk_net = net; }
// Needs a socket with a wait queue attached: sk_wq is null after sock_orphan.
static inline wait_queue_head_t *sk_sleep(struct sock *sk) { return &sk->sk_wq->wait; }
// The barrier orders the caller's earlier state change before the look at the queue. It pairs with
// the one in sock_poll_wait, so either the waker sees the sleeper or the sleeper sees the new
// state.
static inline bool wq_has_sleeper(struct socket_wq *wq) {
  smp_mb();
  return wq && waitqueue_active(&wq->wait);
}
static inline void sock_poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p) {
  if (p && wait_address) {
    // Queue first, then the barrier: the caller reads the socket's state after this returns, and
    // must not read it before the entry is visible to wakers.
    poll_wait(filp, wait_address, p);
    smp_mb();
  }
}

// Detaches the sock from its struct socket. The flag and both pointers change under the write
// lock, so a callback that holds the read lock sees either the attached state or the dead one,
// never a mix.
static inline void sock_orphan(struct sock *sk) {
  write_lock_bh(&sk->sk_callback_lock);
  sock_set_flag(sk, SOCK_DEAD);
  sk->sk_socket = nullptr;
  sk->sk_wq = nullptr;
  write_unlock_bh(&sk->sk_callback_lock);
}
// Attaches a sock to a struct socket, linking both ways under the same lock sock_orphan takes. It
// does not clear SOCK_DEAD.
static inline void sock_graft(struct sock *sk, struct socket *parent) {
  write_lock_bh(&sk->sk_callback_lock);
  sk->sk_wq = parent->wq;
  parent->sk = sk;
  sk->sk_socket = parent;
  write_unlock_bh(&sk->sk_callback_lock);
}

// The socket lock: owned by a process (lock_sock) or held briefly from softirq
// (bh_lock_sock); packets that arrive while a process owns it go to the backlog.
void lock_sock(struct sock *sk);
void release_sock(struct sock *sk);
// From softirq the answer is stable only while slock is held: take bh_lock_sock, test this, then
// either process the packet or put it on the backlog.
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->sk_lock.owned; }
// Takes only the spinlock and does not wait for an owning process, so holding it does not by
// itself give the right to change state that the owner may be using.
#define bh_lock_sock(__sk) spin_lock(&((__sk)->sk_lock.slock))
#define bh_unlock_sock(__sk) spin_unlock(&((__sk)->sk_lock.slock))
void sk_add_backlog_khost(struct sock *sk, struct sk_buff *skb);
int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);

// Timeouts.
static inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
// A non-blocking call gets a timeout of 0, so the wait code can treat both cases alike.
static inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
// The number of bytes a receive waits for. With sk_rcvlowat 1 and len 100 it is 1, or 100 with
// waitall; a low-water mark of 500 is cut to 100. A result of 0, as for len 0, becomes 1.
static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len) {
  int v = waitall ? len : (sk->sk_rcvlowat < len ? sk->sk_rcvlowat : len);
  return v ? v : 1;
}
// A wait without a limit can simply be restarted after a signal. With a finite timeout a restart
// would begin the full time again, so the caller gets -EINTR instead.
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }
static inline int sock_error(struct sock *sk) {
  // The plain read avoids an atomic write in the common case of no error. The exchange then
  // fetches and clears in one step, so two callers cannot both report the same error; the later
  // one gets 0.
  if (!sk->sk_err) return 0;
  return -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_SEQ_CST);
}

// Memory charging.
static inline int sk_wmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_wmem_alloc) - 1; }
static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc); }
// Send space left, never negative: charges may exceed sk_sndbuf, and after a send shutdown the
// answer is 0 whatever the buffer holds.
static inline int sock_wspace(struct sock *sk) {
  int amt = 0;
  if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
    amt = sk->sk_sndbuf - atomic_read(&sk->sk_wmem_alloc);
    if (amt < 0) amt = 0;
  }
  return amt;
}
static inline bool sock_writeable(const struct sock *sk) {
  // Writable while less than half the send buffer is charged: below 106496 bytes with the default
  // of 212992.
  return atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1);
}
// Stream sockets count queued bytes in sk_wmem_queued, not sk_wmem_alloc. Unlike sock_wspace, this
// can go negative when more is queued than sk_sndbuf allows.
static inline int sk_stream_wspace(const struct sock *sk) { return sk->sk_sndbuf - sk->sk_wmem_queued; }
static inline int sk_stream_min_wspace(const struct sock *sk) { return sk->sk_wmem_queued >> 1; }
// True while free space is at least half of what is queued, that is, up to about two thirds full.
// With sk_sndbuf 3000, 2000 queued leaves 1000 against 1000 and passes; 2002 leaves 998 against
// 1001 and fails.
static inline bool sk_stream_is_writeable(const struct sock *sk) {
  return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk);
}
void sock_wfree(struct sk_buff *skb);
void sock_rfree(struct sk_buff *skb);
// Overwrites any previous owner without running its destructor, so a buffer that is already
// charged must go through skb_orphan first. No reference on the socket is taken here.
static inline void skb_set_owner_w(struct sk_buff *skb, struct sock *sk) {
  skb->sk = sk;
  skb->destructor = sock_wfree;
  atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
}
// The receive counterpart, charging sk_rmem_alloc; the same rule about a previous owner applies.
static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk) {
  skb->sk = sk;
  skb->destructor = sock_rfree;
  atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
}
// The destructor runs while skb->sk is still set, because it needs the socket to return the
// charge. Clearing both fields afterwards keeps the charge from being returned a second time when
// the buffer is freed.
static inline void skb_orphan(struct sk_buff *skb) {
  if (skb->destructor) skb->destructor(skb);
  skb->destructor = nullptr;
  skb->sk = nullptr;
}
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                     int *errcode);
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table *wait);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_write_space(struct sock *sk);

// Default callbacks that sock_init_data installs.
void sock_def_wakeup(struct sock *sk);
void sock_def_readable(struct sock *sk, int len);
void sock_def_write_space(struct sock *sk);
void sock_def_error_report(struct sock *sk);
void sock_def_destruct(struct sock *sk);

int sock_setsockopt(struct socket *sock, int level, int op, char __user *optval, unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int op, char __user *optval, int __user *optlen);

/* zent: sendsocket's hook table; the socket layer keeps it valid from start */
struct sendsocket_hook_ops {
  void (*close)(struct sock *sk);              // the sock is locked by the caller
  int (*dump)(struct sock *sk, void *record);  // fills a flow record; -1 when none
};
// Callers go through this pointer without a null test, so removing a hook means pointing it back
// at null_sendsocket_funcs, not clearing it.
extern struct sendsocket_hook_ops *sendsocket_hook;
extern struct sendsocket_hook_ops null_sendsocket_funcs;
/* zent end */
