// Stress in real-time mode, bounded in time: frames from a receive thread while punt
// clients register, read and close; pairs released from both ends at once. Nothing may
// leak and lockcheck must stay quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "envoy_model.h"
#include "envoy_probe.h"
#include "punt_abi.h"
#include "testing/fixture.h"

using ktest::Kernel;
using ktest::Proc;
using Clock = std::chrono::steady_clock;

// Drives the socket model directly, by slot number through the envm calls, with no descriptors in
// between. The fixture boots with real time and registers the protocols; teardown demands that
// sockets, frames and queued punt entries are all back at zero before it unregisters them. One
// test feeds frames from a receive thread while four clients create, read and release sockets in
// their own slots until a stop flag is set. The other pairs slots 6 and 7 and releases them from
// two threads at once.
class EnvoyStress : public KernelTest {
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
      envm_register_protocols();
      return 0L;
    });
  }
  void TearDown() override {
    EXPECT_EQ(p.run([] { return envm_live(); }), 0);
    EXPECT_EQ(p.run([] { return envm_live_frames(); }), 0);
    EXPECT_EQ(p.run([] { return (long)envt_punt_counter(PUNT_QUEUED); }), 0);
    EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
    p.run([] {
      envm_unregister_protocols();
      return 0L;
    });
    p.exit(0);
    p = Proc();
    KernelTest::TearDown();
  }
  Proc p;
};

TEST_F(EnvoyStress, FramesWhileClientsComeAndGo) {
  uint64_t req = p.alloc(PUNT_REQUEST_SIZE);
  auto b = punt::encode(punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)}));
  p.write_mem(req, b.data(), b.size());
  ASSERT_EQ(p.run([=] { return envt_punt_ioctl(PUNT_IOCTL_SET, req); }), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread rx([&] {
    Proc me = Proc::spawn("rx");
    for (int n = 0; !stop; n++) {
      // Reasons run 0, 1, 2, 3, 0 and so on, so each client's registered value c turns up in every
      // fourth frame.
      auto body = punt::punt_body(uint16_t(n % 4), 64);
      me.run([&] { return envm_frame_rcv(body.data(), (uint32_t)body.size(), ETH_P_PUNT, 2); });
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
        // The client number is both the slot and the reason. Each thread keeps to its own slot, so
        // the clients meet only inside the code under test, never over a slot.
        int s = (int)me.run([=] { return (long)envm_sk_new_at(c, ENVOY_PROTO_PUNT); });
        EXPECT_EQ(s, c);
        EXPECT_EQ(me.run([=] { return envm_setsockopt(c, SOL_ENVOY, PUNT_OPT_REASON, v, 4); }), 0);
        for (int r = 0; r < 3; r++) {
          me.put<int32_t>(buf, 0);
          long n = me.run([=] { return envm_recv(c, buf, 4096); });
          // A read may find nothing yet, or return one or more whole 64-byte bodies; any other
          // length means a frame was cut or mixed.
          EXPECT_TRUE(n == -EAGAIN || (n > 0 && n % 64 == 0)) << n;
        }
        // The slot must be free again before the next turn asks envm_sk_new_at for the same
        // number.
        me.run([=] {
          envm_sk_release(c);
          return 0L;
        });
      }
      me.exit(0);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop = true;
  rx.join();
  for (auto &t : clients) t.join();
  EXPECT_GT(sent.load(), 0);
  // Every frame is counted once as received, and every queued one as read or purged.
  uint32_t rcv = (uint32_t)p.run([] { return (long)envt_punt_counter(PUNT_RX); });
  // The counter is read as 32 bits while sent is a long, so both are cut to 32 bits and still
  // agree if the count wraps.
  EXPECT_EQ(rcv, (uint32_t)sent.load());
}

TEST_F(EnvoyStress, PairReleasedFromBothEnds) {
  auto start = Clock::now();
  int rounds = 0;
  while (Clock::now() - start < std::chrono::milliseconds(1000)) {
    ASSERT_EQ(p.run([] { return (long)envm_sk_new_at(6, ENVM_MSGPROTO); }), 6);
    ASSERT_EQ(p.run([] { return (long)envm_sk_new_at(7, ENVM_MSGPROTO); }), 7);
    // The pair is fully set up before the second thread starts, so only the releases race. Reset
    // is set on slot 6 alone, and both queues hold messages, so the two ends enter release in
    // different states.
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
    // Without the join, the next round could ask for slot 7 while it is still being released.
    t.join();
    rounds++;
  }
  EXPECT_GT(rounds, 0);
}
