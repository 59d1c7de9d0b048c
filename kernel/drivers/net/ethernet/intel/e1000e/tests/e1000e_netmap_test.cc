// e1000e on nic-lab (eth2, cabled to eth3): the hook positions in the driver's operations, the
// receive buffer length with packet split off, and the FCS rule of the receive sync.
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/e1000e/e1000e.h"

namespace {

class E1000eNetmap : public IntelNicTest {
 protected:
  static e1000e::e1000_adapter *adapter() { return (e1000e::e1000_adapter *)netdev_priv(dev("eth2")); }
};

TEST_F(E1000eNetmap, HookPositionsInTheDriverOperations) {
  // probe: attach right after register_netdev, before the carrier goes off.
  EXPECT_EQ(khost_trace_expect_sequence(dev("eth2"), {"register_netdev", "e1000_netmap_attach", "carrier off"}), "");
  expect_traces(
      "eth2",
      {
          {"open",
           {"receive unit configured", "receive refill", "interrupts enabled", "transmit queue started",
            "idle check armed", "netmap_enable_all_rings", "link interrupt fired"}},
          // down: after receives and the transmit queue stop, before transmits are disabled.
          {"mtu",
           {"receives disabled", "transmit queue stopped", "netmap_disable_all_rings", "transmits disabled", "down",
            "receive buffer length chosen", "receive unit configured", "receive refill", "up", "interrupts enabled",
            "transmit queue started", "netmap_enable_all_rings", "link interrupt fired"}},
          {"close",
           {"receives disabled", "transmit queue stopped", "netmap_disable_all_rings", "transmits disabled", "down"}},
      });
}

TEST_F(E1000eNetmap, ReceiveBufferLengthWithPacketSplitOff) {
  for (int mtu : {1500, 9000}) {
    k([&] {
      rtnl_lock();
      dev_set_mtu(dev("eth2"), mtu);
      dev_open(dev("eth2"));
      dev_close(dev("eth2"));
      rtnl_unlock();
      return 0L;
    });
    EXPECT_EQ(adapter()->rx_buffer_len, 2048u) << mtu;
    EXPECT_EQ(adapter()->rx_ps_pages, 0) << mtu;
  }
}

TEST_F(E1000eNetmap, SlotLengthsFollowTheCrcStripBit) {
  for (bool strip : {true, false}) {
    adapter()->flags2 = strip ? e1000e::FLAG2_CRC_STRIPPING : 0;
    ASSERT_EQ(up("eth2"), 0);
    nmt::NetmapUser u(p);
    session(u, "eth2");
    ASSERT_EQ(u.enable(), 0);
    settle();
    k([&] { return (long)khost_nic_inject(khost_board_port(2), 0, intel_frame(100, 1)); });
    settle();
    ASSERT_EQ(u.rxsync(), 0);
    ASSERT_EQ(u.ring_u32(false, 0, nmt::RING_AVAIL), 1u);
    nmt::Slot s = u.slot(false, 0, u.ring_u32(false, 0, nmt::RING_CUR));
    EXPECT_EQ(s.len, 100) << strip;  // the NIC or the sync takes the FCS off
    EXPECT_EQ(u.buffer(s.buf_idx, 0, 100), intel_frame(100, 1));
    EXPECT_EQ(adapter()->total_rx_packets, 1u);
    adapter()->total_rx_packets = 0;
    u.close();
    k([] {
      rtnl_lock();
      dev_close(dev("eth2"));
      rtnl_unlock();
      return 0L;
    });
  }
}

}  // namespace
