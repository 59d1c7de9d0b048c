// e1000 on nic-lab: the hook positions in the driver's operations, the receive buffer length
// by MTU, and a down interface refusing netmap mode.
#include <chrono>
#include <thread>

#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/e1000/e1000.h"

namespace {

class E1000Netmap : public IntelNicTest {
 protected:
  static e1000::e1000_adapter *adapter() { return (e1000::e1000_adapter *)netdev_priv(dev("eth0")); }
};

TEST_F(E1000Netmap, HookPositionsInTheDriverOperations) {
  // probe: attach after register_netdev and the bus information line, before the carrier goes off.
  EXPECT_EQ(khost_trace_expect_sequence(
                dev("eth0"), {"register_netdev", "bus information line", "e1000_netmap_attach", "carrier off"}),
            "");
  expect_traces(
      "eth0", {
                  // open: the rings go to users after interrupts and the queue, before the link interrupt.
                  {"open",
                   {"receive unit configured", "receive refill", "open", "interrupts enabled", "transmit queue started",
                    "netmap_enable_all_rings", "link interrupt fired"}},
                  // MTU change while running: down (rings disabled right after receives stop), the length, up.
                  {"mtu",
                   {"receives disabled", "netmap_disable_all_rings", "transmit queue stopped", "down",
                    "receive buffer length chosen", "receive unit configured", "receive refill", "up",
                    "interrupts enabled", "transmit queue started", "netmap_enable_all_rings", "link interrupt fired"}},
                  {"close", {"receives disabled", "netmap_disable_all_rings", "transmit queue stopped", "down"}},
              });
}

TEST_F(E1000Netmap, ReceiveBufferLengthAndADownInterface) {
  struct Case {
    int mtu;
    u32 len;
  } cases[] = {{1500, 1522}, {9000, 2048}, {1000, 2048}};
  for (const Case &c : cases) {
    k([&] {
      rtnl_lock();
      dev_set_mtu(dev("eth0"), c.mtu);
      rtnl_unlock();
      return 0L;
    });
    EXPECT_EQ(adapter()->rx_buffer_len, c.len) << c.mtu;
  }
  nmt::NetmapUser u(p);
  session(u, "eth0");
  EXPECT_LT(u.enable(), 0);  // eth0 is down
  u.close();
}

class E1000RealTime : public E1000Netmap {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig c = E1000Netmap::boot_config();
    c.time = ktest::TimeMode::Real;
    return c;
  }
  template <class Pred>
  static bool wait_for(Pred pred) {
    for (int i = 0; i < 10000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// An MTU change (down and up) while a transmit sync is held inside its tail write: the driver's
// down waits in netmap_disable_all_rings until the sync has left.
TEST_F(E1000RealTime, MtuChangeWaitsForTheTransmitSyncInsideTheTailWrite) {
  ASSERT_EQ(up("eth0"), 0);
  ASSERT_EQ(up("eth1"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth0");
  ASSERT_EQ(u.enable(), 0);
  ASSERT_TRUE(wait_for([&] { return k([] { return (long)netif_carrier_ok(dev("eth0")); }) != 0; }));
  khost_nic *port = khost_board_port(0);
  khost_nic_block_write(port, nic::queue_block(true, 0) + nic::Q_TAIL);
  ASSERT_EQ(send(u, {intel_frame(100, 1)}), 1u);
  ktest::Proc t = p.spawn_thread(), d = p.spawn_thread();
  ktest::Async sync = t.async([&](ktest::Proc &q) { return q.ioctl(u.fd, nmt::NIOCTXSYNC, 0); });
  // From here every path releases the write and collects both threads.
  EXPECT_TRUE(wait_for([&] { return khost_nic_write_blocked(port); }));
  ktest::Async mtu = d.async([](ktest::Proc &q) {
    return q.run([] {
      rtnl_lock();
      int rc = dev_set_mtu(dev("eth0"), 1400);
      rtnl_unlock();
      return (long)rc;
    });
  });
  EXPECT_TRUE(wait_for([&] {
    auto steps = khost_trace_get(dev("eth0"));
    return !steps.empty() && steps.back() == "netmap_disable_all_rings";
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(mtu.ready());  // still waiting for the sync
  auto steps = khost_trace_get(dev("eth0"));
  EXPECT_TRUE(!steps.empty() && steps.back() == "netmap_disable_all_rings");
  khost_nic_release_write(port);
  EXPECT_EQ(sync.get(), 0);
  EXPECT_EQ(mtu.get(), 0);
  EXPECT_EQ(k([] { return (long)dev("eth0")->mtu; }), 1400);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(khost_dma_reports(), 0u);
  t.exit(0);
  d.exit(0);
  u.close();
}

}  // namespace
