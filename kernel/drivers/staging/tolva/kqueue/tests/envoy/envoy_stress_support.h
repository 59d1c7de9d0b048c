#pragma once
// Shared pieces of the punt stress tests, for the socket layer and for the model under it:
// a real-time kernel with one process "stress" that brings the protocols up and checks at
// the end that nothing stays queued, and the run of frames while clients come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "common/envoy_probe.h"
#include "common/punt_abi.h"
#include "testing/fixture.h"

class PuntStressTest : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    auto c = KernelTest::boot_config();
    c.time = ktest::TimeMode::Real;
    return c;
  }
  void SetUp() override {
    KernelTest::SetUp();
    p = ktest::Proc::spawn("stress");
    p.run([this] {
      bring_up();
      return 0L;
    });
  }
  void TearDown() override {
    check_nothing_left();
    EXPECT_EQ(p.run([] { return (long)envt_punt_counter(PUNT_QUEUED); }), 0);
    EXPECT_EQ(ktest::Kernel::lockcheck_reports(), 0u);
    p.run([this] {
      take_down();
      return 0L;
    });
    p.exit(0);
    p = ktest::Proc();
    KernelTest::TearDown();
  }
  // Kernel side, in the context of p.
  virtual void bring_up() = 0;
  virtual void take_down() = 0;
  // Checks of the layer's own before the common ones.
  virtual void check_nothing_left() {}
  ktest::Proc p;
};

// Sets the punt interfaces to interface 2 only; the ioctl's result.
inline long punt_set_interface_2(ktest::Proc &p) {
  uint64_t req = p.alloc(PUNT_REQUEST_SIZE);
  auto b = punt::encode(punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)}));
  p.write_mem(req, b.data(), b.size());
  return p.run([=] { return envt_punt_ioctl(PUNT_IOCTL_SET, req); });
}

// How a client of one layer opens a punt socket for reason c, reads from it and closes it.
struct PuntClientOps {
  // Opens the socket and sets its reason from the word at `reason`; the socket in *s.
  std::function<void(ktest::Proc &me, int c, uint64_t reason, int *s)> open;
  std::function<long(ktest::Proc &me, int s, uint64_t buf)> recv;
  std::function<void(ktest::Proc &me, int s)> close;
};

// For one second: one thread injects frames of reasons 0..3 through inject while four
// clients open, read and close punt sockets. The number of frames injected.
inline long punt_frames_while_clients_come_and_go(
    const std::function<void(ktest::Proc &me, const std::vector<uint8_t> &body)> &inject, const PuntClientOps &ops) {
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread rx([&] {
    ktest::Proc me = ktest::Proc::spawn("rx");
    for (int n = 0; !stop; n++) {
      auto body = punt::punt_body(uint16_t(n % 4), 64);
      inject(me, body);
      sent++;
    }
    me.exit(0);
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++) {
    clients.emplace_back([c, &stop, &ops] {
      ktest::Proc me = ktest::Proc::spawn("client");
      uint64_t v = me.alloc(4), buf = me.alloc(4096);
      me.put<int32_t>(v, c);
      while (!stop) {
        int s = -1;
        ops.open(me, c, v, &s);
        if (::testing::Test::HasFatalFailure()) break;
        for (int r = 0; r < 3; r++) {
          me.put<int32_t>(buf, 0);
          long n = ops.recv(me, s, buf);
          EXPECT_TRUE(n == -EAGAIN || (n > 0 && n % 64 == 0)) << n;
        }
        ops.close(me, s);
      }
      me.exit(0);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop = true;
  rx.join();
  for (auto &t : clients) t.join();
  return sent.load();
}
