// Socket filters: the kqfilter of each protocol family, the records they install and their
// events, and the socket kqfilter table registered at start-up. Filters read socket fields
// without the socket lock, as the socket layer's poll does.
#include "kqueue_internal.h"
#include "linux/net.h"
#include "linux/skbuff.h"
#include "linux/socket.h"
#include "net/af_unix.h"
#include "net/plain_dgram.h"
#include "net/sock.h"
#include "net/tcp.h"

static inline struct sock *kn_sk(struct knote *kn) { return (struct sock *)kn->kn_hook; }
static inline bool sk_connection_based(const struct sock *sk) {
  return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET;
}
static inline int sk_state(const struct sock *sk) { return READ_ONCE(sk->sk_state); }
static inline int sk_shut(const struct sock *sk) { return sk->sk_shutdown; }  // a bit-field, read as poll reads it

static bool filt_lowat(struct knote *kn, struct sock *sk, long data) {
  if (kn->kn_sfflags & NOTE_LOWAT) return data >= kn->kn_sdata;
  return data >= READ_ONCE(sk->sk_rcvlowat);
}

// The EOF case of every socket filter: EV_EOF (and, for the read filters, EV_WRSHUT when
// the send side is shut too), the socket's error in fflags, true.
static int filt_sock_eof(struct knote *kn, struct sock *sk, bool with_wrshut) {
  kn->kn_kevent.flags |= EV_EOF;
  if (with_wrshut && (sk_shut(sk) & SEND_SHUTDOWN)) kn->kn_kevent.flags |= EV_WRSHUT;
  kn->kn_kevent.fflags = (u32)READ_ONCE(sk->sk_err);
  return 1;
}

// Free send space: send-buffer size less allocated send memory, floored at 0.
static long sk_free_send(const struct sock *sk) {
  long f = (long)READ_ONCE(sk->sk_sndbuf) - sk_wmem_alloc_get(sk);
  return f > 0 ? f : 0;
}

static bool sk_below_half_sndbuf(const struct sock *sk) {
  return sk_wmem_alloc_get(sk) < (READ_ONCE(sk->sk_sndbuf) >> 1);
}

static long sk_queued_bytes(struct sock *sk) {
  unsigned long flags;
  long n = 0;
  struct sk_buff *skb;
  spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
  skb_queue_walk(&sk->sk_receive_queue, skb) n += skb->len;
  spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
  return n;
}

// Bytes received and not yet read (the FIN counts in rcv_nxt upstream, so it is taken off).
static long tcp_unread(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  return (long)(u32)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq));
}

static int filt_tcpread(struct knote *kn, long) {
  struct sock *sk = kn_sk(kn);
  long data = tcp_unread(sk);
  if (data > 0 && sock_flag(sk, SOCK_FIN_RECEIVED)) data--;
  kn->kn_kevent.data = data;
  if (READ_ONCE(sk->sk_err) || (sk_shut(sk) & RCV_SHUTDOWN) || sk_state(sk) == TCP_CLOSE)
    return filt_sock_eof(kn, sk, true);
  return filt_lowat(kn, sk, data);
}

static int filt_tcplisten(struct knote *kn, long) {
  struct sock *sk = kn_sk(kn);
  kn->kn_kevent.data = READ_ONCE(sk->sk_ack_backlog);
  return !list_empty(&tcp_sk(sk)->accept_queue);
}

// The stream rule: free space at least half the queued bytes. Short of it, the no-space
// marks are set, as the socket layer's poll sets them, and the rule is tried once more.
static bool tcp_writable(struct sock *sk) {
  if (sk_stream_wspace(sk) >= sk_stream_min_wspace(sk)) return true;
  if (sk->sk_socket) {
    set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
  }
  smp_mb();
  return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk);
}

static int filt_tcpwrite(struct knote *kn, long) {
  struct sock *sk = kn_sk(kn);
  int state = sk_state(sk);
  kn->kn_kevent.data = (state != TCP_SYN_SENT && state != TCP_SYN_RECV && tcp_writable(sk)) ? 1 : 0;
  if ((sk_shut(sk) & SEND_SHUTDOWN) || state == TCP_CLOSE) return filt_sock_eof(kn, sk, false);
  return READ_ONCE(sk->sk_err) || kn->kn_kevent.data == 1;
}

static int filt_udpread(struct knote *kn, long) {
  struct sock *sk = kn_sk(kn);
  long data = skb_queue_len(&sk->sk_receive_queue);
  kn->kn_kevent.data = data;
  if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue) || (sk_shut(sk) & RCV_SHUTDOWN) ||
      (sk_connection_based(sk) && sk_state(sk) == TCP_CLOSE))
    return filt_sock_eof(kn, sk, true);
  return filt_lowat(kn, sk, data);
}

static int filt_udpwrite(struct knote *kn, long) {
  struct sock *sk = kn_sk(kn);
  kn->kn_kevent.data = sk_free_send(sk);
  if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue) || sk_shut(sk) == SHUTDOWN_MASK ||
      (sk_connection_based(sk) && sk_state(sk) == TCP_CLOSE))
    return filt_sock_eof(kn, sk, false);
  return sk_below_half_sndbuf(sk);
}

static int filt_unixread(struct knote *kn, long) {
  struct sock *sk = kn_sk(kn);
  long data = sk_state(sk) == TCP_LISTEN ? (long)skb_queue_len(&sk->sk_receive_queue) : sk_queued_bytes(sk);
  kn->kn_kevent.data = data;
  if (READ_ONCE(sk->sk_err) || (sk_shut(sk) & RCV_SHUTDOWN) || (sk_connection_based(sk) && sk_state(sk) == TCP_CLOSE))
    return filt_sock_eof(kn, sk, true);
  return filt_lowat(kn, sk, data);
}

static int filt_unixwrite(struct knote *kn, long) {
  struct sock *sk = kn_sk(kn);
  kn->kn_kevent.data = sk_free_send(sk);
  if (READ_ONCE(sk->sk_err) || sk_shut(sk) == SHUTDOWN_MASK || (sk_connection_based(sk) && sk_state(sk) == TCP_CLOSE))
    return filt_sock_eof(kn, sk, false);
  return sk_state(sk) != TCP_SYN_SENT && sk_below_half_sndbuf(sk);
}

// What is left to read once the receive side is shut.
static long skshutdown_left(struct sock *sk) {
  if (sk->sk_type != SOCK_STREAM) return skb_queue_len(&sk->sk_receive_queue);
  if (sk->sk_family == AF_UNIX)
    return sk_state(sk) == TCP_LISTEN ? (long)skb_queue_len(&sk->sk_receive_queue) : sk_queued_bytes(sk);
  if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) return tcp_unread(sk);
  return 0;
}

// The marks stay in the knote: once shut, the filter stays true.
static int filt_skshutdown(struct knote *kn, long) {
  struct sock *sk = kn_sk(kn);
  kn->kn_kevent.data = 0;
  if ((kn->kn_sfflags & NOTE_RDSHUT) && (sk_shut(sk) & RCV_SHUTDOWN)) {
    kn->kn_kevent.data = skshutdown_left(sk);
    kn->kn_kevent.flags |= EV_RDSHUT;
  }
  if ((kn->kn_sfflags & NOTE_WRSHUT) && (sk_shut(sk) & SEND_SHUTDOWN)) kn->kn_kevent.flags |= EV_WRSHUT;
  bool shut = kn->kn_kevent.flags & (EV_RDSHUT | EV_WRSHUT);
  if (shut) kn->kn_kevent.flags |= EV_EOF;
  kn->kn_kevent.fflags = (u32)READ_ONCE(sk->sk_err);
  return shut;
}

#define KQ_SOCK_FILTOPS(name, ev) \
  const struct filterops name = {{}, 0, 1, nullptr, knote_wqdetach, ev, nullptr, nullptr}
KQ_SOCK_FILTOPS(tcpread_filtops, filt_tcpread);
KQ_SOCK_FILTOPS(tcplisten_filtops, filt_tcplisten);
KQ_SOCK_FILTOPS(tcpwrite_filtops, filt_tcpwrite);
KQ_SOCK_FILTOPS(udpread_filtops, filt_udpread);
KQ_SOCK_FILTOPS(udpwrite_filtops, filt_udpwrite);
KQ_SOCK_FILTOPS(unixread_filtops, filt_unixread);
KQ_SOCK_FILTOPS(unixwrite_filtops, filt_unixwrite);
KQ_SOCK_FILTOPS(skshutdown_filtops, filt_skshutdown);

static int sock_kqfilter_install(struct knote *kn, const struct filterops *rd, const struct filterops *wr) {
  switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
      kn->kn_fop = rd;
      break;
    case EVFILT_WRITE:
      kn->kn_fop = wr;
      break;
    case EVFILT_SKSHUTDOWN:
      kn->kn_fop = &skshutdown_filtops;
      break;
    default:
      return -EINVAL;
  }
  knote_wqattach(kn, sk_sleep(kn_sk(kn)));
  return 0;
}

// The read filter is chosen by the socket's state now: registered before listen() it stays
// the read filter.
int tcp_kqfilter(struct file *, struct knote *kn) {
  bool listening = sk_state(kn_sk(kn)) == TCP_LISTEN;
  return sock_kqfilter_install(kn, listening ? &tcplisten_filtops : &tcpread_filtops, &tcpwrite_filtops);
}

int udp_kqfilter(struct file *, struct knote *kn) {
  return sock_kqfilter_install(kn, &udpread_filtops, &udpwrite_filtops);
}

int unix_kqfilter(struct file *, struct knote *kn) {
  return sock_kqfilter_install(kn, &unixread_filtops, &unixwrite_filtops);
}

kqfilter_fn filt_sock_lookup(struct knote *kn) {
  struct socket *sock = SOCKET_I(file_inode(kn->kn_fp));
  if (!sock || !sock->sk) return nullptr;
  kn->kn_hook = sock->sk;
  return kqueue_find_sock_kqfilter(sock->ops);
}

// In the platform's order.
static struct kqfilter_entry sock_kqfilter_tbl[] = {
    {{}, &inet_stream_ops, tcp_kqfilter},    {{}, &inet6_stream_ops, tcp_kqfilter},
    {{}, &inet_dgram_ops, udp_kqfilter},     {{}, &inet6_dgram_ops, udp_kqfilter},
    {{}, &unix_stream_ops, unix_kqfilter},   {{}, &unix_dgram_ops, udp_kqfilter},
    {{}, &unix_seqpacket_ops, udp_kqfilter}, {{}, &packet_ops, udp_kqfilter},
    {{}, &packet_ops_spkt, udp_kqfilter},    {{}, &netlink_ops, udp_kqfilter},
};

int kq_sock_filters_init(void) {
  for (auto &e : sock_kqfilter_tbl) kqueue_add_sock_kqfilter(&e);
  return 0;
}
