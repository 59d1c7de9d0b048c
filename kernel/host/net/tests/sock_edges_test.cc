// Inputs at the edges of the socket layer: buffer sizes from any int, and a TCP end that
// sends after its peer has closed.
#include <gtest/gtest.h>
#include <climits>
#include "net/tests/net_test_util.h"
#include "net/tcp.h"

namespace {
using namespace nettest;

using SockEdges = SockProcTest;

TEST_F(SockEdges, BufferSizesAreCappedDoubledAndFlooredForEveryInt) {
  int fd = (int)s->socket(AF_INET, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  // As unsigned, a negative value is above the cap and asks for the most.
  struct {
    int set, sndbuf, rcvbuf;
  } cases[] = {
      {-1, 2 * SK_MAX_BUF, 2 * SK_MAX_BUF},
      {INT_MIN, 2 * SK_MAX_BUF, 2 * SK_MAX_BUF},
      {INT_MIN / 2 - 1, 2 * SK_MAX_BUF, 2 * SK_MAX_BUF},
      {INT_MAX, 2 * SK_MAX_BUF, 2 * SK_MAX_BUF},
      {SK_MAX_BUF + 1, 2 * SK_MAX_BUF, 2 * SK_MAX_BUF},
      {SK_MAX_BUF, 2 * SK_MAX_BUF, 2 * SK_MAX_BUF},
      {SK_MAX_BUF - 1, 2 * SK_MAX_BUF - 2, 2 * SK_MAX_BUF - 2},
      {SOCK_MIN_RCVBUF / 2, SOCK_MIN_SNDBUF, SOCK_MIN_RCVBUF},
      {SOCK_MIN_SNDBUF / 2 + 1, SOCK_MIN_SNDBUF + 2, SOCK_MIN_SNDBUF + 2},
      {0, SOCK_MIN_SNDBUF, SOCK_MIN_RCVBUF},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(s->setopt(fd, SOL_SOCKET, SO_SNDBUF, c.set), 0);
    EXPECT_EQ(s->setopt(fd, SOL_SOCKET, SO_RCVBUF, c.set), 0);
    int v, len = 4;
    EXPECT_EQ(s->getopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
    EXPECT_EQ(v, c.sndbuf);
    EXPECT_EQ(s->getopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
    EXPECT_EQ(v, c.rcvbuf);
  }
  p.close(fd);
}

// The closed end answers the data with a reset and is gone: every sock is freed, which
// the clean-kernel check sees through the tcp_socks probe.
TEST_F(SockEdges, SendAfterThePeersCloseResetsAndFreesBothEnds) {
  int l = (int)s->socket(AF_INET, SOCK_STREAM);
  ASSERT_EQ(s->inet(NR_bind, l, 0), 0);
  ASSERT_EQ(p.syscall(NR_listen, l, 8), 0);
  int c = (int)s->socket(AF_INET, SOCK_STREAM);
  ASSERT_EQ(s->inet(NR_connect, c, (uint16_t)s->port_of(l)), 0);
  int a = (int)p.syscall(NR_accept, l, 0, 0);
  ASSERT_GE(a, 0);
  p.close(l);
  p.close(c);
  // The data is accepted before the reset comes back, as on the platform; the reset then
  // shows once, and after it the connection is closed.
  EXPECT_EQ(s->send(a, std::string(297, 'h'), MSG_DONTWAIT), 297);
  EXPECT_EQ(s->send(a, "x", MSG_DONTWAIT), -ECONNRESET);
  EXPECT_EQ(s->send(a, "x", MSG_DONTWAIT), -EPIPE);
  EXPECT_EQ(tcp_live_socks(), 1);
  p.close(a);
  EXPECT_EQ(tcp_live_socks(), 0);
}
}  // namespace
