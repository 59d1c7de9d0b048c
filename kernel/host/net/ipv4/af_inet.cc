// The inet families: the stream sockets' socket calls (bind, connect, listen, accept, names,
// release, shutdown) on the TCP model, socket creation by type, and protocol registration.
#include "net/tcp.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/capability.h"
#include "tcp_internal.h"

// ---- the socket calls of the stream sockets ----
static int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len) {
  struct sock *sk = sock->sk;
  __be32 addr;
  u16 port;
  if (addr_len < 2 || (uaddr->sa_family != (inet_sk(sk)->v6 ? AF_INET6 : AF_INET))) return -EAFNOSUPPORT;
  if (!inet_addr_loopback(sk, uaddr, addr_len, &addr, &port, true)) return -EADDRNOTAVAIL;
  // Port 80 needs the capability; port 0 and ports from 1024 up do not.
  if (port && port < 1024 && !capable(CAP_NET_BIND_SERVICE)) return -EACCES;
  lock_sock(sk);
  spin_lock_bh(&tcp_lock);
  int err = -EINVAL;
  // A non-zero inet_num means the socket already has a port, so a second bind gets -EINVAL. Test
  // and binding share both locks, so two racing binds cannot both succeed.
  if (sk->sk_state == TCP_CLOSE && !inet_sk(sk)->inet_num) err = tcp_bind_locked(sk, port, addr);
  spin_unlock_bh(&tcp_lock);
  release_sock(sk);
  return err;
}

// Called and left with the socket lock held, which is dropped around the sleep so that others can
// advance the handshake. Returns the time left; the caller looks at the state and pending signals
// to learn why the wait ended.
long inet_wait_for_connect(struct sock *sk, long timeo) {
  DEFINE_WAIT(wait);
  prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  while ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
    release_sock(sk);
    // The state is read again after the unlock, since the handshake may have finished by then. The
    // task is already on the wait queue, so a wake-up from here on is not lost.
    if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) timeo = schedule_timeout(timeo);
    lock_sock(sk);
    if (signal_pending(current) || !timeo) break;
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  }
  finish_wait(sk_sleep(sk), &wait);
  return timeo;
}

// sock->state records how far the caller has got, sk_state how far TCP has. While a handshake is
// held, a first non-blocking call gives -EINPROGRESS and a repeat gives -EALREADY. Once it
// completes, the next call returns 0 and later ones -EISCONN.
static int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags) {
  struct sock *sk = sock->sk;
  __be32 daddr;
  u16 dport;
  if (addr_len < 2) return -EINVAL;
  if (uaddr->sa_family == AF_UNSPEC) return -EOPNOTSUPP;
  lock_sock(sk);
  int err = 0;
  long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
  switch (sock->state) {
    case SS_CONNECTED:
      err = -EISCONN;
      goto out;
    case SS_CONNECTING:
      err = -EALREADY;
      if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
        if (!timeo) goto out;
        break;
      }
      // The handshake ended since the earlier call, so there is nothing to wait for and only the
      // result is to be collected.
      goto check;
    default:
      if (sk->sk_state != TCP_CLOSE) {
        err = -EISCONN;
        goto out;
      }
      if (uaddr->sa_family != (inet_sk(sk)->v6 ? AF_INET6 : AF_INET)) {
        err = -EAFNOSUPPORT;
        goto out;
      }
      if (!inet_addr_loopback(sk, uaddr, addr_len, &daddr, &dport, false)) {
        err = -ENETUNREACH;
        goto out;
      }
      spin_lock_bh(&tcp_lock);
      // A client that never called bind gets its port here, with 0 as the request.
      if (!inet_sk(sk)->inet_num && (err = tcp_bind_locked(sk, 0, 0)) != 0) {
        spin_unlock_bh(&tcp_lock);
        goto out;
      }
      inet_sk(sk)->inet_daddr = daddr;
      inet_sk(sk)->inet_dport = htons(dport);
      {
        // The lookup and the SYN stay under one hold of tcp_lock, so the listener found is still
        // the one used.
        struct sock *listener = tcp_find_listener_locked(sock_net(sk), inet_sk(sk)->v6, dport, daddr);
        if (!listener) {
          // The SYN is answered with a reset.
          spin_unlock_bh(&tcp_lock);
          err = -ECONNREFUSED;
          goto out;
        }
        tcp_set_state(sk, TCP_SYN_SENT);
        tcp_connect_syn(sk, daddr);
        sock->state = SS_CONNECTING;
        if (tcp_hold_mode == KHOST_TCP_HOLD_SYN) {
          // A held SYN outlasts tcp_lock, so it needs its own reference to keep the listener
          // alive.
          sock_hold(listener);
          tcp_sk(sk)->listener = listener;
          tcp_sk(sk)->held = KHOST_TCP_HOLD_SYN;
          list_add_tail(&tcp_sk(sk)->held_link, &tcp_held);
        } else {
          // If the handshake completes in this call, the wait below is skipped and even a
          // non-blocking connect returns 0.
          tcp_syn_locked(sk, listener, tcp_hold_mode);
        }
      }
      spin_unlock_bh(&tcp_lock);
      err = -EINPROGRESS;
      break;
  }
  if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
    if (!timeo) goto out;  // -EINPROGRESS or -EALREADY
    timeo = inet_wait_for_connect(sk, timeo);
    if (signal_pending(current)) {
      err = sock_intr_errno(timeo);
      goto out;
    }
    // The time ran out without a signal. err keeps its earlier value and sock->state stays
    // SS_CONNECTING, so a later connect can resume the wait.
    if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) goto out;
  }
check:
  if (sk->sk_state == TCP_CLOSE) {
    // A failed attempt reports the socket's pending error, or a refusal if there is none, and goes
    // back to SS_UNCONNECTED so that connect can be tried again.
    err = sock_error(sk);
    if (!err) err = -ECONNREFUSED;
    sock->state = SS_UNCONNECTED;
    goto out;
  }
  sock->state = SS_CONNECTED;
  err = 0;
out:
  release_sock(sk);
  return err;
}

static int inet_listen(struct socket *sock, int backlog) {
  struct sock *sk = sock->sk;
  lock_sock(sk);
  int err = -EINVAL;
  if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM) goto out;
  // A socket already listening is let through, so that a repeated listen can change the backlog.
  if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) goto out;
  spin_lock_bh(&tcp_lock);
  err = 0;
  if (!inet_sk(sk)->inet_num) err = tcp_bind_locked(sk, 0, 0);
  if (!err && sk->sk_state != TCP_LISTEN) {
    struct sock *other =
        tcp_find_listener_locked(sock_net(sk), inet_sk(sk)->v6, inet_sk(sk)->inet_num, inet_sk(sk)->inet_rcv_saddr);
    // Being bound is not enough to listen: another listener matching this port and address refuses
    // the call, and the state stays TCP_CLOSE.
    if (other && other != sk) err = -EADDRINUSE;
  }
  if (!err) {
    sk->sk_max_ack_backlog = backlog; /* zent: the backlog kept whole */
    tcp_set_state(sk, TCP_LISTEN);
  }
  spin_unlock_bh(&tcp_lock);
out:
  release_sock(sk);
  return err;
}

static int inet_accept(struct socket *sock, struct socket *newsock, int flags) {
  struct sock *sk = sock->sk;
  lock_sock(sk);
  int err = -EINVAL;
  struct sock *child = nullptr;
  long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
  for (;;) {
    // Tested on each pass, because the socket lock is dropped during the sleep and the listener
    // may have stopped listening meanwhile.
    if (sk->sk_state != TCP_LISTEN) {
      err = -EINVAL;
      break;
    }
    spin_lock_bh(&tcp_lock);
    struct tcp_sock *lt = tcp_sk(sk);
    if (!list_empty(&lt->accept_queue)) {
      struct tcp_sock *ct = list_first_entry(&lt->accept_queue, struct tcp_sock, child_link);
      // Once unlinked and cut from its listener, the child belongs to this call alone, and its
      // place in the backlog is free.
      list_del_init(&ct->child_link);
      ct->listener = nullptr;
      sk->sk_ack_backlog--;
      child = &ct->inet.sk;
    }
    spin_unlock_bh(&tcp_lock);
    if (child) break;
    err = -EAGAIN;
    if (!timeo) break;
    DEFINE_WAIT(wait);
    // An exclusive wait lets one new connection wake one sleeping accept instead of all of them.
    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    release_sock(sk);
    // Looks at the queue again after joining the wait queue. A child that arrived since the first
    // look would otherwise be slept through.
    if (list_empty(&lt->accept_queue)) timeo = schedule_timeout(timeo);
    lock_sock(sk);
    finish_wait(sk_sleep(sk), &wait);
    if (signal_pending(current)) {
      err = sock_intr_errno(timeo);
      break;
    }
  }
  release_sock(sk);
  if (!child) return err;
  // The listener's lock is already released, so the two socket locks are not nested.
  lock_sock(child);
  sock_graft(child, newsock);
  newsock->state = SS_CONNECTED;
  release_sock(child);
  return 0;
}

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer) {
  struct sock *sk = sock->sk;
  struct inet_sock *inet = inet_sk(sk);
  __be32 addr;
  __be16 port;
  if (peer) {
    // With peer equal to 1, a closed or still connecting socket has no peer. Other non-zero values
    // skip the state test and need only a stored port.
    if (!inet->inet_dport || (peer == 1 && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_SYN_SENT)))) return -ENOTCONN;
    addr = inet->inet_daddr;
    port = inet->inet_dport;
  } else {
    addr = inet->inet_rcv_saddr;
    // A socket bound to no particular address but given a peer reports 127.0.0.1.
    if (!addr && inet->inet_dport) addr = htonl(INADDR_LOOPBACK);
    port = inet->inet_sport;
  }
  if (inet->v6) {
    auto *a = (struct sockaddr_in6 *)uaddr;
    memset(a, 0, sizeof(*a));
    a->sin6_family = AF_INET6;
    a->sin6_port = port;
    // IPv6 sockets also keep a 32-bit address: non-zero is shown as ::1, and zero stays ::.
    if (addr) a->sin6_addr.s6_addr[15] = 1;
    *uaddr_len = sizeof(*a);
  } else {
    auto *a = (struct sockaddr_in *)uaddr;
    memset(a, 0, sizeof(*a));
    a->sin_family = AF_INET;
    a->sin_port = port;
    a->sin_addr.s_addr = addr;
    *uaddr_len = sizeof(*a);
  }
  return 0;
}

static int inet_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  // Detached first, so a repeated release finds no sock and returns 0.
  sock->sk = nullptr;
  tcp_close_sk(sk);
  return 0;
}

static int inet_shutdown(struct socket *sock, int how) {
  struct sock *sk = sock->sk;
  // Turns the call's 0, 1, 2 into the mask bits 1, 2, 3: receive, send, both. An argument of 3
  // becomes 4 and fails the mask; -1 becomes 0 and is refused too.
  how++;
  if ((how & ~SHUTDOWN_MASK) || !how) return -EINVAL;
  lock_sock(sk);
  if (sock->state == SS_CONNECTING) {
    if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE))
      sock->state = SS_DISCONNECTING;
    else
      sock->state = SS_CONNECTED;
  }
  int err = 0;
  spin_lock_bh(&tcp_lock);
  switch (sk->sk_state) {
    case TCP_CLOSE:
      err = -ENOTCONN;
      sk->sk_shutdown |= how;
      break;
    case TCP_LISTEN:
      // Shutting only the sending side of a listener changes nothing, yet succeeds.
      if (how & RCV_SHUTDOWN) sk->sk_shutdown |= how;
      break;
    case TCP_SYN_SENT:
      // A connection not yet made is dropped.
      if (!list_empty(&tcp_sk(sk)->held_link)) list_del_init(&tcp_sk(sk)->held_link);
      if (tcp_sk(sk)->listener) {
        // Gives back the reference taken when the SYN was held.
        sock_put(tcp_sk(sk)->listener);
        tcp_sk(sk)->listener = nullptr;
      }
      if (tcp_sk(sk)->peer) tcp_reset_locked(tcp_sk(sk)->peer, ECONNRESET);
      tcp_set_state(sk, TCP_CLOSE);
      tcp_unlink_locked(sk);
      sock->state = SS_UNCONNECTED;
      break;
    default: {
      sk->sk_shutdown |= how;
      struct tcp_sock *tp = tcp_sk(sk);
      // fin_queued lets the FIN go out once; a second shutdown of the sending side leaves the
      // state alone.
      if ((how & SEND_SHUTDOWN) && !tp->fin_queued &&
          ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_SYN_RECV))) {
        tp->fin_queued = true;
        // In TCP_CLOSE_WAIT the peer's FIN has already come, so only the last ACK is outstanding.
        // Otherwise this side is the first to close.
        tcp_set_state(sk, sk->sk_state == TCP_CLOSE_WAIT ? TCP_LAST_ACK : TCP_FIN_WAIT1);
        // Keeps the socket alive across the push, in case that drops a reference.
        sock_hold(sk);
        tcp_push_locked(sk);
        sock_put(sk);
      }
      break;
    }
  }
  spin_unlock_bh(&tcp_lock);
  // Runs after tcp_lock is dropped and wakes sleepers, so that they see the new state.
  sk->sk_state_change(sk);
  release_sock(sk);
  return err;
}

// The initialisers are positional, so their order must match struct proto_ops. Both families share
// these functions, which tell them apart by the socket's v6 flag.
#define INET_STREAM_OPS(name, fam)                       \
  const struct proto_ops name = {fam,                    \
                                 nullptr,                \
                                 inet_release,           \
                                 inet_bind,              \
                                 inet_stream_connect,    \
                                 sock_no_socketpair,     \
                                 inet_accept,            \
                                 inet_getname,           \
                                 tcp_poll,               \
                                 tcp_ioctl_sock,         \
                                 nullptr,                \
                                 inet_listen,            \
                                 inet_shutdown,          \
                                 sock_common_setsockopt, \
                                 sock_common_getsockopt, \
                                 tcp_sendmsg,            \
                                 tcp_recvmsg_sock,       \
                                 sock_no_mmap,           \
                                 tcp_sendpage_khost}
INET_STREAM_OPS(inet_stream_ops, PF_INET);
INET_STREAM_OPS(inet6_stream_ops, PF_INET6);

// ---- socket creation ----
static int inet_create_any(struct net *net, struct socket *sock, int protocol, bool v6) {
  sock->state = SS_UNCONNECTED;
  switch (sock->type) {
    case SOCK_STREAM:
      return tcp_create_sock(net, sock, protocol, v6);
    case SOCK_DGRAM:
      return udp_create_sock(net, sock, protocol, v6);
    // Types other than stream and datagram, such as SOCK_RAW, are refused.
    default:
      return -ESOCKTNOSUPPORT;
  }
}
static int inet_create(struct net *net, struct socket *sock, int protocol, int) {
  return inet_create_any(net, sock, protocol, false);
}
static int inet6_create(struct net *net, struct socket *sock, int protocol, int) {
  return inet_create_any(net, sock, protocol, true);
}
static const struct net_proto_family inet_family_ops = {PF_INET, inet_create, nullptr};
static const struct net_proto_family inet6_family_ops = {PF_INET6, inet6_create, nullptr};

static int __init inet_init(void) {
  // The protocols and the TCP state are set up before the families are registered, because
  // registration is what lets socket calls reach inet_create and inet6_create.
  int rc = proto_register(&tcp_prot, 1);
  if (rc) return rc;
  rc = proto_register(&udp_prot, 1);
  if (rc) return rc;
  tcp_init();
  sock_register(&inet_family_ops);
  sock_register(&inet6_family_ops);
  khost_register_leak_probe("tcp_socks", tcp_live_socks);
  khost_register_leak_probe("udp_socks", udp_live_socks);
  return 0;
}
fs_initcall(inet_init);
