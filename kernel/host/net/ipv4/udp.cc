// The loopback UDP model: ports per namespace, datagrams charged to the sender until they
// reach the receiver's queue, which charges its receive memory.
#include <cstring>
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "linux/sockios.h"
#include "linux/uaccess.h"
#include "linux/capability.h"
#include "net/net_internal.h"

using namespace khost_net;

// Carries datagrams between sockets of one namespace and family by queueing them directly on the
// receiver. A socket gets its port from bind, or from its first connect or send, and from then on
// sits on udp_bound, where the lookup finds it. A send charges a buffer to the sender, stamps the
// source address into it and queues it; a receive reads both back. udp_lock covers the list, the
// port choice and the lookup, while copying and queueing run outside it.
static DEFINE_SPINLOCK(udp_lock);
static LIST_HEAD(udp_bound);
static u16 udp_next_ephemeral = 32768;
static atomic_t udp_nr_socks;

// The source address and port, both in network byte order, kept in the buffer's control block from
// udp_sendmsg until udp_recvmsg reports them.
struct udp_skb_cb {
  __be32 saddr;
  __be16 sport;
};
#define UDP_SKB_CB(skb) ((struct udp_skb_cb *)&(skb)->cb[0])

// Counts from creation to destruction, so a released socket still counts while someone holds a
// reference to it.
long udp_live_socks(void) { return atomic_read(&udp_nr_socks); }

static void udp_destruct(struct sock *sk) {
  skb_queue_purge(&sk->sk_receive_queue);
  atomic_dec(&udp_nr_socks);
}

static bool udp_conflict_locked(struct sock *sk, u16 port, __be32 addr) {
  struct inet_sock *o;
  list_for_each_entry(o, &udp_bound, bind_link) {
    if (&o->sk == sk || o->inet_num != port || o->v6 != inet_sk(sk)->v6 || sock_net(&o->sk) != sock_net(sk)) continue;
    if (o->inet_rcv_saddr && addr && o->inet_rcv_saddr != addr) continue;
    if (sk->sk_reuse && o->sk.sk_reuse) continue;
    return true;
  }
  return false;
}

// Caller holds udp_lock and has checked that inet_num is zero, because adding an already linked
// socket would corrupt udp_bound. Nothing is changed on the socket when an error is returned.
static int udp_bind_locked(struct sock *sk, u16 port, __be32 addr) {
  if (!port) {
    // The range 32768 to 60999 has 28232 ports, so one full pass tries each once. After 60999 is
    // tried the counter steps to 61000 and wraps to 32768.
    for (int i = 0; i < 28232 && !port; i++) {
      u16 p = udp_next_ephemeral++;
      if (udp_next_ephemeral > 60999) udp_next_ephemeral = 32768;
      if (!udp_conflict_locked(sk, p, addr)) port = p;
    }
    if (!port) return -EADDRNOTAVAIL;
  } else if (udp_conflict_locked(sk, port, addr)) {
    return -EADDRINUSE;
  }
  struct inet_sock *inet = inet_sk(sk);
  inet->inet_num = port;
  inet->inet_sport = htons(port);
  inet->inet_rcv_saddr = addr;
  list_add_tail(&inet->bind_link, &udp_bound);
  return 0;
}

static int udp_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len) {
  struct sock *sk = sock->sk;
  __be32 addr;
  u16 port;
  // The length check comes first because sa_family takes two bytes.
  if (addr_len < 2 || uaddr->sa_family != (inet_sk(sk)->v6 ? AF_INET6 : AF_INET)) return -EAFNOSUPPORT;
  if (!inet_addr_loopback(sk, uaddr, addr_len, &addr, &port, true)) return -EADDRNOTAVAIL;
  if (port && port < 1024 && !capable(CAP_NET_BIND_SERVICE)) return -EACCES;
  spin_lock_bh(&udp_lock);
  // A socket keeps its first port: a second bind fails, also when connect or send chose the port.
  int err = inet_sk(sk)->inet_num ? -EINVAL : udp_bind_locked(sk, port, addr);
  spin_unlock_bh(&udp_lock);
  return err;
}

// No handshake takes place. TCP_ESTABLISHED only marks that a default peer is stored, which
// udp_sendmsg checks when no address is given. AF_UNSPEC forgets the peer but leaves the port and
// the place on udp_bound.
static int udp_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int) {
  struct sock *sk = sock->sk;
  struct inet_sock *inet = inet_sk(sk);
  if (addr_len >= 2 && uaddr->sa_family == AF_UNSPEC) {
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk->sk_state = TCP_CLOSE;
    sock->state = SS_UNCONNECTED;
    return 0;
  }
  __be32 daddr;
  u16 dport;
  if (addr_len < 2 || uaddr->sa_family != (inet->v6 ? AF_INET6 : AF_INET)) return -EAFNOSUPPORT;
  if (!inet_addr_loopback(sk, uaddr, addr_len, &daddr, &dport, false)) return -ENETUNREACH;
  spin_lock_bh(&udp_lock);
  int err = inet->inet_num ? 0 : udp_bind_locked(sk, 0, 0);
  if (!err) {
    inet->inet_daddr = daddr;
    inet->inet_dport = htons(dport);
    sk->sk_state = TCP_ESTABLISHED;
    sock->state = SS_CONNECTED;
  }
  spin_unlock_bh(&udp_lock);
  return err;
}

// Caller holds udp_lock. The earliest bound match wins. A receiver with a peer port set takes
// datagrams only from that source port, so the sender must have its own port before this runs.
static struct sock *udp_lookup_locked(struct sock *from, __be32 daddr, u16 dport) {
  struct inet_sock *o;
  list_for_each_entry(o, &udp_bound, bind_link) {
    if (o->inet_num != dport || o->v6 != inet_sk(from)->v6 || sock_net(&o->sk) != sock_net(from)) continue;
    if (o->inet_rcv_saddr && o->inet_rcv_saddr != daddr) continue;
    if (o->inet_dport && o->inet_dport != inet_sk(from)->inet_sport) continue;
    return &o->sk;
  }
  return nullptr;
}

static int udp_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  struct inet_sock *inet = inet_sk(sk);
  __be32 daddr;
  u16 dport;
  if (len > 65507) return -EMSGSIZE;
  if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  if (msg->msg_name) {
    if (!inet_addr_loopback(sk, (struct sockaddr *)msg->msg_name, msg->msg_namelen, &daddr, &dport, false))
      return ((struct sockaddr *)msg->msg_name)->sa_family == (inet->v6 ? AF_INET6 : AF_INET) ? -ENETUNREACH
                                                                                              : -EAFNOSUPPORT;
    if (!dport) return -EINVAL;
  } else {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet->inet_daddr;
    dport = ntohs(inet->inet_dport);
  }
  if (sk->sk_shutdown & SEND_SHUTDOWN) return -EPIPE;
  spin_lock_bh(&udp_lock);
  // An unbound sender gets a port here, so that the source port stamped below is one the receiver
  // can answer to.
  int err = inet->inet_num ? 0 : udp_bind_locked(sk, 0, 0);
  spin_unlock_bh(&udp_lock);
  if (err) return err;
  struct sk_buff *skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  iov_cursor cur{msg->msg_iov, msg->msg_iovlen};
  err = cursor_from(cur, skb_put(skb, (unsigned)len), len);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  // A sender bound to no particular address appears as 127.0.0.1.
  UDP_SKB_CB(skb)->saddr = inet->inet_rcv_saddr ? inet->inet_rcv_saddr : htonl(INADDR_LOOPBACK);
  UDP_SKB_CB(skb)->sport = inet->inet_sport;
  spin_lock_bh(&udp_lock);
  struct sock *to = udp_lookup_locked(sk, daddr, dport);
  // The reference keeps the receiver alive once the lock is dropped, since udp_release may unlink
  // it before the datagram is queued.
  if (to) sock_hold(to);
  spin_unlock_bh(&udp_lock);
  // A missing receiver does not fail the send: the full length is returned, and only a connected
  // sender finds the error in sk_err.
  if (!to) {
    kfree_skb(skb);
    // The port-unreachable answer reaches a connected socket as an error.
    if (sk->sk_state == TCP_ESTABLISHED) {
      sk->sk_err = ECONNREFUSED;
      sk->sk_error_report(sk);
    }
    return (int)len;
  }
  if (sock_queue_rcv_skb(to, skb) < 0) kfree_skb(skb);  // a full receiver drops it
  sock_put(to);
  return (int)len;
}

static int udp_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags) {
  struct sock *sk = sock->sk;
  int err;
  struct sk_buff *skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  size_t copied = skb->len;
  // With a 100-byte datagram and room for 60, 60 bytes are copied and MSG_TRUNC is set in
  // msg_flags. The result is 60, or 100 if the caller passed MSG_TRUNC in flags.
  if (copied > len) {
    copied = len;
    msg->msg_flags |= MSG_TRUNC;
  }
  err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
  if (!err && msg->msg_name) {
    if (inet_sk(sk)->v6) {
      auto *a = (struct sockaddr_in6 *)msg->msg_name;
      memset(a, 0, sizeof(*a));
      a->sin6_family = AF_INET6;
      a->sin6_port = UDP_SKB_CB(skb)->sport;
      // The last byte set to 1 gives ::1, reported for each IPv6 sender; the stamped saddr is used
      // for IPv4 only.
      a->sin6_addr.s6_addr[15] = 1;
      msg->msg_namelen = sizeof(*a);
    } else {
      auto *a = (struct sockaddr_in *)msg->msg_name;
      memset(a, 0, sizeof(*a));
      a->sin_family = AF_INET;
      a->sin_port = UDP_SKB_CB(skb)->sport;
      a->sin_addr.s_addr = UDP_SKB_CB(skb)->saddr;
      msg->msg_namelen = sizeof(*a);
    }
  }
  if (!err) err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
  skb_free_datagram(sk, skb);
  return err;
}

static int udp_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  sock->sk = nullptr;
  spin_lock_bh(&udp_lock);
  // Unlinking comes first so that no new lookup finds the socket; a sender already holding a
  // reference can still finish. A socket that never got a port has an empty bind_link and is
  // skipped.
  if (!list_empty(&inet_sk(sk)->bind_link)) list_del_init(&inet_sk(sk)->bind_link);
  spin_unlock_bh(&udp_lock);
  sk->sk_shutdown = SHUTDOWN_MASK;
  sock_orphan(sk);
  sock_put(sk);
  return 0;
}

static int udp_shutdown(struct socket *sock, int how) {
  struct sock *sk = sock->sk;
  // Turns the argument 0, 1 or 2 into the mask 1 (receive), 2 (send) or 3 (both). An argument of 3
  // becomes 4 and -1 becomes 0, and both are rejected.
  how++;
  if ((how & ~SHUTDOWN_MASK) || !how) return -EINVAL;
  sk->sk_shutdown |= how;
  sk->sk_state_change(sk);
  // The shutdown bits stay set even when an unconnected socket gets -ENOTCONN.
  return sk->sk_state == TCP_CLOSE ? -ENOTCONN : 0;
}

static int udp_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  int amount = 0;
  switch (cmd) {
    case SIOCOUTQ:
      amount = sk_wmem_alloc_get(sk);
      break;
    case SIOCINQ: {
      // The queue lock keeps a concurrent receive from taking and freeing the datagram between the
      // peek and the read of its length. An empty queue gives 0.
      spin_lock_bh(&sk->sk_receive_queue.lock);
      struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
      if (skb) amount = (int)skb->len;  // the first datagram
      spin_unlock_bh(&sk->sk_receive_queue.lock);
      break;
    }
    default:
      return -ENOIOCTLCMD;
  }
  return put_user(amount, (int __user *)arg);
}

struct proto udp_prot = [] {
  struct proto p = {};
  strcpy(p.name, "UDP");
  // Makes sk_alloc reserve a whole inet_sock, which inet_sk relies on.
  p.obj_size = sizeof(struct inet_sock);
  return p;
}();

// The entries are positional, so their order must follow the members of struct proto_ops. The two
// tables differ only in family.
#define INET_DGRAM_OPS(name, fam)                        \
  const struct proto_ops name = {fam,                    \
                                 nullptr,                \
                                 udp_release,            \
                                 udp_bind,               \
                                 udp_connect,            \
                                 sock_no_socketpair,     \
                                 sock_no_accept,         \
                                 inet_getname,           \
                                 datagram_poll,          \
                                 udp_ioctl,              \
                                 nullptr,                \
                                 sock_no_listen,         \
                                 udp_shutdown,           \
                                 sock_common_setsockopt, \
                                 sock_common_getsockopt, \
                                 udp_sendmsg,            \
                                 udp_recvmsg,            \
                                 sock_no_mmap,           \
                                 sock_no_sendpage}
INET_DGRAM_OPS(inet_dgram_ops, PF_INET);
INET_DGRAM_OPS(inet6_dgram_ops, PF_INET6);

int udp_create_sock(struct net *net, struct socket *sock, int protocol, bool v6) {
  if (protocol && protocol != IPPROTO_UDP) return -EPROTONOSUPPORT;
  sock->ops = v6 ? &inet6_dgram_ops : &inet_dgram_ops;
  struct sock *sk = sk_alloc(net, v6 ? PF_INET6 : PF_INET, GFP_KERNEL, &udp_prot);
  if (!sk) return -ENOBUFS;
  sock_init_data(sock, sk);
  inet_sk(sk)->v6 = v6;
  // An empty link lets udp_release tell whether the socket was ever bound.
  INIT_LIST_HEAD(&inet_sk(sk)->bind_link);
  sk->sk_protocol = IPPROTO_UDP;
  sk->sk_destruct = udp_destruct;
  // Paired with the decrement in udp_destruct, which is installed just above.
  atomic_inc(&udp_nr_socks);
  return 0;
}
