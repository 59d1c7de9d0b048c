// The loopback TCP model: handshake states under the hold knob, data and sequence
// counters, FIN and its mark, reset, refused connects, stalled acknowledgements.
#include <gtest/gtest.h>
#include "net/tests/net_test_util.h"
#include "net/tcp.h"
#include "linux/khost_net.h"
#include "linux/if_ether.h"

namespace {
using namespace nettest;
using ktest::Kernel;

// Runs socket calls through a test process and compares their results with the kernel-side sock:
// its state, queue charges and sequence counters. Most tests start from listener() or connected(),
// then move the connection on with sends, shutdowns and closes. The khost_tcp_* knobs are global
// switches that freeze a handshake or hold back acknowledgements, so a test that sets one releases
// it before its final checks. IPv6, UDP, packet and netlink sockets are covered by the last tests
// with the same fixture.
class TcpTest : public SockProcTest {
 protected:
  TcpTest() : SockProcTest("tcp") {}
  // A listener on an ephemeral port; returns its fd and port.
  int listener(int *port, int backlog = 8, int flags = 0) {
    int l = (int)s->socket(AF_INET, SOCK_STREAM | flags);
    EXPECT_EQ(s->inet(NR_bind, l, 0), 0);
    EXPECT_EQ(p.syscall(NR_listen, l, backlog), 0);
    *port = s->port_of(l);
    return l;
  }
  // Builds one established connection: fds[0] is the connecting end and fds[1] the accepted one.
  // The blocking connect returns before accept is called, so a single thread can do both. The
  // listener is closed unless the caller asks for it through lfd, and then the caller must close
  // it.
  void connected(int fds[2], int *lfd = nullptr) {
    int port;
    int l = listener(&port);
    fds[0] = (int)s->socket(AF_INET, SOCK_STREAM);
    EXPECT_EQ(s->inet(NR_connect, fds[0], (uint16_t)port), 0);
    fds[1] = (int)p.syscall(NR_accept, l, 0, 0);
    EXPECT_GE(fds[1], 0);
    if (lfd)
      *lfd = l;
    else
      p.close(l);
  }
};

TEST_F(TcpTest, HeldHandshakeShowsEachState) {
  int port;
  int l = listener(&port);
  struct sock *lsk = s->sk_of(l);
  int c = (int)s->socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  // The hold must be set before the connect, as a loopback handshake otherwise finishes inside the
  // call and SYN_SENT could not be seen.
  khost_tcp_hold_handshake(KHOST_TCP_HOLD_SYN);
  EXPECT_EQ(s->inet(NR_connect, c, (uint16_t)port), -EINPROGRESS);
  struct sock *csk = s->sk_of(c);
  EXPECT_EQ(csk->sk_state, TCP_SYN_SENT);
  // With the SYN itself held the listener has heard nothing, so it has no child yet.
  EXPECT_EQ(khost_tcp_first_child(lsk), nullptr);
  khost_tcp_release_handshake();
  EXPECT_EQ(csk->sk_state, TCP_ESTABLISHED);

  int c2 = (int)s->socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  // Holding one step later looks the same from the client, still SYN_SENT, but the listener has
  // already made its child.
  khost_tcp_hold_handshake(KHOST_TCP_HOLD_SYNACK);
  EXPECT_EQ(s->inet(NR_connect, c2, (uint16_t)port), -EINPROGRESS);
  struct sock *c2sk = s->sk_of(c2);
  EXPECT_EQ(c2sk->sk_state, TCP_SYN_SENT);
  // The first child is the one already established; the held one is in SYN_RECV.
  EXPECT_EQ(lsk->sk_ack_backlog, 1);
  // The pollfd is laid out in the test process's memory, as poll takes a user address. It is
  // reused after the release to show the same descriptor turning writable.
  uint64_t pfd = p.alloc(8);
  struct pollfd pf = {c2, POLLOUT, 0};
  p.write_mem(pfd, &pf, 8);
  EXPECT_EQ(p.poll(pfd, 1, 0), 0);  // not writable while connecting
  khost_tcp_release_handshake();
  EXPECT_EQ(c2sk->sk_state, TCP_ESTABLISHED);
  EXPECT_EQ(lsk->sk_ack_backlog, 2);
  EXPECT_EQ(p.poll(pfd, 1, 0), 1);
  // A non-blocking connect is collected by calling connect again: the first repeat reports success
  // once, and the next one says the socket is already connected.
  EXPECT_EQ(s->inet(NR_connect, c2, (uint16_t)port), 0);  // completes the non-blocking connect
  EXPECT_EQ(s->inet(NR_connect, c2, (uint16_t)port), -EISCONN);
  int a1 = (int)p.syscall(NR_accept, l, 0, 0), a2 = (int)p.syscall(NR_accept, l, 0, 0);
  EXPECT_GE(a1, 0);
  EXPECT_GE(a2, 0);
  for (int fd : {a1, a2, c, c2, l}) p.close(fd);
}

TEST_F(TcpTest, SynRecvChildVisibleOnListener) {
  int port;
  // The listener is non-blocking so that accept can report the lack of a finished connection
  // instead of sleeping on it.
  int l = listener(&port, 8, SOCK_NONBLOCK);
  struct sock *lsk = s->sk_of(l);
  int c = (int)s->socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  khost_tcp_hold_handshake(KHOST_TCP_HOLD_SYNACK);
  EXPECT_EQ(s->inet(NR_connect, c, (uint16_t)port), -EINPROGRESS);
  struct sock *child = khost_tcp_first_child(lsk);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->sk_state, TCP_SYN_RECV);
  // The backlog counter covers only children that are ready for accept. One in SYN_RECV is on the
  // listener but not counted, which is why accept gives -EAGAIN.
  EXPECT_EQ(lsk->sk_ack_backlog, 0);
  EXPECT_EQ(p.syscall(NR_accept, l, 0, 0), -EAGAIN);
  // Closing the listener resets the client of the unaccepted child.
  p.close(l);
  // Released only after the listener is gone, so the client's handshake has nobody to finish with
  // and ends in TCP_CLOSE with a reset pending.
  khost_tcp_release_handshake();
  EXPECT_EQ(s->sk_of(c)->sk_state, TCP_CLOSE);
  std::string got;
  EXPECT_EQ(s->recv(c, &got, 10), -ECONNRESET);
  p.close(c);
}

TEST_F(TcpTest, RefusedAndBadAddresses) {
  int c = (int)s->socket(AF_INET, SOCK_STREAM);
  // Nothing listens on port 1, so the connect is refused at once. The same socket stays usable for
  // the next two calls.
  EXPECT_EQ(s->inet(NR_connect, c, 1), -ECONNREFUSED);
  EXPECT_EQ(s->inet(NR_connect, c, 80, 0x0a000001), -ENETUNREACH);  // only loopback here
  EXPECT_EQ(s->inet(NR_bind, c, 5000, 0x0a000001), -EADDRNOTAVAIL);
  int port;
  int l = listener(&port);
  int other = (int)s->socket(AF_INET, SOCK_STREAM);
  // The port is taken by a live listener, so a second bind to it must fail.
  EXPECT_EQ(s->inet(NR_bind, other, (uint16_t)port), -EADDRINUSE);
  for (int fd : {c, l, other}) p.close(fd);
}

TEST_F(TcpTest, DataSequenceFinAndMark) {
  int fds[2];
  connected(fds);
  struct sock *rsk = s->sk_of(fds[1]);
  EXPECT_EQ(s->send(fds[0], "0123456789"), 10);
  // Shuts only the sending side: the bytes already queued stay readable and the other direction
  // stays open for "back" below.
  EXPECT_EQ(p.syscall(NR_shutdown, fds[0], SHUT_WR), 0);
  EXPECT_TRUE(sock_flag(rsk, SOCK_FIN_RECEIVED));
  EXPECT_EQ(rsk->sk_state, TCP_CLOSE_WAIT);
  EXPECT_EQ(s->sk_of(fds[0])->sk_state, TCP_FIN_WAIT2);
  int n;
  EXPECT_EQ(s->ioctl_int(fds[1], SIOCINQ, &n), 0);
  EXPECT_EQ(n, 10);  // the FIN is not counted
  // The FIN takes one sequence number of its own: 10 bytes of data plus 1 gives 11, while SIOCINQ
  // reports the 10 readable bytes.
  EXPECT_EQ(tcp_sk(rsk)->rcv_nxt - tcp_sk(rsk)->copied_seq, 11u);
  std::string got;
  EXPECT_EQ(s->recv(fds[1], &got, 4), 4);
  EXPECT_EQ(got, "0123");
  // The peek returns the remaining 6 bytes without consuming them, so the plain read after it gets
  // the same 6.
  EXPECT_EQ(s->recv(fds[1], &got, 100, MSG_PEEK), 6);
  EXPECT_EQ(s->recv(fds[1], &got, 100), 6);
  EXPECT_EQ(got, "456789");
  EXPECT_EQ(s->ioctl_int(fds[1], SIOCINQ, &n), 0);
  EXPECT_EQ(n, 0);
  // All data is read and the FIN is next, so the result is 0 for end of file rather than a wait.
  EXPECT_EQ(s->recv(fds[1], &got, 100), 0);
  EXPECT_EQ(s->send(fds[1], "back"), 4);
  EXPECT_EQ(s->recv(fds[0], &got, 100), 4);
  // The extra reference keeps the sock readable after its descriptor is closed. It must be dropped
  // at the end or the sock would leak.
  sock_hold(rsk);
  p.close(fds[1]);  // LAST_ACK, then closed
  p.close(fds[0]);
  EXPECT_EQ(rsk->sk_state, TCP_CLOSE);
  EXPECT_TRUE(sock_flag(rsk, SOCK_FIN_RECEIVED));
  sock_put(rsk);
}

TEST_F(TcpTest, CloseWithUnreadDataResetsThePeer) {
  int fds[2];
  connected(fds);
  EXPECT_EQ(s->send(fds[0], "lost"), 4);
  // The 4 bytes are still unread at this close, which turns an orderly FIN into a reset for the
  // sender.
  p.close(fds[1]);
  std::string got;
  // The reset is reported once, by the first call that meets it. The later send finds the
  // connection gone and gets -EPIPE.
  EXPECT_EQ(s->recv(fds[0], &got, 10), -ECONNRESET);
  EXPECT_EQ(s->send(fds[0], "x"), -EPIPE);
  p.close(fds[0]);
}

TEST_F(TcpTest, StalledAcksFillTheSendBufferUntilReleased) {
  int fds[2];
  connected(fds);
  struct sock *sk = s->sk_of(fds[0]);
  khost_tcp_stall_acks(true);
  uint64_t pfd = p.alloc(8);
  struct pollfd pf = {fds[0], POLLOUT, 0};
  p.write_mem(pfd, &pf, 8);
  int last = sk->sk_wmem_queued;
  // Sends until free space falls below the minimum that makes a stream socket writable, so poll
  // must then report nothing. The assertion inside ends the test on a failed send, which would
  // otherwise loop forever.
  while (sk_stream_wspace(sk) >= sk_stream_min_wspace(sk)) {
    ASSERT_GT(s->send(fds[0], std::string(4096, 'z'), MSG_DONTWAIT), 0);
    EXPECT_GT(sk->sk_wmem_queued, last);
    last = sk->sk_wmem_queued;
  }
  EXPECT_EQ(p.poll(pfd, 1, 0), 0);
  int outq;
  EXPECT_EQ(s->ioctl_int(fds[0], SIOCOUTQ, &outq), 0);
  EXPECT_GT(outq, 0);
  // Releasing the acknowledgements frees what was queued: the charge drops to 0, POLLOUT returns
  // and SIOCOUTQ reads 0, though the receiver has not read a byte yet.
  khost_tcp_stall_acks(false);
  EXPECT_EQ(sk->sk_wmem_queued, 0);
  EXPECT_EQ(p.poll(pfd, 1, 0), 1);
  EXPECT_EQ(s->ioctl_int(fds[0], SIOCOUTQ, &outq), 0);
  EXPECT_EQ(outq, 0);
  std::string got;
  long total = 0, r;
  while ((r = s->recv(fds[1], &got, 1 << 20, MSG_DONTWAIT)) > 0) total += r;
  // Each send offered 4096 bytes, so a total that is not a multiple of 4096 would mean a send was
  // cut short or data was lost.
  EXPECT_EQ(total % 4096, 0);
  EXPECT_GT(total, 0);
  p.close(fds[0]);
  p.close(fds[1]);
}

TEST_F(TcpTest, FullReceiverBlocksWriterUntilRead) {
  int fds[2];
  connected(fds);
  // Small buffers on both ends let a few 1000-byte sends fill the connection.
  EXPECT_EQ(s->setopt(fds[1], SOL_SOCKET, SO_RCVBUF, 4096), 0);
  EXPECT_EQ(s->setopt(fds[0], SOL_SOCKET, SO_SNDBUF, 4096), 0);
  long total = 0, r;
  while ((r = s->send(fds[0], std::string(1000, 'q'), MSG_DONTWAIT)) > 0) total += r;
  EXPECT_EQ(r, -EAGAIN);
  // The blocked send needs its own thread, as this one has to do the reading that lets it go on.
  auto w = p.spawn_thread();
  auto a = w.async([&](Proc &t) {
    Sock ws(t);
    return ws.send(fds[0], std::string(1000, 'r'));
  });
  std::string got;
  long drained = 0;
  // The target includes the writer's 1000 bytes, so the loop cannot end before the blocked send
  // has been let through. The reads may block, which is fine while the writer still owes data.
  while (drained < total + 1000) {
    long n = s->recv(fds[1], &got, 65536);
    ASSERT_GT(n, 0);
    drained += n;
  }
  EXPECT_EQ(a.get(), 1000);
  w.exit(0);
  p.close(fds[0]);
  p.close(fds[1]);
}

TEST_F(TcpTest, AcceptOrderIsFifoAndBlockingAcceptWakes) {
  int port;
  int l = listener(&port);
  int c[3];
  // All three connect before the first accept, which the backlog of 8 allows, so the order comes
  // from the queue and not from the timing of the calls.
  for (int i = 0; i < 3; i++) {
    c[i] = (int)s->socket(AF_INET, SOCK_STREAM);
    EXPECT_EQ(s->inet(NR_connect, c[i], (uint16_t)port), 0);
  }
  for (int i = 0; i < 3; i++) {
    uint64_t u = p.alloc(16), len = p.alloc(4);
    p.put<int>(len, 16);
    int a = (int)p.syscall(NR_accept, l, u, len);
    ASSERT_GE(a, 0);
    // The peer port tells which client was accepted. A match with c[i] on each round proves first
    // in, first out.
    EXPECT_EQ(ntohs(p.get<sockaddr_in>(u).sin_port), s->port_of(c[i]));
    p.close(a);
  }
  auto w = p.spawn_thread();
  // The accept starts with an empty queue and the connect follows on this thread. Should the
  // connect win the race, accept finds it queued and the result is the same.
  auto acc = w.async([&](Proc &t) { return t.syscall(NR_accept, l, 0, 0); });
  int late = (int)s->socket(AF_INET, SOCK_STREAM);
  EXPECT_EQ(s->inet(NR_connect, late, (uint16_t)port), 0);
  long a = acc.get();
  EXPECT_GE(a, 0);
  w.exit(0);
  p.close((int)a);
  for (int fd : c) p.close(fd);
  p.close(late);
  p.close(l);
}

TEST_F(TcpTest, Inet6StreamOnLoopback) {
  int l = (int)s->socket(AF_INET6, SOCK_STREAM);
  struct sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  // A last byte of 1 with the rest zero is ::1, the IPv6 loopback address.
  a.sin6_addr.s6_addr[15] = 1;
  uint64_t u = p.alloc(sizeof(a));
  p.write_mem(u, &a, sizeof(a));
  EXPECT_EQ(p.syscall(NR_bind, l, u, sizeof(a)), 0);
  EXPECT_EQ(p.syscall(NR_listen, l, 4), 0);
  uint64_t l2 = p.alloc(4);
  p.put<int>(l2, sizeof(a));
  // The bind used port 0, so getsockname overwrites the buffer with the chosen port, and the
  // connect below reuses that buffer as its target.
  EXPECT_EQ(p.syscall(NR_getsockname, l, u, l2), 0);
  int c = (int)s->socket(AF_INET6, SOCK_STREAM);
  EXPECT_EQ(p.syscall(NR_connect, c, u, sizeof(a)), 0);
  int acc = (int)p.syscall(NR_accept, l, 0, 0);
  EXPECT_GE(acc, 0);
  int fd = 0;
  struct socket *sock = (struct socket *)p.run([&] {
    int err;
    struct socket *so = sockfd_lookup(c, &err);
    // The lookup's reference is given back at once. The pointer stays good because descriptor c is
    // open until the end of the test.
    sockfd_put(so);
    return (long)so;
  });
  (void)fd;
  EXPECT_EQ(sock->ops, &inet6_stream_ops);
  EXPECT_EQ(s->send(c, "six"), 3);
  std::string got;
  EXPECT_EQ(s->recv(acc, &got, 10), 3);
  for (int f : {c, acc, l}) p.close(f);
}
}  // namespace

namespace {
using namespace nettest;

TEST_F(TcpTest, UdpDatagramsOnLoopback) {
  int r = (int)s->socket(AF_INET, SOCK_DGRAM);
  ASSERT_EQ(s->inet(NR_bind, r, 0), 0);
  int port = s->port_of(r);
  int w = (int)s->socket(AF_INET, SOCK_DGRAM);
  ASSERT_EQ(s->inet(NR_connect, w, (uint16_t)port), 0);
  struct sock *wsk = s->sk_of(w), *rsk = s->sk_of(r);
  EXPECT_EQ(s->send(w, "1234567"), 7);
  EXPECT_EQ(s->send(w, "123456789"), 9);
  // The charge leaves the sender as soon as a datagram is queued at the receiver, even while it is
  // unread. A stream socket would wait for acknowledgement.
  EXPECT_EQ(sk_wmem_alloc_get(wsk), 0);  // handed to the receiver
  EXPECT_GT(sk_rmem_alloc_get(rsk), 0);
  int n;
  EXPECT_EQ(s->ioctl_int(r, FIONREAD, &n), 0);
  // For datagrams FIONREAD gives the size of the next one, 7, and not the sum of 16.
  EXPECT_EQ(n, 7);
  uint64_t from = p.alloc(16), flen = p.alloc(4);
  p.put<int>(flen, 16);
  EXPECT_EQ(p.syscall(NR_recvfrom, r, s->buf, 100, 0, from, flen), 7);
  EXPECT_EQ(ntohs(p.get<sockaddr_in>(from).sin_port), s->port_of(w));
  EXPECT_EQ(ntohl(p.get<sockaddr_in>(from).sin_addr.s_addr), INADDR_LOOPBACK);
  std::string got;
  EXPECT_EQ(s->recv(r, &got, 100), 9);
  EXPECT_EQ(sk_rmem_alloc_get(rsk), 0);
  EXPECT_EQ(s->recv(r, &got, 100, MSG_DONTWAIT), -EAGAIN);
  // A connected sender to a port nobody has: the refusal comes back as an error.
  p.close(r);
  // The send itself succeeds with 1. The refusal only comes back afterwards, so it is left as a
  // pending error for SO_ERROR to fetch.
  EXPECT_EQ(s->send(w, "x"), 1);
  int v, len = 4;
  EXPECT_EQ(s->getopt(w, SOL_SOCKET, SO_ERROR, &v, &len), 0);
  EXPECT_EQ(v, ECONNREFUSED);
  int u = (int)s->socket(AF_INET, SOCK_DGRAM);
  EXPECT_EQ(s->send(u, "x"), -EDESTADDRREQ);
  p.close(u);
  p.close(w);
  int six = (int)s->socket(AF_INET6, SOCK_DGRAM);
  EXPECT_EQ(s->sk_of(six)->sk_socket->ops, &inet6_dgram_ops);
  p.close(six);
}

TEST_F(TcpTest, PacketAndNetlinkSocketsExist) {
  int pk = (int)s->socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  ASSERT_GE(pk, 0);
  int sp = (int)s->socket(AF_PACKET, SOCK_PACKET);
  ASSERT_GE(sp, 0);
  int nl = (int)s->socket(AF_NETLINK, SOCK_RAW, 0);
  ASSERT_GE(nl, 0);
  int n;
  EXPECT_EQ(s->ioctl_int(nl, FIONREAD, &n), 0);
  EXPECT_EQ(n, 0);
  std::string got;
  EXPECT_EQ(s->recv(pk, &got, 10, MSG_DONTWAIT), -EAGAIN);
  // Protocol 40 lies beyond the range of netlink protocols.
  EXPECT_EQ(s->socket(AF_NETLINK, SOCK_RAW, 40), -EPROTONOSUPPORT);
  for (int fd : {pk, sp, nl}) p.close(fd);
  // Dropped last, as the packet sockets above need the capability to be created at all.
  p.drop_caps();
  EXPECT_EQ(s->socket(AF_PACKET, SOCK_RAW, 0), -EPERM);
}
}  // namespace
