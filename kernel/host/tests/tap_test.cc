// The TAP endpoint in a private network namespace: a frame from the board reaches an AF_PACKET
// socket of the host kernel, and a datagram the host kernel sends to a neighbour arrives on
// the board's side as an ARP request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include "testing/fixture.h"
#include "linux/khost_dev.h"
#include "linux/khost_wire.h"

namespace {
class Tap : public KernelTest {};

TEST_F(Tap, FramesCrossBetweenTheBoardAndTheHostKernel) {
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a private network namespace needs root: " << strerror(errno);
  khost_link *l = khost_link_create("tap");
  khost_test_queue *board = khost_test_queue_attach(l, 0);
  int err = 0;
  khost_tap *tap = khost_tap_attach(l, 1, "ktap0", "10.9.8.1", 24, &err);
  ASSERT_NE(tap, nullptr) << "cannot make a TAP (/dev/net/tun, root): " << strerror(-err);
  int ps = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x0003 /* ETH_P_ALL */));
  ASSERT_GE(ps, 0) << strerror(errno);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(0x0003);
  sll.sll_ifindex = (int)if_nametoindex("ktap0");
  ASSERT_EQ(bind(ps, (struct sockaddr *)&sll, sizeof(sll)), 0) << strerror(errno);
  struct timeval tv = {2, 0};
  setsockopt(ps, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Board to host.
  std::vector<u8> f(60, 0);
  memset(f.data(), 0xff, 6);
  f[6] = 0x02, f[11] = 0x42;
  f[12] = 0x95, f[13] = 0x00;
  f[20] = 0x77;
  khost_test_queue_send(board, f);
  u8 buf[2048];
  ssize_t n = 0;
  do n = recv(ps, buf, sizeof(buf), 0);
  while (n > 0 && !(buf[12] == 0x95 && buf[13] == 0x00));
  ASSERT_EQ(n, 60) << strerror(errno);
  EXPECT_EQ(memcmp(buf, f.data(), 60), 0);
  // Host to board: a datagram to a neighbour starts with an ARP request for it.
  int us = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.9.8.2", &to.sin_addr);
  ASSERT_EQ(sendto(us, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)), 1) << strerror(errno);
  std::vector<std::vector<u8>> got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.empty() && std::chrono::steady_clock::now() < until) {
    khost_run_devices();
    for (auto &g : khost_test_queue_take(board))
      if (g.size() >= 14 && g[12] == 0x08 && g[13] == 0x06) got.push_back(g);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 42u);
  EXPECT_EQ(got[0][21], 1);                            // request
  EXPECT_EQ(memcmp(&got[0][38], &to.sin_addr, 4), 0);  // for the neighbour
  close(us);
  close(ps);
  khost_tap_free(tap);
  khost_test_queue_free(board);
  khost_link_destroy(l);
}
}  // namespace
