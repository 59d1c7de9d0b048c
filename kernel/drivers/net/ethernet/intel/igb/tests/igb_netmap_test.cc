// igb on nic-lab (eth4, cabled to eth5): the hook positions, the receive set-up (zero header
// addresses, the size field) and the discard
// of frames longer than one buffer outside netmap mode.
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/igb/igb.h"

namespace {

class IgbNetmap : public IntelNicTest {
 protected:
  static igb::igb_adapter *adapter() { return (igb::igb_adapter *)netdev_priv(dev("eth4")); }
};

TEST_F(IgbNetmap, HookPositionsInTheDriverOperations) {
  // probe: attach after register_netdev and the carrier going off, before the connection line.
  EXPECT_EQ(khost_trace_expect_sequence(dev("eth4"),
                                        {"register_netdev", "carrier off", "igb_netmap_attach", "connection line"}),
            "");
  EXPECT_EQ(adapter()->num_rx_queues, 4);
  khost_trace_clear(dev("eth4"));
  ASSERT_EQ(up("eth4"), 0);
  EXPECT_EQ(khost_trace_expect_sequence(
                dev("eth4"), {"receive unit configured", "open", "interrupts enabled", "transmit queue started",
                              "netmap_enable_all_rings", "watchdog scheduled"}),
            "");
  khost_trace_clear(dev("eth4"));
  k([] {
    rtnl_lock();
    dev_close(dev("eth4"));
    rtnl_unlock();
    return 0L;
  });
  EXPECT_EQ(khost_trace_expect_sequence(
                dev("eth4"), {"receives disabled", "netmap_disable_all_rings", "transmit queue stopped", "down"}),
            "");
}

TEST_F(IgbNetmap, ReceiveSetUpInNetmapMode) {
  ASSERT_EQ(up("eth4"), 0);
  // The size field holds the buffer length in whole KiB.
  EXPECT_EQ(k([] { return (long)readl(adapter()->hw_addr + nic::queue_block(false, 0) + nic::Q_SRRCTL); }), 2);
  nmt::NetmapUser u(p);
  session(u, "eth4");
  ASSERT_EQ(u.enable(), 0);
  settle();
  auto header_addresses = [] {
    long nonzero = 0;
    for (int q = 0; q < adapter()->num_rx_queues; q++)
      for (u32 i = 0; i < adapter()->rx_ring[q]->count; i++) {
        u64 h;
        memcpy(&h, intel_desc(adapter()->rx_ring[q], i) + 8, 8);
        nonzero += h != 0;
      }
    return nonzero;
  };
  EXPECT_EQ(k(header_addresses), 0);
  u.close();
}

TEST_F(IgbNetmap, AFrameLongerThanOneBufferIsDroppedWhole) {
  ASSERT_EQ(up("eth4"), 0);
  ASSERT_EQ(up("eth5"), 0);
  settle();
  FrameSink sink;
  FrameSink::frames().clear();
  k([&] {
    dev_add_pack(&sink.pt);
    return 0L;
  });
  auto before = ktest::Kernel::count("igb: non netmap mode - non eop discard");
  k([] { return (long)khost_nic_inject(khost_board_port(4), 0, intel_frame(3000, 1)); });
  settle();
  EXPECT_EQ(ktest::Kernel::count("igb: non netmap mode - non eop discard") - before, 2);
  EXPECT_TRUE(FrameSink::frames().empty());
  k([] { return (long)khost_nic_inject(khost_board_port(4), 0, intel_frame(1000, 2)); });
  settle();
  EXPECT_EQ(FrameSink::frames(), (std::vector<std::vector<uint8_t>>{intel_frame(1000, 2)}));
  // Every buffer is back on the ring.
  EXPECT_EQ(k([] {
              struct intel_ring *r = adapter()->rx_ring[0];
              long held = 0;
              for (u32 i = 0; i < r->count; i++) held += r->buffer_info[i].skb != nullptr;
              return held;
            }),
            (long)adapter()->rx_ring[0]->count - 1);
  k([&] {
    dev_remove_pack(&sink.pt);
    return 0L;
  });
}

}  // namespace
