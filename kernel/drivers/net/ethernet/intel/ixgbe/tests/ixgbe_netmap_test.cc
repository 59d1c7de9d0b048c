// ixgbe on nic-lab (eth6 an 82599, cabled to eth7 an 82598): the hook positions, the receive
// set-up and buffer length, the 82598's transmit set-up without link, the transmit descriptor
// words, the back-walk reclaim, the carrier test of the syncs.
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"

namespace {

class IxgbeNetmap : public IntelNicTest {
 protected:
  static ixgbe::ixgbe_adapter *adapter(const char *name) { return (ixgbe::ixgbe_adapter *)netdev_priv(dev(name)); }
  static struct khost_nic *port6() { return khost_board_port(6); }
  void enabled(nmt::NetmapUser &u) {
    ASSERT_EQ(up("eth6"), 0);
    ASSERT_EQ(up("eth7"), 0);
    session(u, "eth6");
    ASSERT_EQ(u.enable(), 0);
    settle();
  }
};

TEST_F(IxgbeNetmap, ProbeMakesANetdevPerFunctionWithItsMacType) {
  EXPECT_EQ(adapter("eth6")->hw.mac.type, ixgbe::ixgbe_mac_82599EB);
  EXPECT_EQ(adapter("eth7")->hw.mac.type, ixgbe::ixgbe_mac_82598EB);
  EXPECT_EQ(adapter("eth6")->num_rx_queues, 4);
  EXPECT_EQ(dev("eth6")->num_tx_queues, 4u);
  EXPECT_EQ(dev("eth8"), nullptr);  // the virtual functions are another driver's
  // One netmap ring per queue each way, of ring 0's counts.
  EXPECT_EQ(NA(dev("eth6"))->num_tx_rings, 4u);
  EXPECT_EQ(NA(dev("eth6"))->num_rx_rings, 4u);
  EXPECT_EQ(NA(dev("eth6"))->num_rx_desc, adapter("eth6")->rx_ring[0]->count);
}

TEST_F(IxgbeNetmap, HookPositionsInTheDriverOperations) {
  // probe: the adapter as the last step.
  EXPECT_EQ(khost_trace_expect_sequence(dev("eth6"), {"register_netdev", "carrier off", "connection line",
                                                      "debug entries created", "ixgbe_netmap_attach"}),
            "");
  const std::vector<std::string> configure = {"transmit queue enable wait",
                                              "netmap_reset",
                                              "transmit queue enable wait",
                                              "netmap_reset",
                                              "transmit queue enable wait",
                                              "netmap_reset",
                                              "transmit queue enable wait",
                                              "netmap_reset",
                                              "receive unit configured",
                                              "receive refill",
                                              "receive refill",
                                              "receive refill",
                                              "receive refill"};
  const std::vector<std::string> complete = {"interrupts enabled", "transmit queue started", "netmap_enable_all_rings",
                                             "service timer armed"};
  // down: the rings leave their users once interrupts and NAPI are off, before the timer.
  const std::vector<std::string> down = {"receives disabled",
                                         "transmit queue stopped",
                                         "interrupts disabled",
                                         "napi disabled",
                                         "netmap_disable_all_rings",
                                         "service timer stopped",
                                         "down"};
  expect_traces("eth6", {
                            {"open", steps({configure, {"open"}, complete})},
                            {"mtu", steps({down, configure, {"up"}, complete}), 9000},
                            {"close", down},
                        });
}

TEST_F(IxgbeNetmap, EveryReceiveRingTakesNetmapsBufferSize) {
  for (int mtu : {1500, 9000}) {
    ASSERT_EQ(up("eth6"), 0);
    set_mtu("eth6", mtu);
    for (int q = 0; q < 4; q++) {
      EXPECT_EQ(adapter("eth6")->rx_ring[q]->rx_buffer_len, 2048u) << mtu;
      EXPECT_EQ(
          k([&] { return (long)readl(adapter("eth6")->hw.hw_addr + nic::queue_block(false, q) + nic::Q_SRRCTL); }), 2)
          << mtu;
    }
  }
}

TEST_F(IxgbeNetmap, ReceiveSetUpTailAndTheRefillOutsideNetmapMode) {
  // Outside netmap mode the ring set-up refills every unused descriptor: all but one, the
  // tail on the last.
  ASSERT_EQ(up("eth6"), 0);
  for (int q = 0; q < 4; q++) {
    struct intel_ring *r = adapter("eth6")->rx_ring[q];
    EXPECT_EQ(k([&] { return (long)readl(r->tail); }), (long)r->count - 2) << q;
    EXPECT_NE(r->buffer_info[0].skb, nullptr);
  }
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled(u));
  // The user holds some slots across a reconfiguration: every ring's tail leaves them.
  xmit("eth7", std::vector<std::vector<uint8_t>>(5, intel_frame(300, 1)));
  settle();
  ASSERT_EQ(u.rxsync(), 0);
  set_mtu("eth6", 1400);
  long ok = k([] {
    struct netmap_adapter *na = NA(dev("eth6"));
    for (int q = 0; q < 4; q++) {
      struct intel_ring *r = adapter("eth6")->rx_ring[q];
      if (readl(r->tail) != na->num_rx_desc - 1 - (u32)na->rx_rings[q].nr_hwavail) return -q - 1L;
      if (r->buffer_info[0].skb) return -10L - q;
    }
    return (long)NA(dev("eth6"))->rx_rings[0].nr_hwavail;
  });
  EXPECT_EQ(ok, 5);
  u.close();
}

TEST_F(IxgbeNetmap, An82598WithLinkDownSkipsTheTransmitReset) {
  for (bool link : {false, true}) {
    khost_nic_set_link(khost_board_port(7), link);
    khost_trace_clear(dev("eth7"));
    ASSERT_EQ(up("eth7"), 0);
    auto trace = khost_trace_get(dev("eth7"));
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "netmap_reset"), link ? 4 : 0);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "transmit queue left for the link"), link ? 0 : 4);
    down("eth7");
  }
}

TEST_F(IxgbeNetmap, TransmitDescriptorWords) {
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled(u));
  khost_nic_stall_writeback(port6(), true);  // the status word stays as the sync wrote it
  uint32_t cur = u.ring_u32(true, 0, nmt::RING_CUR);
  const struct {
    uint16_t ext_flags, pkt_len;
    u32 status;
    bool eop;
  } cases[] = {{0x5, 3000, 3000u << 14, true}, {0x4, 3000, 3000u << 14, false}, {0x1, 3000, 0, true}, {0, 0, 0, false}};
  for (const auto &c : cases) {
    nmt::Slot s = u.slot(true, 0, cur);
    s.len = 100;
    s.ext_flags = c.ext_flags;
    s.pkt_len = c.pkt_len;
    s.flags = NS_BUF_CHANGED;
    u.set_slot(true, 0, cur, s);
    u.set_ring_u32(true, 0, nmt::RING_CUR, cur + 1);
    ASSERT_EQ(u.txsync(), 0);
    u32 words[2];
    k([&] {
      memcpy(words, intel_desc(adapter("eth6")->tx_ring[0], cur) + 8, 8);
      return 0L;
    });
    EXPECT_EQ(words[1], c.status) << c.ext_flags;
    EXPECT_EQ(words[0], 100u | 0x02000000 | 0x08000000 | (c.eop ? 0x01000000 : 0)) << c.ext_flags;
    EXPECT_EQ(u.slot(true, 0, cur).flags & NS_BUF_CHANGED, 0);
    cur++;
  }
  khost_nic_stall_writeback(port6(), false);
  u.close();
}

TEST_F(IxgbeNetmap, BackWalkReclaimsNothingWhileWriteBackIsStalled) {
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled(u));
  uint32_t n = u.ring_u32(true, 0, nmt::RING_NUM_SLOTS);
  // A lap of frames leaves done bits in every descriptor.
  for (int lap = 0; lap < 2; lap++) {
    ASSERT_EQ(send(u, std::vector<std::vector<uint8_t>>(n - 40, intel_frame(64, 1))), n - 40);
    ASSERT_EQ(u.txsync(), 0);
    settle();
    ASSERT_EQ(u.txsync(), 0);
  }
  uint32_t avail = u.ring_u32(true, 0, nmt::RING_AVAIL);
  ASSERT_GT(avail, n - 40);
  // Now the NIC writes nothing back: the done bits of the earlier laps must not count, right
  // after the sync or once the NIC has sent the frames.
  khost_nic_stall_writeback(port6(), true);
  auto sent = khost_nic_stats(port6()).tx_frames;
  ASSERT_EQ(send(u, std::vector<std::vector<uint8_t>>(avail - 10, intel_frame(64, 2))), avail - 10);
  ASSERT_EQ(u.txsync(), 0);
  ASSERT_EQ(u.txsync(), 0);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_AVAIL), 10u);
  settle();
  ASSERT_EQ(u.txsync(), 0);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_AVAIL), 10u);
  EXPECT_EQ(khost_nic_stats(port6()).tx_frames - sent, avail - 10);
  khost_nic_stall_writeback(port6(), false);
  u.close();
}

TEST_F(IxgbeNetmap, SyncsWaitForTheCarrier) {
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled(u));
  khost_nic_set_link(port6(), false);
  settle();
  ASSERT_FALSE(netif_carrier_ok(dev("eth6")));
  u32 tail = nic::queue_block(true, 0) + nic::Q_TAIL;
  auto writes = khost_nic_reg_writes(port6(), tail);
  ASSERT_EQ(send(u, {intel_frame(100, 1)}), 1u);
  k([] { return (long)khost_nic_inject(port6(), 0, intel_frame(200, 2)); });
  settle();
  // The sync calls refuse a device without carrier; the adapter's syncs, called as the poll
  // path would, do nothing either.
  EXPECT_EQ(u.txsync(), -ENETDOWN);
  auto sync = [](bool tx) {
    struct netmap_adapter *na = NA(dev("eth6"));
    return (long)(tx ? na->nm_txsync(dev("eth6"), 0, 1) : na->nm_rxsync(dev("eth6"), 0, 1));
  };
  EXPECT_EQ(k([&] { return sync(true); }), 0);
  EXPECT_EQ(k([&] { return sync(false); }), 0);
  EXPECT_EQ(khost_nic_reg_writes(port6(), tail), writes);
  EXPECT_EQ(k([] { return (long)NA(dev("eth6"))->rx_rings[0].nr_hwavail; }), 0);
  // With the carrier back both go on where they stopped.
  khost_nic_set_link(port6(), true);
  settle();
  EXPECT_EQ(u.txsync(), 0);
  EXPECT_EQ(khost_nic_reg_writes(port6(), tail), writes + 1);
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_EQ(u.take_frames(false, 0), (std::vector<std::vector<uint8_t>>{intel_frame(200, 2)}));
  u.close();
}

}  // namespace
