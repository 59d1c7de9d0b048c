// Stress in real-time mode, bounded in time: frames from a receive thread while punt
// clients register, read and close; pairs released from both ends at once. Nothing may
// leak and lockcheck must stay quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/envoy_model.h"
#include "envoy_stress_support.h"

using ktest::Kernel;
using ktest::Proc;
using Clock = std::chrono::steady_clock;

class EnvoyStress : public PuntStressTest {
 protected:
  void bring_up() override { envm_register_protocols(); }
  void take_down() override { envm_unregister_protocols(); }
  void check_nothing_left() override {
    EXPECT_EQ(p.run([] { return envm_live(); }), 0);
    EXPECT_EQ(p.run([] { return envm_live_frames(); }), 0);
  }
};

TEST_F(EnvoyStress, FramesWhileClientsComeAndGo) {
  ASSERT_EQ(punt_set_interface_2(p), 0);
  // Client c works on socket slot c.
  PuntClientOps ops;
  ops.open = [](Proc &me, int c, uint64_t v, int *s) {
    int slot = (int)me.run([=] { return (long)envm_sk_new_at(c, ENVOY_PROTO_PUNT); });
    EXPECT_EQ(slot, c);
    *s = c;
    EXPECT_EQ(me.run([=] { return envm_setsockopt(c, SOL_ENVOY, PUNT_OPT_REASON, v, 4); }), 0);
  };
  ops.recv = [](Proc &me, int c, uint64_t buf) { return me.run([=] { return envm_recv(c, buf, 4096); }); };
  ops.close = [](Proc &me, int c) {
    me.run([=] {
      envm_sk_release(c);
      return 0L;
    });
  };
  long sent = punt_frames_while_clients_come_and_go(
      [](Proc &me, const std::vector<uint8_t> &body) {
        me.run([&] { return envm_frame_rcv(body.data(), (uint32_t)body.size(), ETH_P_PUNT, 2); });
      },
      ops);
  EXPECT_GT(sent, 0);
  // Every frame is counted once as received, and every queued one as read or purged.
  uint32_t rcv = (uint32_t)p.run([] { return (long)envt_punt_counter(PUNT_RX); });
  EXPECT_EQ(rcv, (uint32_t)sent);
}

TEST_F(EnvoyStress, PairReleasedFromBothEnds) {
  auto start = Clock::now();
  int rounds = 0;
  while (Clock::now() - start < std::chrono::milliseconds(1000)) {
    ASSERT_EQ(p.run([] { return (long)envm_sk_new_at(6, ENVM_MSGPROTO); }), 6);
    ASSERT_EQ(p.run([] { return (long)envm_sk_new_at(7, ENVM_MSGPROTO); }), 7);
    p.run([] {
      envm_pair(6, 7);
      envm_set_reset(6, true);
      envm_queue(6, 10, false);
      envm_queue(7, 10, false);
      return 0L;
    });
    std::thread t([] {
      Proc me = Proc::spawn("closer");
      me.run([] {
        envm_sk_release(7);
        return 0L;
      });
      me.exit(0);
    });
    p.run([] {
      envm_sk_release(6);
      return 0L;
    });
    t.join();
    rounds++;
  }
  EXPECT_GT(rounds, 0);
}
