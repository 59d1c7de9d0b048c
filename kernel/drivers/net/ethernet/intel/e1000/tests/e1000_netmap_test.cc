// e1000 on nic-lab: the hook positions in the driver's operations, the receive buffer length
// by MTU, and a down interface refusing netmap mode.
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/e1000/e1000.h"

namespace {

class E1000Netmap : public IntelNicTest {
 protected:
  static e1000::e1000_adapter *adapter() { return (e1000::e1000_adapter *)netdev_priv(dev("eth0")); }
};

// Trace steps as the driver names them, each beside where the hook table places its call.
struct HookCase {
  const char *operation;
  std::vector<std::string> steps;
};

TEST_F(E1000Netmap, HookPositionsInTheDriverOperations) {
  // probe: attach after register_netdev and the bus information line, before the carrier goes off.
  EXPECT_EQ(khost_trace_expect_sequence(
                dev("eth0"), {"register_netdev", "bus information line", "e1000_netmap_attach", "carrier off"}),
            "");
  const HookCase cases[] = {
      // open: the rings go to users after interrupts and the queue, before the link interrupt.
      {"open",
       {"receive unit configured", "receive refill", "open", "interrupts enabled", "transmit queue started",
        "netmap_enable_all_rings", "link interrupt fired"}},
      // MTU change while running: down (rings disabled right after receives stop), the length, up.
      {"mtu",
       {"receives disabled", "netmap_disable_all_rings", "transmit queue stopped", "down",
        "receive buffer length chosen", "receive unit configured", "receive refill", "up", "interrupts enabled",
        "transmit queue started", "netmap_enable_all_rings", "link interrupt fired"}},
      {"close", {"receives disabled", "netmap_disable_all_rings", "transmit queue stopped", "down"}},
  };
  for (const HookCase &c : cases) {
    khost_trace_clear(dev("eth0"));
    std::string op = c.operation;
    k([&] {
      rtnl_lock();
      if (op == "open") dev_open(dev("eth0"));
      if (op == "mtu") dev_set_mtu(dev("eth0"), 1400);
      if (op == "close") dev_close(dev("eth0"));
      rtnl_unlock();
      return 0L;
    });
    EXPECT_EQ(khost_trace_expect_sequence(dev("eth0"), c.steps), "") << c.operation;
  }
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

}  // namespace
