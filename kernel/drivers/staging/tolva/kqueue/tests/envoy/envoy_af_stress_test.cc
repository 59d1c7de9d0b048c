// Stress on the socket layer in real-time mode, bounded in time: frames received in NET_RX
// softirq while punt sockets are created, registered, read and closed; pairs closed from
// both ends at once. No leak (the clean-kernel check) and no lockcheck report.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "envoy_af_probe.h"
#include "envoy_stress_support.h"

using ktest::Kernel;
using ktest::Proc;

namespace {
enum : unsigned { NR_socket = 41, NR_recvfrom = 45, NR_socketpair = 53, NR_setsockopt = 54 };
}

class EnvoyAfStress : public PuntStressTest {
 protected:
  void bring_up() override {
    envaf_register_protocols();
    envaf_netdevs_up();
  }
  void take_down() override {
    envaf_netdevs_down();
    envaf_unregister_protocols();
  }
};

TEST_F(EnvoyAfStress, FramesWhileClientsComeAndGo) {
  ASSERT_EQ(punt_set_interface_2(p), 0);
  PuntClientOps ops;
  ops.open = [](Proc &me, int, uint64_t v, int *s) {
    int fd = (int)me.syscall(NR_socket, AF_ENVOY, 5, ENVOY_PROTO_PUNT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(me.syscall(NR_setsockopt, fd, SOL_ENVOY, PUNT_OPT_REASON, v, 4), 0);
    *s = fd;
  };
  ops.recv = [](Proc &me, int fd, uint64_t buf) { return me.syscall(NR_recvfrom, fd, buf, 4096, 0, 0, 0); };
  ops.close = [](Proc &me, int fd) { me.close(fd); };
  long sent = punt_frames_while_clients_come_and_go(
      [](Proc &me, const std::vector<uint8_t> &body) {
        me.run([&] { return envaf_inject(2, ETH_P_PUNT, body.data(), body.size()); });
      },
      ops);
  EXPECT_GT(sent, 0);
  EXPECT_EQ((long)p.run([] { return (long)envt_punt_counter(PUNT_RX); }), sent);
}

TEST_F(EnvoyAfStress, PairClosedFromBothEnds) {
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  uint64_t v = p.alloc(8);
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
    ASSERT_EQ(p.syscall(NR_socketpair, AF_ENVOY, 5, ENVAF_MSGPROTO, v), 0);
    int x = p.get<int32_t>(v), y = p.get<int32_t>(v + 4);
    p.run([=] { return envaf_queue_msgs(x, 2, 10) + envaf_queue_msgs(y, 2, 10); });
    Proc other = p.spawn_thread();  // shares the descriptor table
    std::thread t([&] { other.close(y); });
    p.close(x);
    t.join();
    other.exit(0);
    rounds++;
  }
  EXPECT_GT(rounds, 0);
}
