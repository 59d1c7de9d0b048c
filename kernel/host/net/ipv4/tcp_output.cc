// Handshake segments of the TCP model: the SYN of an active open and the listener's SYN-ACK,
// built with the MSS of the route (its MTU less 40, at most 65495) and the socket's user MSS,
// and recorded per namespace for the tests. No segment travels: the model links the ends.
#include <map>
#include <mutex>
#include "tcp_internal.h"
#include "net/net_namespace.h"

namespace {
std::mutex seg_mu;
std::map<const struct net *, std::vector<khost_tcp_segment>> segments;
std::map<__be32, unsigned int> route_mtu;
}  // namespace

void khost_route_set_mtu(__be32 daddr, unsigned int mtu) {
  std::lock_guard lk(seg_mu);
  route_mtu[daddr] = mtu;
}

std::vector<khost_tcp_segment> khost_tcp_segments(struct net *net, bool clear) {
  std::lock_guard lk(seg_mu);
  std::vector<khost_tcp_segment> out = segments[net];
  if (clear) segments.erase(net);
  return out;
}

static unsigned int route_advmss(__be32 daddr) {
  unsigned int mtu = 65536;  // loopback
  {
    std::lock_guard lk(seg_mu);
    auto it = route_mtu.find(daddr);
    if (it != route_mtu.end()) mtu = it->second;
  }
  unsigned int advmss = mtu > 40 ? mtu - 40 : TCP_MIN_MSS;
  return advmss > 65535 - 40 ? 65535 - 40 : advmss;
}

// The receive window offered first: whole segments of the buffer space, at most ten of them
// (fewer for segments above 1460 bytes) and at most 65535 unscaled.
static u32 initial_window(const struct sock *sk, unsigned int mss) {
  u32 space = (u32)sk->sk_rcvbuf / 2;
  if (space > 65535) space = 65535;
  if (space > mss) space = space / mss * mss;
  u32 segs = 10;
  if (mss > 1460) segs = (1460 * segs) / mss > 2 ? (1460 * segs) / mss : 2;
  return space < segs * mss ? space : segs * mss;
}

static void record(const struct sock *sk, bool ack, __be16 sport, __be16 dport, u32 window, unsigned int mss) {
  khost_tcp_segment seg;
  seg.ack = ack;
  std::vector<u8> &b = seg.bytes;
  b.assign(24, 0);
  memcpy(&b[0], &sport, 2);
  memcpy(&b[2], &dport, 2);
  b[12] = 6 << 4;             // data offset: 24 bytes with the option
  b[13] = ack ? 0x12 : 0x02;  // SYN (and ACK)
  b[14] = (u8)(window >> 8);
  b[15] = (u8)window;
  b[20] = 2;  // MSS option: kind 2, length 4
  b[21] = 4;
  b[22] = (u8)(mss >> 8);
  b[23] = (u8)mss;
  std::lock_guard lk(seg_mu);
  segments[sock_net(sk)].push_back(std::move(seg));
}

void tcp_connect_syn(struct sock *sk, __be32 daddr) {
  unsigned int mss = route_advmss(daddr);
  const struct tcp_sock *tp = tcp_sk(sk);
  if (tp->user_mss && tp->user_mss < mss) mss = tp->user_mss;
  record(sk, false, inet_sk(sk)->inet_sport, inet_sk(sk)->inet_dport, initial_window(sk, mss), mss);
}

void tcp_make_synack(struct sock *listener, struct sock *client) {
  __be32 daddr = inet_sk(client)->inet_rcv_saddr ? inet_sk(client)->inet_rcv_saddr : htonl(INADDR_LOOPBACK);
  unsigned int mss = route_advmss(daddr);
  const struct tcp_sock *lt = tcp_sk(listener);
  if (lt->user_mss && lt->user_mss < mss) mss = lt->user_mss;
  u32 window = initial_window(listener, mss);
  /* zent: the SYN-ACK's MSS option is capped at max_native_mss */
  if ((int)mss > READ_ONCE(tcp_debug)) mss = (unsigned int)READ_ONCE(tcp_debug);
  record(listener, true, inet_sk(listener)->inet_sport, inet_sk(client)->inet_sport, window, mss);
}

int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  if (level != SOL_TCP) return -ENOPROTOOPT;
  if (optname != TCP_MAXSEG) return -ENOPROTOOPT;
  int val;
  if (optlen < sizeof(int)) return -EINVAL;
  if (get_user(val, (int __user *)optval)) return -EFAULT;
  if ((val < TCP_MIN_MSS && val != 0) || val > (int)MAX_TCP_WINDOW) return -EINVAL;
  spin_lock_bh(&tcp_lock);
  tcp_sk(sk)->user_mss = (u16)val;
  spin_unlock_bh(&tcp_lock);
  return 0;
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level != SOL_TCP || optname != TCP_MAXSEG) return -ENOPROTOOPT;
  int len;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < (int)sizeof(int)) return -EINVAL;
  int val = tcp_sk(sk)->user_mss ? tcp_sk(sk)->user_mss : 536;
  if (put_user((int)sizeof(int), optlen) || copy_to_user(optval, &val, sizeof(int))) return -EFAULT;
  return 0;
}
