// The socket core: creation, the generic and the system's own socket-level options, UNIX
// stream, datagram and seqpacket sockets.
#include <gtest/gtest.h>
#include "net/tests/net_test_util.h"
#include "net/af_unix.h"
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "linux/mm.h"
#include "linux/slab.h"

namespace {
using namespace nettest;
using ktest::Kernel;

using SockTest = SockProcTest;

// Exercises the socket core through system calls on socket pairs, listeners and accepted
// connections, then through the in-kernel socket calls run inside the process with p.run. The
// helper s wraps the system calls and returns a byte count, a descriptor or a negative errno, and
// sk_of reaches the kernel's sock behind a descriptor where a test needs its internal state. Many
// tests depend on what is still queued, so the order of sends, reads and closes within them
// matters.
TEST_F(SockTest, ResetOnCloseOptionAndReservedNumbers) {
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, fds));
  int v, len = 4;
  EXPECT_EQ(s->setopt(fds[0], SOL_SOCKET, SO_RESET_ON_CLOSE, 5), 0);
  EXPECT_EQ(s->getopt(fds[0], SOL_SOCKET, SO_RESET_ON_CLOSE, &v, &len), 0);
  // Any nonzero value is stored as a flag, so 5 reads back as 1.
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(sock_flag(s->sk_of(fds[0]), SOCK_RESET_ON_CLOSE));
  EXPECT_EQ(s->setopt(fds[0], SOL_SOCKET, SO_RESET_ON_CLOSE, 0), 0);
  // getsockopt writes the length back, so it is set again before the next call.
  len = 4;
  EXPECT_EQ(s->getopt(fds[0], SOL_SOCKET, SO_RESET_ON_CLOSE, &v, &len), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(s->setopt(fds[0], SOL_SOCKET, 47, 1), -ENOPROTOOPT);
  len = 4;
  EXPECT_EQ(s->getopt(fds[0], SOL_SOCKET, 47, &v, &len), -ENOPROTOOPT);
  // The two queue options can only be read; setting them fails like an unknown option.
  EXPECT_EQ(s->setopt(fds[0], SOL_SOCKET, SO_QUEUED_BYTES, 1), -ENOPROTOOPT);
  EXPECT_EQ(s->setopt(fds[0], SOL_SOCKET, SO_QUEUED_COUNT, 1), -ENOPROTOOPT);
  EXPECT_EQ(s->setopt(fds[0], SOL_SOCKET, SO_RESET_ON_CLOSE, 1, 2), -EINVAL);  // int options need 4 bytes
  p.close(fds[0]);
  p.close(fds[1]);
}

TEST_F(SockTest, QueuedBytesAndCountOnUnixStream) {
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, fds));
  EXPECT_EQ(s->send(fds[0], std::string(60, 'a')), 60);
  EXPECT_EQ(s->send(fds[0], std::string(40, 'b')), 40);
  int v, len = 4;
  EXPECT_EQ(s->getopt(fds[1], SOL_SOCKET, SO_QUEUED_BYTES, &v, &len), 0);
  // 60 and 40 bytes wait unread at the peer.
  EXPECT_EQ(v, 100);
  EXPECT_EQ(len, 4);
  len = 4;
  EXPECT_EQ(s->getopt(fds[1], SOL_SOCKET, SO_QUEUED_COUNT, &v, &len), 0);
  // Counts queued buffers, not bytes: one for each send.
  EXPECT_EQ(v, 2);
  // A short length: the first bytes of the int, and the length written back.
  len = 2;
  EXPECT_EQ(s->getopt(fds[1], SOL_SOCKET, SO_QUEUED_BYTES, &v, &len), 0);
  EXPECT_EQ(len, 2);
  // On a little-endian machine the two bytes written are the low half of the int, which is enough
  // to hold 100.
  EXPECT_EQ(v & 0xffff, 100);
  // The upper half must still show the 0x5a fill, which proves that no more than two bytes were
  // written.
  EXPECT_EQ((unsigned)v >> 16, 0x5a5au);
  p.close(fds[0]);
  p.close(fds[1]);
}

TEST_F(SockTest, GenericOptions) {
  int fd = (int)s->socket(AF_UNIX, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  // Buffer sizes are doubled and kept in bounds: 5000 becomes 10000, 1 is raised to the minimum,
  // and 1 << 30 is cut to SK_MAX_BUF before doubling. A low-water mark of 0 becomes 1, and
  // SO_KEEPALIVE reads back as a flag.
  struct {
    int opt, set, want;
  } cases[] = {
      {SO_SNDBUF, 5000, 10000}, {SO_SNDBUF, 1, SOCK_MIN_SNDBUF},
      {SO_RCVBUF, 5000, 10000}, {SO_RCVBUF, 1 << 30, 2 * SK_MAX_BUF},
      {SO_RCVLOWAT, 0, 1},      {SO_RCVLOWAT, 7, 7},
      {SO_PRIORITY, 3, 3},      {SO_KEEPALIVE, 9, 1},
      {SO_REUSEADDR, 1, 1},
  };
  for (auto &c : cases) {
    EXPECT_EQ(s->setopt(fd, SOL_SOCKET, c.opt, c.set), 0) << c.opt;
    int v, len = 4;
    EXPECT_EQ(s->getopt(fd, SOL_SOCKET, c.opt, &v, &len), 0);
    EXPECT_EQ(v, c.want) << c.opt << " set " << c.set;
  }
  int v, len = 4;
  EXPECT_EQ(s->getopt(fd, SOL_SOCKET, SO_TYPE, &v, &len), 0);
  EXPECT_EQ(v, SOCK_DGRAM);
  EXPECT_EQ(s->getopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &len), 0);
  EXPECT_EQ(v, AF_UNIX);
  EXPECT_EQ(s->getopt(fd, SOL_SOCKET, SO_ERROR, &v, &len), 0);
  EXPECT_EQ(v, 0);
  p.close(fd);
  fd = (int)s->socket(AF_UNIX, SOCK_STREAM);
  len = 4;
  EXPECT_EQ(s->getopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
  // No size was set on this socket, so it reports the default, which is not doubled.
  EXPECT_EQ(v, 212992);
  p.close(fd);
}

TEST_F(SockTest, UnixStreamDataShutdownAndEndOfFile) {
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, fds));
  EXPECT_EQ(s->send(fds[0], "hello "), 6);
  EXPECT_EQ(s->send(fds[0], "world"), 5);
  int n;
  EXPECT_EQ(s->ioctl_int(fds[1], FIONREAD, &n), 0);
  EXPECT_EQ(n, 11);
  std::string got;
  // Takes all 6 bytes of the first send and 2 of the second, leaving the 3 that FIONREAD reports
  // next.
  EXPECT_EQ(s->recv(fds[1], &got, 8), 8);  // across two skbs
  EXPECT_EQ(got, "hello wo");
  EXPECT_EQ(s->ioctl_int(fds[1], FIONREAD, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(s->recv(fds[1], &got, 8), 3);
  // An empty queue gives -EAGAIN while the peer is open, and end of file only once it has closed.
  EXPECT_EQ(s->recv(fds[1], &got, 8, MSG_DONTWAIT), -EAGAIN);
  p.close(fds[0]);
  EXPECT_EQ(s->recv(fds[1], &got, 8), 0);
  p.close(fds[1]);
}

TEST_F(SockTest, UnixCloseWithUnreadDataResetsPeer) {
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, fds));
  EXPECT_EQ(s->send(fds[1], "unread"), 6);
  // The unread bytes lie in the queue of the end being closed, which is what turns the close into
  // a reset.
  p.close(fds[0]);
  std::string got;
  EXPECT_EQ(s->recv(fds[1], &got, 8), -ECONNRESET);
  // The reset is reported once; after it the socket reads as end of file.
  EXPECT_EQ(s->recv(fds[1], &got, 8), 0);
  p.close(fds[1]);
}

TEST_F(SockTest, UnixWriterBlocksWhenFullAndWakesWhenDrained) {
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, fds));
  // A small buffer fills after a few sends.
  EXPECT_EQ(s->setopt(fds[0], SOL_SOCKET, SO_SNDBUF, 8192), 0);
  long total = 0, r;
  while ((r = s->send(fds[0], std::string(1024, 'x'), MSG_DONTWAIT)) > 0) total += r;
  EXPECT_EQ(r, -EAGAIN);
  EXPECT_GT(total, 0);
  uint64_t pfd = p.alloc(8);
  struct pollfd pf = {fds[0], POLLOUT, 0};
  p.write_mem(pfd, &pf, 8);
  // Poll must agree with the failed send: a full socket is not writable.
  EXPECT_EQ(p.poll(pfd, 1, 0), 0);
  auto writer = p.spawn_thread();
  auto w = writer.async([&](Proc &t) {
    // The thread gets a Sock of its own instead of sharing the one the main thread reads with.
    Sock ws(t);
    return ws.send(fds[0], std::string(1024, 'y'));
  });
  std::string got;
  // Reads exactly what was queued before the writer started. The writer may wake in the middle of
  // this, so asking for more could swallow part of its 1024 bytes and break the check below.
  long drained = 0;
  while (drained < total) drained += s->recv(fds[1], &got, (size_t)(total - drained));  // not the new bytes
  // Waits for the blocked send to finish, so its data is surely queued before the next read.
  EXPECT_EQ(w.get(), 1024);
  EXPECT_EQ(s->recv(fds[1], &got, 65536), 1024);
  EXPECT_EQ(p.poll(pfd, 1, 0), 1);
  writer.exit(0);
  p.close(fds[0]);
  p.close(fds[1]);
}

TEST_F(SockTest, UnixDgramAndSeqpacketBoundaries) {
  for (int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
    int fds[2];
    ASSERT_TRUE(s->pair(AF_UNIX, type, fds));
    EXPECT_EQ(s->send(fds[0], "1234567"), 7);
    EXPECT_EQ(s->send(fds[0], "123456789"), 9);
    int n;
    EXPECT_EQ(s->ioctl_int(fds[1], FIONREAD, &n), 0);
    // A datagram socket reports only the next message, 7 bytes; a seqpacket socket reports
    // everything queued, 7 + 9 = 16.
    EXPECT_EQ(n, type == SOCK_DGRAM ? 7 : 16);
    std::string got;
    EXPECT_EQ(s->recv(fds[1], &got, 100), 7);
    EXPECT_EQ(s->recv(fds[1], &got, 4), 4);  // the rest of the record is dropped
    EXPECT_EQ(got, "1234");
    EXPECT_EQ(s->recv(fds[1], &got, 100, MSG_DONTWAIT), -EAGAIN);
    p.close(fds[0]);
    // Only the seqpacket pair is checked for end of file after the peer has closed.
    if (type == SOCK_SEQPACKET) {
      EXPECT_EQ(s->recv(fds[1], &got, 100), 0);
    }
    p.close(fds[1]);
  }
}

TEST_F(SockTest, UnixListenConnectAcceptInOrder) {
  int l = (int)s->socket(AF_UNIX, SOCK_STREAM);
  // The leading zero byte makes this an abstract name with no file behind it. The explicit length
  // 4 is needed because a plain C string would end at that byte.
  EXPECT_EQ(s->bind_unix(l, std::string("\0srv", 4)), 0);
  int dup = (int)s->socket(AF_UNIX, SOCK_STREAM);
  EXPECT_EQ(s->bind_unix(dup, std::string("\0srv", 4)), -EADDRINUSE);
  EXPECT_EQ(s->connect_unix(dup, "/no/such"), -ECONNREFUSED);
  EXPECT_EQ(p.syscall(NR_listen, l, 4), 0);
  int c1 = (int)s->socket(AF_UNIX, SOCK_STREAM), c2 = (int)s->socket(AF_UNIX, SOCK_STREAM);
  EXPECT_EQ(s->connect_unix(c1, std::string("\0srv", 4)), 0);
  EXPECT_EQ(s->connect_unix(c2, std::string("\0srv", 4)), 0);
  // Both connections count against the listener until they are accepted, and the count is back to
  // 0 after that.
  EXPECT_EQ(s->sk_of(l)->sk_ack_backlog, 2);
  // Data sent before the accept waits in the connection. "one" arriving on a1 and "two" on a2
  // shows that accept keeps the order of the connects.
  EXPECT_EQ(s->send(c1, "one"), 3);
  EXPECT_EQ(s->send(c2, "two"), 3);
  int a1 = (int)p.syscall(NR_accept, l, 0, 0), a2 = (int)p.syscall(NR_accept, l, 0, 0);
  ASSERT_GE(a1, 0);
  ASSERT_GE(a2, 0);
  std::string got;
  EXPECT_EQ(s->recv(a1, &got, 10), 3);
  EXPECT_EQ(got, "one");
  EXPECT_EQ(s->recv(a2, &got, 10), 3);
  EXPECT_EQ(got, "two");
  EXPECT_EQ(s->sk_of(l)->sk_ack_backlog, 0);
  // An unaccepted connection when the listener goes: the client sees a reset.
  int c3 = (int)s->socket(AF_UNIX, SOCK_STREAM);
  EXPECT_EQ(s->connect_unix(c3, std::string("\0srv", 4)), 0);
  // c3 is left open on purpose, since closing the listener is what has to reset it.
  for (int fd : {l, dup, c1, c2, a1, a2}) p.close(fd);
  EXPECT_EQ(s->recv(c3, &got, 10), -ECONNRESET);
  p.close(c3);
}

TEST_F(SockTest, SocketCallsRejectBadInput) {
  EXPECT_EQ(s->socket(99, SOCK_STREAM), -EAFNOSUPPORT);
  EXPECT_EQ(s->socket(AF_UNIX, 99), -EINVAL);
  EXPECT_EQ(s->socket(AF_UNIX, SOCK_STREAM, 7), -EPROTONOSUPPORT);
  EXPECT_EQ(p.syscall(NR_listen, 0, 1), -EBADF);
  int fd = (int)s->socket(AF_UNIX, SOCK_STREAM);
  EXPECT_EQ(s->send(fd, "x"), -ENOTCONN);
  // The length is refused before the null address is read; otherwise the error would be -EFAULT.
  EXPECT_EQ(p.syscall(NR_bind, fd, 0, 1000), -EINVAL);
  p.close(fd);
}
}  // namespace

namespace {
using namespace nettest;

class SockKernelTest : public SockTest {};

// A sock must be freed to the cache it was allocated from, even if its protocol was replaced in
// between. The live count of the TCP cache has to return to where it began.
TEST_F(SockKernelTest, SockReturnsToItsCreatorsCacheAfterProtocolSwitch) {
  long before = kmem_cache_live(tcp_prot.slab);
  // Never registered, so it has no cache of its own: freeing through sk_prot instead of
  // sk_prot_creator would have nowhere to put the sock.
  static struct proto other = [] {
    struct proto pr = {};
    strcpy(pr.name, "OTHER");
    pr.obj_size = sizeof(struct tcp_sock);
    return pr;
  }();
  p.run([&] {
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &tcp_prot);
    EXPECT_EQ(kmem_cache_live(tcp_prot.slab), before + 1);
    sk->sk_prot = &other;
    EXPECT_EQ(sk->sk_prot_creator, &tcp_prot);
    sk_free(sk);
    return 0L;
  });
  EXPECT_EQ(kmem_cache_live(tcp_prot.slab), before);
  EXPECT_STREQ(kmem_cache_name(tcp_prot.slab), "TCP");
  EXPECT_STREQ(kmem_cache_name(unix_proto.slab), "UNIX");
}

// sendpage holds the page while the data is queued and lets go once it is read.
TEST_F(SockKernelTest, SendpageHoldsThePageUntilRead) {
  struct page *page = (struct page *)p.run([] {
    struct page *pg = alloc_page(GFP_KERNEL);
    memcpy(page_address(pg), "page-data!", 10);
    return (long)pg;
  });
  // The lookup takes a reference on the socket, which is dropped again before returning; the
  // page's own count is left to the send.
  auto send_page = [&](int fd, int off, size_t n) {
    return p.run([&] {
      int err;
      struct socket *so = sockfd_lookup(fd, &err);
      long r = kernel_sendpage(so, page, off, n, 0);
      sockfd_put(so);
      return r;
    });
  };
  int ufd[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, ufd));
  int port;
  int l = (int)s->socket(AF_INET, SOCK_STREAM);
  ASSERT_EQ(s->inet(NR_bind, l, 0), 0);
  ASSERT_EQ(p.syscall(NR_listen, l, 1), 0);
  port = s->port_of(l);
  int c = (int)s->socket(AF_INET, SOCK_STREAM);
  ASSERT_EQ(s->inet(NR_connect, c, (uint16_t)port), 0);
  int a = (int)p.syscall(NR_accept, l, 0, 0);
  // The same steps run over a UNIX pair and a TCP connection. Each round must end with the page
  // count at 1, or the next one fails at its first check.
  for (auto [w, r] : {std::pair{ufd[0], ufd[1]}, std::pair{c, a}}) {
    EXPECT_EQ(page_count(page), 1);
    // Offset 5 of "page-data!" is "data!", so the first read takes "dat" and the second gets "a!".
    EXPECT_EQ(send_page(w, 5, 5), 5);
    EXPECT_EQ(page_count(page), 2);
    int n;
    EXPECT_EQ(s->ioctl_int(r, FIONREAD, &n), 0);
    EXPECT_EQ(n, 5);
    std::string got;
    EXPECT_EQ(s->recv(r, &got, 3), 3);
    EXPECT_EQ(page_count(page), 2);  // two bytes still queued
    EXPECT_EQ(s->recv(r, &got, 10), 2);
    EXPECT_EQ(got, "a!");
    EXPECT_EQ(page_count(page), 1);
  }
  // Closed before the page is freed, so no socket can still hold it.
  for (int fd : {ufd[0], ufd[1], c, a, l}) p.close(fd);
  p.run([&] {
    __free_page(page);
    return 0L;
  });
}

TEST_F(SockKernelTest, KernelSendAndReceiveUseKernelBuffers) {
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_DGRAM, fds));
  long r = p.run([&] {
    int err;
    struct socket *a = sockfd_lookup(fds[0], &err), *b = sockfd_lookup(fds[1], &err);
    char out[] = "kernel", in[16] = {};
    // The 6 leaves out the terminating zero. The receiving buffer starts zeroed, so it still reads
    // as a string.
    struct kvec v = {out, 6}, w = {in, sizeof(in)};
    struct msghdr m = {};
    long sent = kernel_sendmsg(a, &m, &v, 1, 6);
    struct msghdr m2 = {};
    long got = kernel_recvmsg(b, &m2, &w, 1, sizeof(in), MSG_DONTWAIT);
    EXPECT_STREQ(in, "kernel");
    int val = 1, len = 4;
    EXPECT_EQ(kernel_setsockopt(a, SOL_SOCKET, SO_RESET_ON_CLOSE, (char *)&val, 4), 0);
    // Cleared first, so the 1 below has to come from the socket.
    val = 0;
    EXPECT_EQ(kernel_getsockopt(a, SOL_SOCKET, SO_RESET_ON_CLOSE, (char *)&val, &len), 0);
    EXPECT_EQ(val, 1);
    sockfd_put(a);
    sockfd_put(b);
    // Packs both counts into the one long that p.run returns: 6 * 100 + 6 = 606.
    return sent * 100 + got;
  });
  EXPECT_EQ(r, 606);
  p.close(fds[0]);
  p.close(fds[1]);
}

TEST_F(SockKernelTest, AsyncNotificationsAreRecordedPerSocket) {
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, fds));
  // Fetched while both ends are open and used after the peer has closed; it belongs to fds[1], so
  // it must not be used after that one closes.
  struct socket *rd = s->sk_of(fds[1])->sk_socket;
  EXPECT_EQ(s->send(fds[0], "x"), 1);
  EXPECT_EQ(rd->khost_async[POLL_IN], 1u);
  p.close(fds[0]);
  // Closing the peer is recorded as a hang-up on the end that stays open.
  EXPECT_EQ(rd->khost_async[POLL_HUP], 1u);
  p.close(fds[1]);
}
}  // namespace

namespace {
using namespace nettest;

TEST_F(SockTest, BlockedReceiveEndsOnSignalAndPeekKeepsData) {
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, fds));
  auto t = p.spawn_thread();
  auto r = t.async([&](Proc &self) {
    Sock ts(self);
    return ts.recv(fds[1], nullptr, 10);
  });
  // The signal is held back until the receiver is on this wait queue; sent earlier, it would not
  // interrupt a sleeping receive.
  struct sock *sk = s->sk_of(fds[1]);
  while (!waitqueue_active(sk_sleep(sk))) std::this_thread::yield();
  t.signal(10);
  EXPECT_EQ(r.get(), -EINTR);
  t.exit(0);
  EXPECT_EQ(s->send(fds[0], "peekaboo"), 8);
  std::string got;
  EXPECT_EQ(s->recv(fds[1], &got, 4, MSG_PEEK), 4);
  EXPECT_EQ(got, "peek");
  // The peek took nothing, so the next read returns all 8 bytes from the start.
  EXPECT_EQ(s->recv(fds[1], &got, 100), 8);
  EXPECT_EQ(got, "peekaboo");
  p.close(fds[0]);
  p.close(fds[1]);
}
}  // namespace
