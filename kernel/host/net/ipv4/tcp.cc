// The loopback TCP model: connections inside one namespace on 127.0.0.0/8 (or ::1), a
// modelled handshake, data as skbs on the peer's receive queue, acknowledgements that a
// test can stall, FIN and reset. No retransmission or congestion control.
#include <cstring>
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "linux/init.h"
#include "linux/slab.h"
#include "linux/sockios.h"
#include "linux/uaccess.h"
#include "linux/capability.h"
#include "linux/khost.h"
#include "linux/khost_net.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sysctl.h"
#include "net/net_internal.h"
#include "tcp_internal.h"

using namespace khost_net;

// One lock for ports, connections, queues between the ends and the knobs.
DEFINE_SPINLOCK(tcp_lock);
// Holds each socket that owns a port, and also the children that share their listener's port.
// Conflict checks and listener lookup scan it from the front.
LIST_HEAD(tcp_bound);
// Handshakes that a test has paused, joined through held_link: children whose SYN-ACK is held, and
// clients that still hold a reference to their listener.
LIST_HEAD(tcp_held);
int tcp_hold_mode;
// While set, delivered data stays charged to the sender and is only added up in unacked and
// unacked_bytes.
bool tcp_stall;
// Shared by all namespaces and kept within 32768 to 60999 by tcp_bind_locked.
static u16 tcp_next_ephemeral = 32768;
static atomic_t tcp_nr_socks;

// The sequence number of the skb's first byte, kept in its control block. tcp_push_locked writes
// it on delivery, so it has no meaning on a write queue.
#define TCP_SKB_SEQ(skb) (*(u32 *)&(skb)->cb[0])

// Balances the count taken in tcp_init_sock_fields, which ran for created sockets and for
// handshake children alike.
static void tcp_destruct(struct sock *sk) {
  skb_queue_purge(&sk->sk_receive_queue);
  skb_queue_purge(&sk->sk_write_queue);
  atomic_dec(&tcp_nr_socks);
}

static void tcp_init_sock_fields(struct sock *sk, bool v6) {
  struct tcp_sock *tp = tcp_sk(sk);
  inet_sk(sk)->v6 = v6;
  // Each link must point at itself from the start, because tcp_done asks list_empty even for a
  // socket that was never bound or held.
  INIT_LIST_HEAD(&inet_sk(sk)->bind_link);
  INIT_LIST_HEAD(&tp->child_link);
  INIT_LIST_HEAD(&tp->syn_queue);
  INIT_LIST_HEAD(&tp->accept_queue);
  INIT_LIST_HEAD(&tp->held_link);
  sk->sk_protocol = IPPROTO_TCP;
  sk->sk_write_space = sk_stream_write_space;
  sk->sk_destruct = tcp_destruct;
  atomic_inc(&tcp_nr_socks);
}

void tcp_set_state(struct sock *sk, int state) { sk->sk_state = (unsigned char)state; }

// Breaks the link between the two ends; each end held a reference to the other.
void tcp_unlink_locked(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct sock *other = tp->peer;
  // Unlinking clears both directions, so a later call from the other end stops here and drops no
  // reference twice.
  if (!other) return;
  tp->peer = nullptr;
  // The two puts return the references taken in tcp_syn_locked. sk must be kept alive by a further
  // one, since tcp_done goes on using it.
  if (tcp_sk(other)->peer == sk) {
    tcp_sk(other)->peer = nullptr;
    sock_put(sk);
  }
  sock_put(other);
}

// The connection is over: CLOSE, unlinked, port released; an orphan is freed.
void tcp_done(struct sock *sk) {
  tcp_set_state(sk, TCP_CLOSE);
  sk->sk_shutdown = SHUTDOWN_MASK;
  tcp_unlink_locked(sk);
  if (!list_empty(&inet_sk(sk)->bind_link)) list_del_init(&inet_sk(sk)->bind_link);
  if (!list_empty(&tcp_sk(sk)->held_link)) list_del_init(&tcp_sk(sk)->held_link);
  // A socket with an owner is woken; an orphan instead gives up the reference its owner left
  // behind, which may free it. Running this twice on one orphan would drop one reference too many.
  if (!sock_flag(sk, SOCK_DEAD))
    sk->sk_state_change(sk);
  else
    sock_put(sk);
}

static void tcp_ack_locked(struct sock *sk, u32 truesize, u32 len) {
  // Memory is charged by truesize, sequence numbers by payload length, so the two amounts must not
  // be swapped. The callback then lets waiting writers look again.
  sk->sk_wmem_queued -= (int)truesize;
  tcp_sk(sk)->snd_una += len;
  sk->sk_write_space(sk);
}

// A reset to sk from its peer.
void tcp_reset_locked(struct sock *sk, int err) {
  // The error is stored before anyone is woken, so a woken reader or writer finds the cause and
  // not just a closed socket.
  sk->sk_err = err;
  if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
  tcp_done(sk);
}

// Moves queued data (and then a FIN) to the peer while its receive buffer has room.
void tcp_push_locked(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct sock *peer = tp->peer;
  if (!peer || sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) return;
  struct sk_buff *skb;
  while ((skb = skb_peek(&sk->sk_write_queue)) != nullptr) {
    // The test comes before each skb and ignores its size, so the buffer can overshoot by one skb.
    // What stays queued is pushed again when tcp_recvmsg_sock takes data out.
    if (atomic_read(&peer->sk_rmem_alloc) >= peer->sk_rcvbuf) return;  // window closed
    skb_unlink(skb, &sk->sk_write_queue);
    // Saved now because the skb may be gone by the time they are used: it is freed below, or a
    // reader may consume it once it is queued.
    u32 truesize = skb->truesize, len = skb->len;
    if (sock_flag(peer, SOCK_DEAD) && (peer->sk_shutdown & RCV_SHUTDOWN)) {
      // Data for an end that is closed: it answers with a reset, and the orphan is done.
      kfree_skb(skb);
      tcp_ack_locked(sk, truesize, len);
      // The reset unlinks the two ends and drops the references they held on each other. These
      // extra ones keep both usable until the last line of the branch.
      sock_hold(sk);
      sock_hold(peer);
      tcp_reset_locked(sk, ECONNRESET);
      if (peer->sk_state != TCP_CLOSE) tcp_done(peer);
      sock_put(peer);
      sock_put(sk);
      return;
    }
    // Stamped before queueing, since a reader finds its place by comparing this number with
    // copied_seq.
    TCP_SKB_SEQ(skb) = tcp_sk(peer)->rcv_nxt;
    skb_set_owner_r(skb, peer);
    skb_queue_tail(&peer->sk_receive_queue, skb);
    tcp_sk(peer)->rcv_nxt += len;
    peer->sk_data_ready(peer, (int)len);
    if (tcp_stall) {
      tp->unacked += truesize;
      tp->unacked_bytes += len;
    } else
      tcp_ack_locked(sk, truesize, len);
  }
  // Reached only with an empty write queue, so the FIN follows all data. It takes one sequence
  // number, added to write_seq here and to snd_una below, and fin_sent keeps it from going out
  // twice.
  if (tp->fin_queued && !tp->fin_sent) {
    tp->fin_sent = true;
    tp->write_seq += 1;
    sock_hold(sk);
    sock_hold(peer);
    tcp_fin(peer);
    // The FIN is acknowledged at once.
    tp->snd_una += 1;
    // With the FIN acknowledged, the closing states move on. If the other side had finished too,
    // TIME_WAIT is passed through at once: tcp_done sets CLOSE without a timer.
    switch (sk->sk_state) {
      case TCP_FIN_WAIT1:
        tcp_set_state(sk, TCP_FIN_WAIT2);
        if (sock_flag(sk, SOCK_DONE)) {
          tcp_set_state(sk, TCP_TIME_WAIT);
          tcp_done(sk);
        }
        break;
      case TCP_CLOSING:
      case TCP_LAST_ACK:
        tcp_done(sk);
        break;
    }
    sock_put(peer);
    sock_put(sk);
  }
}

// ---- ports ----
bool inet_addr_loopback(struct sock *sk, const struct sockaddr *uaddr, int len, __be32 *a4, u16 *port, bool allow_any) {
  if (inet_sk(sk)->v6) {
    if (len < (int)sizeof(struct sockaddr_in6) || uaddr->sa_family != AF_INET6) return false;
    auto *a = (const struct sockaddr_in6 *)uaddr;
    static const u8 any[16] = {}, lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool is_any = !memcmp(a->sin6_addr.s6_addr, any, 16);
    if (!(is_any && allow_any) && memcmp(a->sin6_addr.s6_addr, lo, 16)) return false;
    *a4 = is_any ? 0 : htonl(INADDR_LOOPBACK);
    *port = ntohs(a->sin6_port);
    return true;
  }
  if (len < (int)sizeof(struct sockaddr_in) || uaddr->sa_family != AF_INET) return false;
  auto *a = (const struct sockaddr_in *)uaddr;
  u32 h = ntohl(a->sin_addr.s_addr);
  if (!((h >> 24) == 127 || (allow_any && h == INADDR_ANY))) return false;
  *a4 = a->sin_addr.s_addr;
  *port = ntohs(a->sin_port);
  return true;
}

static bool port_conflict_locked(struct sock *sk, u16 port, __be32 addr) {
  struct inet_sock *o;
  list_for_each_entry(o, &tcp_bound, bind_link) {
    struct sock *osk = &o->sk;
    if (osk == sk || o->inet_num != port || o->v6 != inet_sk(sk)->v6 || sock_net(osk) != sock_net(sk)) continue;
    // A zero address is the wildcard and clashes with any address on the port; two different
    // specific addresses do not clash.
    if (o->inet_rcv_saddr && addr && o->inet_rcv_saddr != addr) continue;
    // Sharing needs the reuse flag on both sockets, and the one already bound must not be
    // listening.
    if (sk->sk_reuse && osk->sk_reuse && osk->sk_state != TCP_LISTEN) continue;
    return true;
  }
  return false;
}

int tcp_bind_locked(struct sock *sk, u16 port, __be32 addr) {
  if (!port) {
    // 32768 to 60999 is 28232 ports, so each is tried once before giving up, wherever the search
    // starts.
    for (int i = 0; i < 28232; i++) {
      u16 p = tcp_next_ephemeral++;
      // The counter has already moved past p: after handing out 60999 it is 61000 and wraps to
      // 32768.
      if (tcp_next_ephemeral > 60999) tcp_next_ephemeral = 32768;
      if (!port_conflict_locked(sk, p, addr)) {
        port = p;
        break;
      }
    }
    if (!port) return -EADDRNOTAVAIL;
  } else if (port_conflict_locked(sk, port, addr)) {
    return -EADDRINUSE;
  }
  inet_sk(sk)->inet_num = port;
  inet_sk(sk)->inet_sport = htons(port);
  inet_sk(sk)->inet_rcv_saddr = addr;
  // The caller holds tcp_lock from the conflict check up to this insertion, or two sockets could
  // take the same port.
  list_add_tail(&inet_sk(sk)->bind_link, &tcp_bound);
  return 0;
}

struct sock *tcp_find_listener_locked(struct net *net, bool v6, u16 port, __be32 addr) {
  struct inet_sock *o;
  list_for_each_entry(o, &tcp_bound, bind_link) {
    // The first match in binding order wins, even if a later listener names the exact address. No
    // reference is taken, so the result holds only under tcp_lock.
    if (o->sk.sk_state == TCP_LISTEN && o->inet_num == port && o->v6 == v6 && sock_net(&o->sk) == net &&
        (!o->inet_rcv_saddr || o->inet_rcv_saddr == addr))
      return &o->sk;
  }
  return nullptr;
}

// ---- handshake ----
void tcp_complete_locked(struct sock *child) {
  struct tcp_sock *ct = tcp_sk(child);
  struct sock *listener = ct->listener;
  struct sock *client = ct->peer;
  // child_link serves both queues, so the child must leave syn_queue before it can join
  // accept_queue.
  list_del_init(&ct->child_link);
  list_add_tail(&ct->child_link, &tcp_sk(listener)->accept_queue);
  tcp_set_state(child, TCP_ESTABLISHED);
  listener->sk_ack_backlog++;
  if (client) {
    tcp_set_state(client, TCP_ESTABLISHED);
    client->sk_state_change(client);
    client->sk_write_space(client);
  }
  // The acceptor is woken last, when the child is already queued and established.
  listener->sk_data_ready(listener, 0);
}

// The SYN reaches the listener: a SYN_RECV child, linked with the client.
void tcp_syn_locked(struct sock *client, struct sock *listener, int hold) {
  tcp_make_synack(listener, client);
  // The allocation must not sleep, because tcp_lock is held here.
  struct sock *child = sk_alloc(sock_net(listener), listener->sk_family, GFP_ATOMIC, &tcp_prot);
  if (!child) {
    tcp_reset_locked(client, ENOMEM);
    return;
  }
  sock_init_data(nullptr, child);
  tcp_init_sock_fields(child, inet_sk(listener)->v6);
  struct tcp_sock *ct = tcp_sk(child);
  inet_sk(child)->inet_num = inet_sk(listener)->inet_num;
  inet_sk(child)->inet_sport = inet_sk(listener)->inet_sport;
  // The child takes the address the client dialled, so a wildcard listener still gives it a
  // concrete local address. A client without one of its own appears as 127.0.0.1.
  inet_sk(child)->inet_rcv_saddr = inet_sk(client)->inet_daddr;
  inet_sk(child)->inet_daddr =
      inet_sk(client)->inet_rcv_saddr ? inet_sk(client)->inet_rcv_saddr : htonl(INADDR_LOOPBACK);
  inet_sk(child)->inet_dport = inet_sk(client)->inet_sport;
  child->sk_sndbuf = listener->sk_sndbuf;
  child->sk_rcvbuf = listener->sk_rcvbuf;
  tcp_set_state(child, TCP_SYN_RECV);
  // Added directly, since tcp_bind_locked would see the listener on this port and refuse.
  list_add_tail(&inet_sk(child)->bind_link, &tcp_bound);  // shares the listener's port
  ct->listener = listener;
  list_add_tail(&ct->child_link, &tcp_sk(listener)->syn_queue);
  // Each end holds a reference on the other until tcp_unlink_locked breaks the pair.
  sock_hold(client);
  ct->peer = client;
  sock_hold(child);
  tcp_sk(client)->peer = child;
  tcp_sk(client)->listener = nullptr;
  // A held child stays in SYN_RECV on the listener's syn_queue, and the client does not become
  // established, until tcp_complete_locked runs.
  if (hold == KHOST_TCP_HOLD_SYNACK) {
    ct->held = KHOST_TCP_HOLD_SYNACK;
    list_add_tail(&ct->held_link, &tcp_held);
    return;
  }
  tcp_complete_locked(child);
}

// ---- data ----
int tcp_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size) {
  struct sock *sk = sock->sk;
  lock_sock(sk);
  long timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
  int err = 0;
  size_t copied = 0;
  iov_cursor cur{msg->msg_iov, msg->msg_iovlen};
  // Loops because a wake-up does not prove that the handshake is over; the state is read again
  // each time.
  while ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
    if (!timeo) {
      err = -EAGAIN;
      goto out;
    }
    timeo = inet_wait_for_connect(sk, timeo);
    if (signal_pending(current)) {
      err = sock_intr_errno(timeo);
      goto out;
    }
  }
  while (copied < size) {
    if (sk->sk_err) {
      err = sock_error(sk);
      break;
    }
    if ((sk->sk_shutdown & SEND_SHUTDOWN) || !((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT))) {
      // ENOTCONN is for a closed socket whose sending side was not shut down. tcp_done sets the
      // full shutdown mask, so a connection that has ended gives EPIPE.
      err = sk->sk_state == TCP_CLOSE && !copied && !(sk->sk_shutdown & SEND_SHUTDOWN) ? -ENOTCONN : -EPIPE;
      break;
    }
    if (sk->sk_wmem_queued >= sk->sk_sndbuf) {
      // The wait can let the state change, so the loop starts again from the error and shutdown
      // tests.
      err = sk_stream_wait_memory(sk, &timeo);
      if (err) break;
      continue;
    }
    size_t chunk = size - copied;
    // A large write becomes several skbs: 150000 bytes go out as 65536, 65536 and 18928.
    if (chunk > 65536) chunk = 65536;
    struct sk_buff *skb = alloc_skb((unsigned)chunk, sk->sk_allocation);
    if (!skb) {
      err = -ENOBUFS;
      break;
    }
    // Copying from the caller can fault and sleep, so it is done before the spinlock is taken.
    err = cursor_from(cur, skb_put(skb, (unsigned)chunk), chunk);
    if (err) {
      kfree_skb(skb);
      break;
    }
    spin_lock_bh(&tcp_lock);
    // The charge must come before the push, which may deliver and acknowledge this skb at once and
    // subtract it again.
    sk->sk_wmem_queued += (int)skb->truesize;
    tcp_sk(sk)->write_seq += (u32)chunk;
    skb_queue_tail(&sk->sk_write_queue, skb);
    tcp_push_locked(sk);
    spin_unlock_bh(&tcp_lock);
    copied += chunk;
  }
out:
  release_sock(sk);
  // Bytes already queued win over an error: the caller gets the short count, and err only if
  // nothing was sent.
  return copied ? (int)copied : err;
}

static long tcp_wait_data(struct sock *sk, long timeo) {
  DEFINE_WAIT(wait);
  // The task joins the wait queue before the conditions are tested, so data arriving between the
  // test and the sleep still wakes it.
  prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
  release_sock(sk);
  if (skb_queue_empty(&sk->sk_receive_queue) && !sk->sk_err && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
      sk->sk_state != TCP_CLOSE)
    timeo = schedule_timeout(timeo);
  lock_sock(sk);
  clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
  finish_wait(sk_sleep(sk), &wait);
  return timeo;
}

int tcp_recvmsg_sock(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags) {
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  lock_sock(sk);
  int err = -ENOTCONN;
  int copied = 0;
  if (sk->sk_state == TCP_LISTEN) goto out;
  {
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    int target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)len);
    // Peeking advances this private position, so it can walk across several skbs while copied_seq
    // stays put.
    u32 peek_seq = tp->copied_seq;
    u32 *seq = (flags & MSG_PEEK) ? &peek_seq : &tp->copied_seq;
    err = 0;
    msg->msg_namelen = 0;
    while ((size_t)copied < len) {
      struct sk_buff *skb = nullptr;
      spin_lock_bh(&sk->sk_receive_queue.lock);
      struct sk_buff *it;
      skb_queue_walk(&sk->sk_receive_queue, it) {
        // Unsigned arithmetic tests both ends at once. For an skb at 100 with 50 bytes, position
        // 120 gives 20 and fits, 150 gives 50 and does not, and 99 wraps to a huge number.
        if (*seq - TCP_SKB_SEQ(it) < it->len) {
          skb = it;
          // The extra reference keeps the skb alive during the copy, which runs without the queue
          // lock.
          skb_get(skb);
          break;
        }
      }
      spin_unlock_bh(&sk->sk_receive_queue.lock);
      if (skb) {
        u32 off = *seq - TCP_SKB_SEQ(skb);
        int chunk = (int)(skb->len - off);
        if (chunk > (int)len - copied) chunk = (int)len - copied;
        if (skb_copy_datagram_iovec(skb, (int)off, msg->msg_iov, chunk)) {
          kfree_skb(skb);
          if (!copied) copied = -EFAULT;
          break;
        }
        *seq += chunk;
        copied += chunk;
        // A fully read skb is freed twice on purpose: once for the queue's reference, then below
        // for the one taken in the walk.
        if (!(flags & MSG_PEEK) && off + chunk == skb->len) {
          skb_unlink(skb, &sk->sk_receive_queue);
          kfree_skb(skb);
        }
        kfree_skb(skb);
        if (!(flags & MSG_PEEK)) {
          // The window opened: the peer may send what it holds.
          spin_lock_bh(&tcp_lock);
          if (tp->peer) tcp_push_locked(tp->peer);
          spin_unlock_bh(&tcp_lock);
        }
        continue;
      }
      if (copied >= target) break;
      // With data in hand, an error or end of stream only stops the loop. sk_err is left in place,
      // so the next call reports it; past this test copied is overwritten only while it is zero.
      if (copied && (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
                     signal_pending(current)))
        break;
      // Tested before sk_err, so after the peer's FIN a reader gets end of file and not an error.
      if (sock_flag(sk, SOCK_DONE)) break;
      if (sk->sk_err) {
        copied = sock_error(sk);
        break;
      }
      if (sk->sk_shutdown & RCV_SHUTDOWN) break;
      if (sk->sk_state == TCP_CLOSE) {
        copied = -ENOTCONN;
        break;
      }
      if (!timeo) {
        copied = -EAGAIN;
        break;
      }
      if (signal_pending(current)) {
        copied = sock_intr_errno(timeo);
        break;
      }
      timeo = tcp_wait_data(sk, timeo);
    }
    err = copied;
  }
out:
  release_sock(sk);
  return err;
}

void tcp_close_sk(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  // tcp_done drops the owner's reference once the socket is an orphan; this one keeps sk valid
  // until release_sock is through.
  sock_hold(sk);
  lock_sock(sk);
  sock_orphan(sk);
  spin_lock_bh(&tcp_lock);
  sk->sk_shutdown = SHUTDOWN_MASK;
  if (sk->sk_state == TCP_LISTEN) {
    // Children never accepted: their clients see a reset.
    for (struct list_head *q : {&tp->syn_queue, &tp->accept_queue}) {
      while (!list_empty(q)) {
        struct tcp_sock *ct = list_first_entry(q, struct tcp_sock, child_link);
        list_del_init(&ct->child_link);
        struct sock *child = &ct->inet.sk;
        ct->listener = nullptr;
        // No one owns an unaccepted child, so it is marked dead to make tcp_done drop its
        // reference and not wake anybody.
        sock_set_flag(child, SOCK_DEAD);
        if (ct->peer) tcp_reset_locked(ct->peer, ECONNRESET);
        tcp_done(child);
      }
    }
    sk->sk_ack_backlog = 0;
    struct tcp_sock *h, *tmp;
    // Clients whose SYN was held never got a child. Each gives back its reference to the listener
    // and sees a refused connection.
    list_for_each_entry_safe(h, tmp, &tcp_held, held_link) {
      if (h->listener == sk) {
        list_del_init(&h->held_link);
        h->listener = nullptr;
        h->held = 0;
        sock_put(sk);
        tcp_reset_locked(&h->inet.sk, ECONNREFUSED);
      }
    }
    tcp_done(sk);
  } else if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_SYN_SENT) {
    if (tp->listener) {
      sock_put(tp->listener);
      tp->listener = nullptr;
    }
    tcp_done(sk);
  } else if (tp->rcv_nxt - tp->copied_seq - (sock_flag(sk, SOCK_DONE) ? 1 : 0) > 0) {
    // Unread data is lost: a reset instead of a FIN.
    skb_queue_purge(&sk->sk_write_queue);
    // The purge frees the skbs without touching this count, so it is reset by hand.
    sk->sk_wmem_queued = 0;
    if (tp->peer) tcp_reset_locked(tp->peer, ECONNRESET);
    tcp_done(sk);
  } else {
    // This only asks for a FIN. If the peer's buffer is full, the orphan lives on until later
    // reads drain the write queue and tcp_push_locked sends it.
    tp->fin_queued = true;
    if (sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_SYN_RECV)
      tcp_set_state(sk, TCP_FIN_WAIT1);
    else if (sk->sk_state == TCP_CLOSE_WAIT)
      tcp_set_state(sk, TCP_LAST_ACK);
    if (!tp->peer && sk->sk_state != TCP_CLOSE)
      tcp_done(sk);
    else
      tcp_push_locked(sk);
  }
  spin_unlock_bh(&tcp_lock);
  release_sock(sk);
  sock_put(sk);
}

unsigned int tcp_poll(struct file *file, struct socket *sock, poll_table *wait) {
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  sock_poll_wait(file, sk_sleep(sk), wait);
  // Children still in the handshake sit on syn_queue and do not make the listener readable.
  if (sk->sk_state == TCP_LISTEN) return list_empty(&tp->accept_queue) ? 0 : (POLLIN | POLLRDNORM);
  unsigned int mask = 0;
  if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLIN | POLLRDNORM | POLLRDHUP;
  if (!((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
    int target = sock_rcvlowat(sk, 0, 0x7fffffff);
    if ((int)(tp->rcv_nxt - tp->copied_seq) >= target) mask |= POLLIN | POLLRDNORM;
    if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
      if (sk_stream_is_writeable(sk)) {
        mask |= POLLOUT | POLLWRNORM;
      } else {
        // The flags are set first and the space tested again after the barrier. Room freed between
        // the first test and the flags would otherwise wake nobody.
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        smp_mb();
        if (sk_stream_is_writeable(sk)) mask |= POLLOUT | POLLWRNORM;
      }
    } else {
      // After a send shutdown a write fails at once and does not block, so the socket counts as
      // writable.
      mask |= POLLOUT | POLLWRNORM;
    }
  }
  if (sk->sk_err) mask |= POLLERR;
  return mask;
}

int tcp_ioctl_sock(struct socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  int answ;
  switch (cmd) {
    case SIOCINQ:
      if (sk->sk_state == TCP_LISTEN) return -EINVAL;
      lock_sock(sk);
      if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        answ = 0;
      } else {
        answ = (int)(tp->rcv_nxt - tp->copied_seq);
        // Ten unread bytes followed by a FIN give a difference of 11, reported as 10.
        if (answ && sock_flag(sk, SOCK_DONE)) answ--;  // the FIN is no byte
      }
      release_sock(sk);
      break;
    case SIOCOUTQ:
      if (sk->sk_state == TCP_LISTEN) return -EINVAL;
      // Counts data still on the write queue as well as data delivered but not yet acknowledged.
      answ = (1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV) ? 0 : (int)(tp->write_seq - tp->snd_una);
      break;
    default:
      return -ENOIOCTLCMD;
  }
  return put_user(answ, (int __user *)arg);
}

// The page goes on the write queue as a fragment and stays referenced until it is read.
ssize_t tcp_sendpage_khost(struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  struct sock *sk = sock->sk;
  lock_sock(sk);
  long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
  int err = 0;
  while ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
    if (!timeo) {
      err = -EAGAIN;
      goto out;
    }
    timeo = inet_wait_for_connect(sk, timeo);
    if (signal_pending(current)) {
      err = sock_intr_errno(timeo);
      goto out;
    }
  }
  for (;;) {
    if (sk->sk_err) {
      err = sock_error(sk);
      goto out;
    }
    if ((sk->sk_shutdown & SEND_SHUTDOWN) || !((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT))) {
      err = -EPIPE;
      goto out;
    }
    // Any free space is enough: the page then goes out whole as one skb, so success returns the
    // full size and never a part of it.
    if (sk->sk_wmem_queued < sk->sk_sndbuf) break;
    err = sk_stream_wait_memory(sk, &timeo);
    if (err) goto out;
  }
  {
    struct sk_buff *skb = alloc_skb(0, sk->sk_allocation);
    if (!skb) {
      err = -ENOBUFS;
      goto out;
    }
    // This reference belongs to the fragment and is dropped when the skb is freed, so the caller
    // may release its own after the call.
    get_page(page);
    skb_fill_page_desc(skb, 0, page, offset, (int)size);
    // The skb has no linear part, so both lengths are the fragment's size. truesize must grow with
    // them, or the page would escape the buffer limits on both ends.
    skb->len = skb->data_len = (unsigned)size;
    skb->truesize += (unsigned)size;
    spin_lock_bh(&tcp_lock);
    sk->sk_wmem_queued += (int)skb->truesize;
    tcp_sk(sk)->write_seq += (u32)size;
    skb_queue_tail(&sk->sk_write_queue, skb);
    tcp_push_locked(sk);
    spin_unlock_bh(&tcp_lock);
    err = (int)size;
  }
out:
  release_sock(sk);
  return err;
}

struct proto tcp_prot = [] {
  struct proto p = {};
  strcpy(p.name, "TCP");
  // sk_alloc must reserve a whole tcp_sock, because tcp_sk treats the same memory as the larger
  // type.
  p.obj_size = sizeof(struct tcp_sock);
  p.setsockopt = tcp_setsockopt;
  p.getsockopt = tcp_getsockopt;
  return p;
}();

int tcp_create_sock(struct net *net, struct socket *sock, int protocol, bool v6) {
  // Protocol 0 asks for the default of a stream socket and is accepted as TCP.
  if (protocol && protocol != IPPROTO_TCP) return -EPROTONOSUPPORT;
  sock->ops = v6 ? &inet6_stream_ops : &inet_stream_ops;
  struct sock *sk = sk_alloc(net, v6 ? PF_INET6 : PF_INET, GFP_KERNEL, &tcp_prot);
  if (!sk) return -ENOBUFS;
  sock_init_data(sock, sk);
  tcp_init_sock_fields(sk, v6);
  return 0;
}

// Includes orphans and unaccepted children, since the count drops only in the destructor.
long tcp_live_socks(void) { return atomic_read(&tcp_nr_socks); }

/* zent: max_native_mss caps the MSS option of SYN-ACKs; TCP's minimum MSS to 65535 */
int tcp_debug = 1460;
EXPORT_SYMBOL(tcp_debug);
static int tcp_mss_min = TCP_MIN_MSS, tcp_mss_max = 65535;
static struct ctl_table tcp_mss_table[] = {
    {"max_native_mss", &tcp_debug, sizeof(int), 0644, nullptr, proc_dointvec_minmax, &tcp_mss_min, &tcp_mss_max}, {}};
static struct ctl_table tcp_dir_table[] = {{"tcp", nullptr, 0, 0555, tcp_mss_table, nullptr, nullptr, nullptr}, {}};
static struct ctl_table tcp_sysctl_root[] = {{"tolva", nullptr, 0, 0555, tcp_dir_table, nullptr, nullptr, nullptr}, {}};
static struct ctl_table_header *tcp_sysctl_header;
/* zent end */

// Memory limits in pages (low, pressure, high) and the hash-table sizes this model reports:
// its connections live on lists, so the sizes are fixed.
long sysctl_tcp_mem[3];
static constexpr unsigned int kTcpEstablishedHash = 512, kTcpBindHash = 512;

void tcp_init(void) {
  unsigned long limit = 16384;  // pages
  // With 16384 pages this gives 12288 for low, 16384 for pressure and 24576 for high.
  sysctl_tcp_mem[0] = (long)(limit / 4 * 3);
  sysctl_tcp_mem[1] = (long)limit;
  sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
  tcp_sysctl_header = register_sysctl_table(tcp_sysctl_root); /* zent: kept, never unregistered */
  printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", kTcpEstablishedHash, kTcpBindHash);
}
