// Stress on the socket layer in real-time mode, bounded in time: frames received in NET_RX
// softirq while punt sockets are created, registered, read and closed; pairs closed from
// both ends at once. No leak (the clean-kernel check) and no lockcheck report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../envoy_uapi.h"
#include "envoy_af_probe.h"
#include "envoy_probe.h"
#include "punt_abi.h"
#include "testing/fixture.h"

using ktest::Kernel;
using ktest::Proc;

namespace {
// Runs the envoy socket layer under real concurrency, through system calls and injected frames.
// The fixture boots with real time, registers the protocols and brings the test devices up; its
// teardown checks counters and lockcheck before it takes them down again. One test injects frames
// from one thread while four clients open, read and close punt sockets until a shared stop flag is
// set. The other closes the two ends of a socket pair from two threads, round after round, for one
// second.
enum : unsigned { NR_socket = 41, NR_recvfrom = 45, NR_socketpair = 53, NR_setsockopt = 54 };
}

class EnvoyAfStress : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    auto c = KernelTest::boot_config();
    c.time = ktest::TimeMode::Real;
    return c;
  }
  void SetUp() override {
    KernelTest::SetUp();
    p = Proc::spawn("stress");
    p.run([] {
      envaf_register_protocols();
      envaf_netdevs_up();
      return 0L;
    });
  }
  void TearDown() override {
    // Has to run before the protocols are unregistered and after the test has joined its threads:
    // with every client socket closed, no punt frame may still be accounted as queued.
    EXPECT_EQ(p.run([] { return (long)envt_punt_counter(PUNT_QUEUED); }), 0);
    EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
    p.run([] {
      envaf_netdevs_down();
      envaf_unregister_protocols();
      return 0L;
    });
    p.exit(0);
    p = Proc();
    KernelTest::TearDown();
  }
  Proc p;
};

TEST_F(EnvoyAfStress, FramesWhileClientsComeAndGo) {
  uint64_t req = p.alloc(PUNT_REQUEST_SIZE);
  // The 2 in the list is the same number the receive thread passes to envaf_inject.
  auto b = punt::encode(punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)}));
  p.write_mem(req, b.data(), b.size());
  ASSERT_EQ(p.run([=] { return envt_punt_ioctl(PUNT_IOCTL_SET, req); }), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread rx([&] {
    Proc me = Proc::spawn("rx");
    for (int n = 0; !stop; n++) {
      // n % 4 cycles through the values 0 to 3, which the four clients register as their reason.
      // Frame 5 carries 1 and so matches client 1, if its socket is open then.
      auto body = punt::punt_body(uint16_t(n % 4), 64);
      me.run([&] { return envaf_inject(2, ETH_P_PUNT, body.data(), body.size()); });
      sent++;
    }
    me.exit(0);
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++) {
    clients.emplace_back([c, &stop] {
      Proc me = Proc::spawn("client");
      uint64_t v = me.alloc(4), buf = me.alloc(4096);
      me.put<int32_t>(v, c);
      while (!stop) {
        int fd = (int)me.syscall(NR_socket, AF_ENVOY, 5, ENVOY_PROTO_PUNT);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(me.syscall(NR_setsockopt, fd, SOL_ENVOY, PUNT_OPT_REASON, v, 4), 0);
        for (int r = 0; r < 3; r++) {
          me.put<int32_t>(buf, 0);
          long n = me.syscall(NR_recvfrom, fd, buf, 4096, 0, 0, 0);
          // No frame may have arrived since the socket was set up, so -EAGAIN is fine. Data has to
          // be whole 64-byte bodies: 192 passes as three, 100 would mean a torn frame.
          EXPECT_TRUE(n == -EAGAIN || (n > 0 && n % 64 == 0)) << n;
        }
        me.close(fd);
      }
      me.exit(0);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop = true;
  rx.join();
  for (auto &t : clients) t.join();
  EXPECT_GT(sent.load(), 0);
  // Exact, because the receive thread is joined and adds to sent once per finished injection.
  // Frames that found no matching client count too.
  EXPECT_EQ((long)p.run([] { return (long)envt_punt_counter(PUNT_RX); }), sent.load());
}

TEST_F(EnvoyAfStress, PairClosedFromBothEnds) {
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  uint64_t v = p.alloc(8);
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
    ASSERT_EQ(p.syscall(NR_socketpair, AF_ENVOY, 5, ENVAF_MSGPROTO, v), 0);
    int x = p.get<int32_t>(v), y = p.get<int32_t>(v + 4);
    // Both ends hold unread messages, so each close has a queue to purge while the other end goes
    // away.
    p.run([=] { return envaf_queue_msgs(x, 2, 10) + envaf_queue_msgs(y, 2, 10); });
    Proc other = p.spawn_thread();  // shares the descriptor table
    std::thread t([&] { other.close(y); });
    p.close(x);
    // The thread holds y and other by reference, so it must end before this round's variables do.
    t.join();
    other.exit(0);
    rounds++;
  }
  EXPECT_GT(rounds, 0);
}
