// UNIX-domain sockets: stream, datagram and seqpacket, with one name table (abstract and
// path names alike; no file-system node) and data as skbs on the peer's receive queue,
// charged to the sender.
#include <cstring>
#include <cstdio>
#include "net/af_unix.h"
#include "net/net_namespace.h"
#include "net/tcp_states.h"
#include "linux/init.h"
#include "linux/slab.h"
#include "linux/sockios.h"
#include "linux/uaccess.h"
#include "linux/poll.h"
#include "net/net_internal.h"
#include "linux/khost.h"
#include "linux/mm.h"

using namespace khost_net;

// One lock for names, peers and connection state.
static DEFINE_SPINLOCK(unix_table_lock);
// Holds the bound sockets only, linked through unix_sock.link and guarded by unix_table_lock.
// Sockets of all namespaces share it, so each lookup must compare sock_net as well as the name.
// Accepted sockets carry a copy of their listener's name but are not linked here.
static LIST_HEAD(unix_names);
// Counts socks from creation to destructor, not to close, so one kept alive by a leftover
// reference still shows in the leak probe.
static atomic_t unix_nr_socks;
static unsigned int unix_autobind_ordernum;

// Per-skb state kept in skb->cb. Each send path sets it to zero before queueing, as the stream
// reader and unix_inq_len trust it.
struct unix_skb_parms {
  unsigned int consumed;  // bytes of a stream skb already read
};
#define UNIXCB(skb) (*(struct unix_skb_parms *)&((skb)->cb))

// Writable while at most a quarter of the send buffer is charged. With sk_sndbuf 4096, 1024
// charged bytes still pass (1024 * 4 = 4096) and 1025 do not.
static inline bool unix_writable(const struct sock *sk) {
  return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf;
}
// The comparison is strict, so a limit of 10 lets 11 entries queue and a backlog of 0 still admits
// one. For a listener the entries are waiting connections, for other sockets they are messages.
static inline bool unix_recvq_full(const struct sock *sk) {
  return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}
static inline struct sock *unix_peer(struct sock *sk) { return unix_sk(sk)->peer; }

// Called when memory charged to this sender is given back, that is when the receiver frees an skb.
// Sleepers are woken only once the quarter rule of unix_writable holds, which avoids a wake-up for
// each small read. The callback lock keeps the wait queue attached while it is used.
static void unix_write_space(struct sock *sk) {
  read_lock(&sk->sk_callback_lock);
  if (unix_writable(sk)) {
    struct socket_wq *wq = sk->sk_wq;
    if (wq_has_sleeper(wq)) wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
    sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
  }
  read_unlock(&sk->sk_callback_lock);
}

// Runs when the last reference goes. By then each skb this sock sent must have been freed by its
// receiver, so a remaining write charge means an accounting error and raises the warning.
static void unix_sock_destructor(struct sock *sk) {
  skb_queue_purge(&sk->sk_receive_queue);
  WARN_ON(atomic_read(&sk->sk_wmem_alloc));
  atomic_dec(&unix_nr_socks);
}

/* zent: queue statistics of UNIX sockets (SO_QUEUED_BYTES, SO_QUEUED_COUNT) */
void unix_qstats(struct sock *sk, struct sock_qstats *first, struct sock_qstats *second) {
  first->valid = 0x7;
  first->count = (u16)skb_queue_len(&sk->sk_receive_queue);
  unsigned long flags;
  u32 bytes = 0;
  // The queue's own lock is needed for the walk, as senders append and readers unlink under it.
  // Whole skb lengths are added, so the part of a stream skb already read is still included.
  spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
  struct sk_buff *skb;
  skb_queue_walk(&sk->sk_receive_queue, skb) bytes += skb->len;
  spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
  first->bytes = bytes;
  first->proto1 = (u32)atomic_read(&sk->sk_wmem_alloc);
  first->proto2 = (u32)atomic_read(&sk->sk_wmem_alloc);
  first->proto3 = (u32)sk->sk_sndbuf;
  if (second) second->valid = 0x20;
}
/* zent end */

struct proto unix_proto = [] {
  struct proto p = {};
  strcpy(p.name, "UNIX");
  p.obj_size = sizeof(struct unix_sock);
  /* zent: UNIX sockets provide queue statistics */
  p.queue_stats = unix_qstats;
  return p;
}();

// Makes a sock with one reference, which unix_release_sock drops. The socket may be null: connect
// creates its embryo that way and accept attaches a socket later. The sock starts unbound, without
// a peer and outside unix_names.
static struct sock *unix_create1(struct net *net, struct socket *sock) {
  struct sock *sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto);
  if (!sk) return nullptr;
  atomic_inc(&unix_nr_socks);
  sock_init_data(sock, sk);
  sk->sk_write_space = unix_write_space;
  sk->sk_max_ack_backlog = 10;  // net.unix.max_dgram_qlen
  sk->sk_destruct = unix_sock_destructor;
  struct unix_sock *u = unix_sk(sk);
  // An empty list head marks the sock as not linked. Release tests for this before it unlinks.
  INIT_LIST_HEAD(&u->link);
  mutex_init(&u->readlock);
  init_waitqueue_head(&u->peer_wait);
  return sk;
}

static int unix_create(struct net *net, struct socket *sock, int protocol, int) {
  if (protocol && protocol != PF_UNIX) return -EPROTONOSUPPORT;
  sock->state = SS_UNCONNECTED;
  switch (sock->type) {
    case SOCK_STREAM:
      sock->ops = &unix_stream_ops;
      break;
    case SOCK_RAW:
      // Raw is treated as datagram. The type must be rewritten before the sock is made, since the
      // sock takes its sk_type from the socket and later checks compare sk_type between peers.
      sock->type = SOCK_DGRAM;
      [[fallthrough]];
    case SOCK_DGRAM:
      sock->ops = &unix_dgram_ops;
      break;
    case SOCK_SEQPACKET:
      sock->ops = &unix_seqpacket_ops;
      break;
    default:
      return -ESOCKTNOSUPPORT;
  }
  return unix_create1(net, sock) ? 0 : -ENOMEM;
}

// Tears a sock down in a fixed order: it is marked dead, unlinked and cut from its peer in one
// locked step, then waiters and the peer are told, then the queue is drained. The embrion flag
// marks a connection that was never accepted, and makes the peer see a reset even with nothing
// unread.
static void unix_release_sock(struct sock *sk, int embrion) {
  struct unix_sock *u = unix_sk(sk);
  spin_lock_bh(&unix_table_lock);
  sock_orphan(sk);
  sk->sk_shutdown = SHUTDOWN_MASK;
  // The reference held through u->peer moves to skpair and is dropped below. The peer's own
  // pointer back to this sock stays, with its reference, so a later send finds SOCK_DEAD instead
  // of freed memory.
  struct sock *skpair = u->peer;
  u->peer = nullptr;
  // Saved before it is overwritten, as the drain below must know whether the queue held
  // connections or data.
  int state = sk->sk_state;
  sk->sk_state = TCP_CLOSE;
  if (!list_empty(&u->link)) list_del_init(&u->link);
  spin_unlock_bh(&unix_table_lock);

  // Wakes every waiter, not just one: each sender or connector blocked on the full queue has to
  // look again and find this sock dead.
  wake_up_interruptible_all(&u->peer_wait);
  if (skpair) {
    // Datagram peers are left alone, since one of them may go on using other addresses after this
    // end closes.
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
      spin_lock_bh(&unix_table_lock);
      skpair->sk_shutdown = SHUTDOWN_MASK;
      // Unread data lost with this end: the peer sees a reset.
      if (!skb_queue_empty(&sk->sk_receive_queue) || embrion) skpair->sk_err = ECONNRESET;
      spin_unlock_bh(&unix_table_lock);
      skpair->sk_state_change(skpair);
      sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
    }
    sock_put(skpair);
  }
  // A listener's queue holds the embryos of unaccepted connections.
  struct sk_buff *skb;
  while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
    // skb->sk is the embryo itself on a listener's queue, but the sender on any other queue, where
    // releasing it would destroy a live socket. It must be read before the skb is freed. The
    // recursion ends after one level, as an embryo is never in TCP_LISTEN.
    if (state == TCP_LISTEN) unix_release_sock(skb->sk, 1);
    kfree_skb(skb);
  }
  sock_put(sk);
}

static int unix_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  // Cleared first, so a second release of the same socket returns at the null check.
  sock->sk = nullptr;
  unix_release_sock(sk, 0);
  return 0;
}

// Looks a name up; returns the sock with a reference, or null.
static struct sock *unix_find(struct net *net, const struct sockaddr_un *addr, int len) {
  struct sock *found = nullptr;
  spin_lock_bh(&unix_table_lock);
  struct unix_sock *u;
  list_for_each_entry(u, &unix_names, link) {
    if (sock_net(&u->sk) == net && u->addr_len == len && !memcmp(&u->addr, addr, len)) {
      found = &u->sk;
      // The reference is taken under the table lock. Release unlinks under the same lock before it
      // drops its own reference, so a sock found in the list is still alive here.
      sock_hold(found);
      break;
    }
  }
  spin_unlock_bh(&unix_table_lock);
  return found;
}

// Normalises an address: returns its length (path names cut at their first NUL) or an error.
static int unix_mkname(struct sockaddr_un *sunaddr, int len) {
  if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr)) return -EINVAL;
  if (sunaddr->sun_family != AF_UNIX) return -EINVAL;
  // A non-empty first byte means a path name. It is cut at the first NUL, so padding does not
  // matter: "a" becomes 2 + 1 + 1 = 4 bytes whatever length was passed. An abstract name begins
  // with NUL and keeps its full length, trailing zeros included.
  if (sunaddr->sun_path[0]) {
    ((char *)sunaddr)[len] = 0;
    len = (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
  }
  return len;
}

// Search and insertion happen under one hold of the lock, so two sockets cannot both win the same
// name. Names are equal only if length and bytes both match. A non-zero addr_len means already
// bound, and a socket cannot be bound twice.
static int unix_bind_name(struct sock *sk, const struct sockaddr_un *addr, int len) {
  struct unix_sock *u = unix_sk(sk);
  spin_lock_bh(&unix_table_lock);
  int err = 0;
  if (u->addr_len) {
    err = -EINVAL;
  } else {
    struct unix_sock *o;
    list_for_each_entry(o, &unix_names, link) {
      if (sock_net(&o->sk) == sock_net(sk) && o->addr_len == len && !memcmp(&o->addr, addr, len)) {
        err = -EADDRINUSE;
        break;
      }
    }
    if (!err) {
      memcpy(&u->addr, addr, len);
      u->addr_len = len;
      list_add_tail(&u->link, &unix_names);
    }
  }
  spin_unlock_bh(&unix_table_lock);
  return err;
}

// Gives an unbound socket an abstract name of five hex digits and does nothing for a bound one. A
// name in use moves on to the next number, while any other error is returned, such as -EINVAL when
// another thread has bound the socket meanwhile.
static int unix_autobind(struct sock *sk) {
  if (unix_sk(sk)->addr_len) return 0;
  for (int tries = 0; tries < 0xFFFFF; tries++) {
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The shared counter is masked to 20 bits to fit five hex digits, so it wraps and may meet
    // names still in use.
    unsigned int n = __atomic_fetch_add(&unix_autobind_ordernum, 1, __ATOMIC_SEQ_CST) & 0xFFFFF;
    snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "%05x", n);
    // The length is 2 for the family, 1 for the leading NUL and 5 digits: 8 bytes. Counter value
    // 26 gives NUL followed by "0001a". The terminator written by snprintf is not part of the
    // name.
    int err = unix_bind_name(sk, &a, (int)sizeof(short) + 6);
    if (err != -EADDRINUSE) return err;
  }
  return -ENOSPC;
}

static int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len) {
  struct sockaddr_un sunaddr = {};
  if (addr_len < (int)sizeof(short) || addr_len > (int)sizeof(sunaddr)) return -EINVAL;
  memcpy(&sunaddr, uaddr, addr_len);
  if (sunaddr.sun_family != AF_UNIX) return -EINVAL;
  // An address with only the family asks for an automatic name. This must be tested before
  // unix_mkname, which rejects that length.
  if (addr_len == (int)sizeof(short)) return unix_autobind(sock->sk);
  int len = unix_mkname(&sunaddr, addr_len);
  if (len < 0) return len;
  return unix_bind_name(sock->sk, &sunaddr, len);
}

static int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer) {
  struct sock *sk = sock->sk;
  auto *sunaddr = (struct sockaddr_un *)uaddr;
  spin_lock_bh(&unix_table_lock);
  int err = 0;
  if (peer) {
    // The peer is used without taking a reference, which is enough because the table lock is held
    // until its address has been copied.
    sk = unix_peer(sk);
    if (!sk) err = -ENOTCONN;
  }
  if (!err) {
    struct unix_sock *u = unix_sk(sk);
    // An unnamed socket reports just the family, with a length of 2, so the caller can tell it
    // from an abstract name.
    if (!u->addr_len) {
      sunaddr->sun_family = AF_UNIX;
      sunaddr->sun_path[0] = 0;
      *uaddr_len = sizeof(short);
    } else {
      memcpy(sunaddr, &u->addr, u->addr_len);
      *uaddr_len = u->addr_len;
    }
  }
  spin_unlock_bh(&unix_table_lock);
  return err;
}

static int unix_listen(struct socket *sock, int backlog) {
  struct sock *sk = sock->sk;
  if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
  // A listener without a name could not be found by connect, so it must be bound first.
  if (!unix_sk(sk)->addr_len) return -EINVAL;
  spin_lock_bh(&unix_table_lock);
  int err = 0;
  if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) {
    err = -EINVAL;
  } else {
    // Calling listen again may raise the limit. Connectors asleep on the full queue must then be
    // woken, as no accept may come to do it.
    if (backlog > (int)sk->sk_max_ack_backlog) wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
    sk->sk_max_ack_backlog = backlog; /* zent: the backlog kept whole */
    sk->sk_state = TCP_LISTEN;
  }
  spin_unlock_bh(&unix_table_lock);
  return err;
}

// Sleeps until the receiver may have room, and returns the time left. The caller must hold a
// reference on other but not the table lock. The result says nothing about the queue, so callers
// look the target up and test everything again.
static long unix_wait_for_peer(struct sock *other, long timeo) {
  struct unix_sock *u = unix_sk(other);
  DEFINE_WAIT(wait);
  // Joins the wait queue before testing the condition, so a wake-up between test and sleep is not
  // lost. Waiting is exclusive because one freed slot serves one sender.
  prepare_to_wait_exclusive(&u->peer_wait, &wait, TASK_INTERRUPTIBLE);
  bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
  if (sched) timeo = schedule_timeout(timeo);
  finish_wait(&u->peer_wait, &wait);
  return timeo;
}

// Connects without waiting for accept: it builds the server's end itself, links both ends as peers
// and puts the new sock on the listener's queue. The client can send at once, and the data waits
// on the embryo.
static int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags) {
  struct sock *sk = sock->sk;
  struct net *net = sock_net(sk);
  struct sockaddr_un sunaddr = {};
  if (addr_len < (int)sizeof(short) || addr_len > (int)sizeof(sunaddr)) return -EINVAL;
  memcpy(&sunaddr, uaddr, addr_len);
  int len = unix_mkname(&sunaddr, addr_len);
  if (len < 0) return len;
  long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
  int err = unix_autobind(sk);
  if (err) return err;
  // Both allocations may sleep, so they are done before the spinlock is taken and undone at out if
  // the connect fails.
  struct sock *newsk = unix_create1(net, nullptr);
  if (!newsk) return -ENOMEM;
  // The skb carries no data. It is charged to newsk, so its skb->sk is what leads accept to the
  // new connection.
  struct sk_buff *skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
  if (!skb) {
    unix_release_sock(newsk, 0);
    return -ENOMEM;
  }
  struct sock *other;
restart:
  other = unix_find(net, &sunaddr, len);
  if (!other) {
    err = -ECONNREFUSED;
    goto out;
  }
  spin_lock_bh(&unix_table_lock);
  // The listener may have closed between the lookup and this lock. The search is repeated, as
  // another socket may have taken the name by now.
  if (sock_flag(other, SOCK_DEAD)) {
    spin_unlock_bh(&unix_table_lock);
    sock_put(other);
    goto restart;
  }
  if (other->sk_state != TCP_LISTEN || other->sk_shutdown & RCV_SHUTDOWN) {
    err = -ECONNREFUSED;
    goto out_unlock;
  }
  if (other->sk_type != sk->sk_type) {
    err = -EPROTOTYPE;
    goto out_unlock;
  }
  if (unix_recvq_full(other)) {
    err = -EAGAIN;
    // A non-blocking socket, or one whose time-out has run out, gets -EAGAIN. Otherwise the lock
    // is dropped to sleep, and the whole check starts over since the listener may have changed.
    if (!timeo) goto out_unlock;
    spin_unlock_bh(&unix_table_lock);
    timeo = unix_wait_for_peer(other, timeo);
    err = sock_intr_errno(timeo);
    if (signal_pending(current)) goto out;
    sock_put(other);
    goto restart;
  }
  // Tested under the table lock, so of two threads connecting the same socket the second sees
  // TCP_ESTABLISHED and gets -EISCONN.
  if (sk->sk_state != TCP_CLOSE) {
    err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
    goto out_unlock;
  }
  // The embryo: connected to us, waiting on the listener's queue for accept.
  newsk->sk_state = TCP_ESTABLISHED;
  newsk->sk_type = sk->sk_type;
  // Each end holds a reference on the other for as long as its peer pointer is set. The matching
  // sock_hold for newsk follows below.
  sock_hold(sk);
  unix_sk(newsk)->peer = sk;
  // The accepted end answers getname with the listener's name, and so does getpeername on the
  // client. Since it is not linked, a lookup of that name still finds the listener.
  memcpy(&unix_sk(newsk)->addr, &unix_sk(other)->addr, unix_sk(other)->addr_len);
  unix_sk(newsk)->addr_len = unix_sk(other)->addr_len;
  INIT_LIST_HEAD(&unix_sk(newsk)->link);
  sock->state = SS_CONNECTED;
  sk->sk_state = TCP_ESTABLISHED;
  sock_hold(newsk);
  unix_sk(sk)->peer = newsk;
  other->sk_ack_backlog++;
  skb_queue_tail(&other->sk_receive_queue, skb);
  spin_unlock_bh(&unix_table_lock);
  // Called after the lock is dropped. The reference from unix_find is still held, so the listener
  // cannot vanish before it has been told.
  other->sk_data_ready(other, 0);
  sock_put(other);
  return 0;
out_unlock:
  spin_unlock_bh(&unix_table_lock);
out:
  // Each failure after the lookup ends here: the embryo was never queued or linked to a peer, so
  // freeing the skb and releasing it undoes all that was made. A null other means the lookup
  // failed and there is no reference to give back.
  kfree_skb(skb);
  unix_release_sock(newsk, 0);
  if (other) sock_put(other);
  return err;
}

static int unix_socketpair(struct socket *socka, struct socket *sockb) {
  struct sock *ska = socka->sk, *skb = sockb->sk;
  sock_hold(ska);
  sock_hold(skb);
  unix_sk(ska)->peer = skb;
  unix_sk(skb)->peer = ska;
  // Datagram sockets have no connected state, so for them the peer pointers alone are enough.
  if (ska->sk_type != SOCK_DGRAM) {
    ska->sk_state = TCP_ESTABLISHED;
    skb->sk_state = TCP_ESTABLISHED;
    socka->state = SS_CONNECTED;
    sockb->state = SS_CONNECTED;
  }
  return 0;
}

// Takes the oldest embryo off the queue and attaches it to newsock. The connection was complete
// before this call, so nothing is exchanged with the client here.
static int unix_accept(struct socket *sock, struct socket *newsock, int flags) {
  struct sock *sk = sock->sk;
  if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
  if (sk->sk_state != TCP_LISTEN) return -EINVAL;
  int err;
  struct sk_buff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
  // No skb and no error means the listener was shut down for reading, which is reported as
  // -EINVAL.
  if (!skb) return err == 0 ? -EINVAL : err;
  // Must be read before the skb is freed. The sock survives that through the reference it was
  // created with.
  struct sock *tsk = skb->sk;
  spin_lock_bh(&unix_table_lock);
  sk->sk_ack_backlog--;
  spin_unlock_bh(&unix_table_lock);
  skb_free_datagram(sk, skb);
  // One queue slot is free now, so one waiting connector is let through.
  wake_up_interruptible(&unix_sk(sk)->peer_wait);
  sock_graft(tsk, newsock);
  newsock->state = SS_CONNECTED;
  return 0;
}

// ---- stream data ----
static int unix_stream_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  if (msg->msg_namelen) return sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
  struct sock *other = unix_peer(sk);
  if (!other) return -ENOTCONN;
  if (sk->sk_shutdown & SEND_SHUTDOWN) return -EPIPE;
  iov_cursor cur{msg->msg_iov, msg->msg_iovlen};
  size_t sent = 0;
  int err = 0;
  while (sent < len) {
    size_t size = len - sent;
    // One skb takes less than half the send buffer, so a single large write does not fill it in
    // one piece. With sk_sndbuf 4096 the limit is 2048 - 64 = 1984 bytes, so 5000 bytes go out as
    // 1984, 1984 and 1032.
    size_t max = (size_t)(sk->sk_sndbuf >> 1) - 64;
    if (size > max) size = max;
    if (size > 0x20000 - 16) size = 0x20000 - 16;
    struct sk_buff *skb = sock_alloc_send_skb(sk, size, msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb) break;
    UNIXCB(skb).consumed = 0;
    // The copy from user memory may fault and sleep, so it is finished before the spinlock is
    // taken.
    err = cursor_from(cur, skb_put(skb, (unsigned)size), size);
    if (err) {
      kfree_skb(skb);
      break;
    }
    spin_lock_bh(&unix_table_lock);
    // Checked under the lock that release and shutdown use to set these marks, so no skb is added
    // after the peer has begun to close.
    if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
      spin_unlock_bh(&unix_table_lock);
      kfree_skb(skb);
      err = -EPIPE;
      break;
    }
    skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock_bh(&unix_table_lock);
    other->sk_data_ready(other, (int)size);
    sent += size;
  }
  return sent ? (int)sent : err;
}

// Sleeps until there is data, an error, a shutdown, a signal or the time-out, and returns the time
// left. The caller must have dropped readlock, or other readers would be held up for the whole
// sleep. The caller works out which event it was.
static long unix_stream_data_wait(struct sock *sk, long timeo) {
  DEFINE_WAIT(wait);
  for (;;) {
    // Repeated on each round and before the tests, as waking up resets the task state and a
    // wake-up after the tests must not be missed.
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    if (!skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
        signal_pending(current) || !timeo)
      break;
    set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    timeo = schedule_timeout(timeo);
    clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
  }
  finish_wait(sk_sleep(sk), &wait);
  return timeo;
}

static int unix_stream_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  if (sk->sk_state != TCP_ESTABLISHED) return -EINVAL;
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  // The least number of bytes to return before giving up on an empty queue. With MSG_WAITALL it is
  // the full size, so the loop goes on waiting across several writes.
  int target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)size);
  long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  msg->msg_namelen = 0;
  int copied = 0, err = 0;
  // Keeps readers apart, so the consumed count of the first skb cannot change between working out
  // the offset and adding the chunk.
  mutex_lock(&unix_sk(sk)->readlock);
  do {
    spin_lock_bh(&sk->sk_receive_queue.lock);
    struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
    // Holds the skb while it is copied without the queue lock. It stays on the queue until it has
    // been read to its end.
    if (skb) skb_get(skb);
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    if (!skb) {
      // The order matters: enough data wins over errors, a pending error over end of file, and end
      // of file over -EAGAIN.
      if (copied >= target) break;
      err = sock_error(sk);
      if (err) break;
      if (sk->sk_shutdown & RCV_SHUTDOWN) break;
      err = -EAGAIN;
      if (!timeo) break;
      mutex_unlock(&unix_sk(sk)->readlock);
      timeo = unix_stream_data_wait(sk, timeo);
      if (signal_pending(current)) {
        err = sock_intr_errno(timeo);
        // Skips the unlock at the end of the loop, as readlock was already dropped for the wait.
        goto out;
      }
      mutex_lock(&unix_sk(sk)->readlock);
      err = 0;
      continue;
    }
    unsigned int off = UNIXCB(skb).consumed;
    int chunk = (int)(skb->len - off);
    if (chunk > (int)size - copied) chunk = (int)size - copied;
    if (skb_copy_datagram_iovec(skb, (int)off, msg->msg_iov, chunk)) {
      kfree_skb(skb);
      // A fault reports -EFAULT only if nothing was copied before it. Bytes from earlier skbs are
      // already consumed and must be reported.
      if (!copied) copied = -EFAULT;
      break;
    }
    copied += chunk;
    if (!(flags & MSG_PEEK)) {
      // A 10-byte skb read with size 4 leaves consumed at 4. The next read starts at offset 4,
      // takes 6, reaches 10 and unlinks the skb.
      UNIXCB(skb).consumed += chunk;
      if (UNIXCB(skb).consumed == skb->len) {
        skb_unlink(skb, &sk->sk_receive_queue);
        kfree_skb(skb);  // the queue's reference: the sender's memory comes back
      }
      // Drops the reference taken after the peek, whether or not the skb left the queue.
      kfree_skb(skb);
    } else {
      kfree_skb(skb);
      break;  // a peek reads the first buffer only
    }
  } while ((size_t)copied < size);
  mutex_unlock(&unix_sk(sk)->readlock);
out:
  return copied ? copied : err;
}

// ---- datagram and seqpacket data ----
static int unix_dgram_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  struct net *net = sock_net(sk);
  struct sockaddr_un sunaddr = {};
  int namelen = 0, err;
  if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  if (msg->msg_namelen) {
    if (msg->msg_namelen > (int)sizeof(sunaddr)) return -EINVAL;
    memcpy(&sunaddr, msg->msg_name, msg->msg_namelen);
    namelen = unix_mkname(&sunaddr, msg->msg_namelen);
    if (namelen < 0) return namelen;
  } else if (!unix_peer(sk)) {
    return -ENOTCONN;
  }
  // A datagram is never split, so one that cannot fit the send buffer is refused at once instead
  // of waiting for space that cannot come.
  if (len > (size_t)sk->sk_sndbuf - 32) return -EMSGSIZE;
  long timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
  struct sk_buff *skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  UNIXCB(skb).consumed = 0;
  iov_cursor cur{msg->msg_iov, msg->msg_iovlen};
  err = cursor_from(cur, skb_put(skb, (unsigned)len), len);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  struct sock *other;
restart:
  if (namelen) {
    other = unix_find(net, &sunaddr, namelen);
    if (!other) {
      kfree_skb(skb);
      return -ECONNREFUSED;
    }
  } else {
    spin_lock_bh(&unix_table_lock);
    other = unix_peer(sk);
    // The peer may be closed or exchanged by another thread, so a reference is taken under the
    // lock. Both branches then leave with one reference on other to drop.
    if (other) sock_hold(other);
    spin_unlock_bh(&unix_table_lock);
    if (!other) {
      kfree_skb(skb);
      return -ENOTCONN;
    }
  }
  spin_lock_bh(&unix_table_lock);
  err = -EPERM;
  if (sock_flag(other, SOCK_DEAD)) {
    err = sk->sk_type == SOCK_SEQPACKET ? -EPIPE : -ECONNREFUSED;
    goto out_unlock;
  }
  if (other->sk_type != sk->sk_type) {
    err = -EPROTOTYPE;
    goto out_unlock;
  }
  // A datagram socket that is connected to someone else takes messages only from that peer. The
  // sender gets the -EPERM set above.
  if (unix_peer(other) && unix_peer(other) != sk && sk->sk_type == SOCK_DGRAM) goto out_unlock;
  if (other->sk_shutdown & RCV_SHUTDOWN) {
    err = -EPIPE;
    goto out_unlock;
  }
  // Two sockets connected to each other are not held to the queue limit. For them only the
  // sender's buffer charge slows the writer down.
  if (unix_peer(other) != sk && unix_recvq_full(other)) {
    if (!timeo) {
      err = -EAGAIN;
      goto out_unlock;
    }
    spin_unlock_bh(&unix_table_lock);
    timeo = unix_wait_for_peer(other, timeo);
    sock_put(other);
    if (signal_pending(current)) {
      kfree_skb(skb);
      return sock_intr_errno(timeo);
    }
    // The reference was dropped before this jump, since the next pass takes a new one.
    goto restart;
  }
  skb_queue_tail(&other->sk_receive_queue, skb);
  spin_unlock_bh(&unix_table_lock);
  other->sk_data_ready(other, (int)len);
  sock_put(other);
  return (int)len;
out_unlock:
  spin_unlock_bh(&unix_table_lock);
  sock_put(other);
  kfree_skb(skb);
  return err;
}

static int unix_seqpacket_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  if (sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
  if (sk->sk_shutdown & SEND_SHUTDOWN) return -EPIPE;
  // A connected sequenced socket ignores a given address. With the length at zero the datagram
  // path uses the peer.
  if (msg->msg_namelen) msg->msg_namelen = 0;
  return unix_dgram_sendmsg(iocb, sock, msg, len);
}

// Reads one message whole or cut, and never joins two. A return of 0 is either an empty message or
// the end of input.
static int unix_dgram_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  msg->msg_namelen = 0;
  mutex_lock(&unix_sk(sk)->readlock);
  int err;
  struct sk_buff *skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
  if (!skb) {
    mutex_unlock(&unix_sk(sk)->readlock);
    return err;  // 0 at end of file
  }
  // An skb has normally left the queue here, so a sender blocked in unix_wait_for_peer may try
  // again.
  wake_up_interruptible_sync_poll(&unix_sk(sk)->peer_wait, POLLOUT | POLLWRNORM | POLLWRBAND);
  if (msg->msg_name && skb->sk) {
    // The skb is still charged to its sender, so skb->sk names the source. Its address is copied
    // under the table lock, as the sender may be binding at this moment.
    struct unix_sock *from = unix_sk(skb->sk);
    spin_lock_bh(&unix_table_lock);
    if (from->addr_len) {
      memcpy(msg->msg_name, &from->addr, from->addr_len);
      msg->msg_namelen = from->addr_len;
    } else {
      ((struct sockaddr_un *)msg->msg_name)->sun_family = AF_UNIX;
      msg->msg_namelen = sizeof(short);
    }
    spin_unlock_bh(&unix_table_lock);
  }
  size_t copy = skb->len;
  if (size < copy) {
    copy = size;
    msg->msg_flags |= MSG_TRUNC;
  }
  err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copy);
  // err carries the byte count from here on. A 100-byte message read into 10 bytes returns 10, or
  // 100 if the caller passed MSG_TRUNC. The rest is dropped with the skb.
  if (!err) err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copy;
  skb_free_datagram(sk, skb);
  mutex_unlock(&unix_sk(sk)->readlock);
  return err;
}

static int unix_seqpacket_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags) {
  if (sock->sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
  return unix_dgram_recvmsg(iocb, sock, msg, size, flags);
}

// Only sets the default target: the other side is not told and no state changes. An AF_UNSPEC
// address leaves other null and so disconnects. Connecting again replaces the old peer.
static int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int) {
  struct sock *sk = sock->sk;
  struct sockaddr_un sunaddr = {};
  if (alen < (int)sizeof(short) || alen > (int)sizeof(sunaddr)) return -EINVAL;
  memcpy(&sunaddr, addr, alen);
  struct sock *other = nullptr;
  if (sunaddr.sun_family != AF_UNSPEC) {
    int len = unix_mkname(&sunaddr, alen);
    if (len < 0) return len;
    other = unix_find(sock_net(sk), &sunaddr, len);
    if (!other) return -ECONNREFUSED;
    if (other->sk_type != sk->sk_type) {
      sock_put(other);
      return -EPROTOTYPE;
    }
  }
  spin_lock_bh(&unix_table_lock);
  struct sock *old = unix_peer(sk);
  unix_sk(sk)->peer = other;  // takes over the lookup's reference
  spin_unlock_bh(&unix_table_lock);
  // Dropped after the lock, as the last reference runs the destructor, which frees queued skbs.
  if (old) sock_put(old);
  return 0;
}

// ---- shutdown, poll, ioctl ----
static int unix_shutdown(struct socket *sock, int mode) {
  struct sock *sk = sock->sk;
  if (mode < SHUT_RD || mode > SHUT_RDWR) return -EINVAL;
  // Turns the call's values into mask bits: SHUT_RD 0 becomes RCV_SHUTDOWN 1, SHUT_WR 1 becomes
  // SEND_SHUTDOWN 2, and SHUT_RDWR 2 becomes 3, both bits.
  ++mode;
  spin_lock_bh(&unix_table_lock);
  sk->sk_shutdown |= mode;
  struct sock *other = unix_peer(sk);
  if (other) sock_hold(other);
  spin_unlock_bh(&unix_table_lock);
  sk->sk_state_change(sk);
  if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
    // The peer gets the mirror image: when this end stops sending, the other has nothing more to
    // receive. Its reader then sees end of file once its queue is empty.
    int peer_mode = 0;
    if (mode & RCV_SHUTDOWN) peer_mode |= SEND_SHUTDOWN;
    if (mode & SEND_SHUTDOWN) peer_mode |= RCV_SHUTDOWN;
    spin_lock_bh(&unix_table_lock);
    other->sk_shutdown |= peer_mode;
    spin_unlock_bh(&unix_table_lock);
    other->sk_state_change(other);
    if (peer_mode == SHUTDOWN_MASK)
      sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
    else if (peer_mode & RCV_SHUTDOWN)
      sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
  }
  if (other) sock_put(other);
  return 0;
}

// Connected types report all unread bytes, less what was already taken from a stream skb. Datagram
// sockets report the first message only, as one read returns no more than that. A listener's queue
// holds connections, so it gets -EINVAL.
static long unix_inq_len(struct sock *sk) {
  if (sk->sk_state == TCP_LISTEN) return -EINVAL;
  long amount = 0;
  spin_lock_bh(&sk->sk_receive_queue.lock);
  if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_receive_queue, skb) amount += skb->len - UNIXCB(skb).consumed;
  } else {
    struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
    if (skb) amount = skb->len;
  }
  spin_unlock_bh(&sk->sk_receive_queue.lock);
  return amount;
}

static int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  long amount;
  switch (cmd) {
    case SIOCOUTQ:
      amount = sk_wmem_alloc_get(sk);
      return put_user((int)amount, (int __user *)arg);
    case SIOCINQ:
      amount = unix_inq_len(sk);
      if (amount < 0) return (int)amount;
      return put_user((int)amount, (int __user *)arg);
    default:
      // Tells the caller that the command is not handled here, so that generic handling can have
      // its turn.
      return -ENOIOCTLCMD;
  }
}

static unsigned int unix_poll(struct file *file, struct socket *sock, poll_table *wait) {
  struct sock *sk = sock->sk;
  // Registers on the wait queue before looking at the state, so a change right after the tests
  // still wakes the poller.
  sock_poll_wait(file, sk_sleep(sk), wait);
  unsigned int mask = 0;
  if (sk->sk_err) mask |= POLLERR;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  // A closed receive side counts as readable, since a read returns at once with end of file.
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
  if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
  // A connected type in TCP_CLOSE has not been connected yet or has no connection any more, and
  // both show as a hang-up.
  if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
  if (unix_writable(sk)) mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  return mask;
}

static unsigned int unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait) {
  struct sock *sk = sock->sk;
  sock_poll_wait(file, sk_sleep(sk), wait);
  unsigned int mask = 0;
  if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue)) mask |= POLLERR;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (sk->sk_type == SOCK_SEQPACKET) {
    if (sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    if (sk->sk_state == TCP_SYN_SENT) return mask;
  }
  bool writable = unix_writable(sk);
  spin_lock_bh(&unix_table_lock);
  struct sock *other = unix_peer(sk);
  // Uses the same rule as the send path: a full queue blocks only if the peer is not connected
  // back to this socket. Without this, poll would report room and the send would then give
  // -EAGAIN.
  if (writable && other && unix_peer(other) != sk && unix_recvq_full(other)) writable = false;
  spin_unlock_bh(&unix_table_lock);
  if (writable)
    mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else
    set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  return mask;
}

// The page itself goes to the peer as a fragment: its reference is held until the data is read.
static ssize_t unix_stream_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  struct sock *sk = sock->sk;
  struct sock *other = unix_peer(sk);
  if (!other) return -ENOTCONN;
  if (sk->sk_shutdown & SEND_SHUTDOWN) return -EPIPE;
  if (!size) return 0;
  int err;
  // Allocated with no data area of its own, as the bytes stay in the page.
  struct sk_buff *skb = sock_alloc_send_skb(sk, 0, flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  UNIXCB(skb).consumed = 0;
  // This reference belongs to the skb and is dropped when the skb is freed, on the -EPIPE path
  // below as well.
  get_page(page);
  skb_fill_page_desc(skb, 0, page, offset, (int)size);
  skb->len += (unsigned)size;
  skb->data_len += (unsigned)size;
  // The allocation charged an empty skb, so the page's size is added by hand to both truesize and
  // the sender's sk_wmem_alloc. The two must grow by the same amount: freeing the skb subtracts
  // its truesize, and a difference would leave the charge wrong and set off the destructor's
  // warning.
  skb->truesize += (unsigned)size;
  atomic_add((int)size, &sk->sk_wmem_alloc);
  spin_lock_bh(&unix_table_lock);
  if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
    spin_unlock_bh(&unix_table_lock);
    kfree_skb(skb);
    return -EPIPE;
  }
  skb_queue_tail(&other->sk_receive_queue, skb);
  spin_unlock_bh(&unix_table_lock);
  other->sk_data_ready(other, (int)size);
  return (ssize_t)size;
}

// Fills proto_ops by position, so the entries must keep the order of that structure's fields. The
// parameters are the calls that differ between the three socket types.
#define UNIX_OPS_COMMON(name, conn, acc, pol, lst, snd, rcv, spage) \
  const struct proto_ops name = {PF_UNIX,                           \
                                 nullptr,                           \
                                 unix_release,                      \
                                 unix_bind,                         \
                                 conn,                              \
                                 unix_socketpair,                   \
                                 acc,                               \
                                 unix_getname,                      \
                                 pol,                               \
                                 unix_ioctl,                        \
                                 nullptr,                           \
                                 lst,                               \
                                 unix_shutdown,                     \
                                 sock_no_setsockopt,                \
                                 sock_no_getsockopt,                \
                                 snd,                               \
                                 rcv,                               \
                                 sock_no_mmap,                      \
                                 spage}
UNIX_OPS_COMMON(unix_stream_ops, unix_stream_connect, unix_accept, unix_poll, unix_listen, unix_stream_sendmsg,
                unix_stream_recvmsg, unix_stream_sendpage);
// Datagram sockets neither listen nor accept, and their connect only stores a peer.
UNIX_OPS_COMMON(unix_dgram_ops, unix_dgram_connect, sock_no_accept, unix_dgram_poll, sock_no_listen, unix_dgram_sendmsg,
                unix_dgram_recvmsg, sock_no_sendpage);
// A mix of the other two: connections are made and accepted as for streams, while data moves as
// whole messages through thin wrappers that first require an established state.
UNIX_OPS_COMMON(unix_seqpacket_ops, unix_stream_connect, unix_accept, unix_dgram_poll, unix_listen,
                unix_seqpacket_sendmsg, unix_seqpacket_recvmsg, sock_no_sendpage);

static const struct net_proto_family unix_family_ops = {PF_UNIX, unix_create, nullptr};

// Should return to its earlier value once a test has closed its sockets. A higher one means a sock
// reference was kept.
static long unix_live(void) { return atomic_read(&unix_nr_socks); }

// The protocol is registered before the family, since socket creation becomes possible with the
// latter and allocates from unix_proto. If the first step fails, nothing else is registered.
static int __init af_unix_init(void) {
  int rc = proto_register(&unix_proto, 1);
  if (rc) return rc;
  sock_register(&unix_family_ops);
  khost_register_leak_probe("unix_socks", unix_live);
  return 0;
}
fs_initcall(af_unix_init);
