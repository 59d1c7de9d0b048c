// ixgbevf on nic-lab (eth8, cabled to eth9): the hook positions, the receive buffer length
// that follows the MTU up to a netmap buffer, a transmit queue that never enables.
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/ixgbevf/ixgbevf.h"

namespace {

// Takes the driver through open, MTU change, close and a netmap session, then compares the traces,
// ring fields and registers left behind. The fixture adds a typed view of the driver's private
// data; bring-up, sessions and device runs come from IntelNicTest. Frames sent on eth9 reach eth8
// only once settle has run the devices.
class IxgbevfNetmap : public IntelNicTest {
 protected:
  // The pointer holds no reference, since dev() drops its own at once, and the cast is unchecked:
  // pass a registered ixgbevf interface.
  static ixgbevf::ixgbevf_adapter *adapter(const char *name) {
    return (ixgbevf::ixgbevf_adapter *)netdev_priv(dev(name));
  }
};

TEST_F(IxgbevfNetmap, HookPositionsInTheDriverOperations) {
  // probe: after the device information lines, before the driver name line.
  EXPECT_EQ(
      khost_trace_expect_sequence(dev("eth8"), {"receive buffer length chosen", "register_netdev",
                                                "device information lines", "ixgbe_netmap_attach", "driver name line"}),
      "");
  EXPECT_EQ(NA(dev("eth8"))->num_rx_desc, adapter("eth8")->rx_ring[0]->count);
  const std::vector<std::string> configure = {"transmit queue enable wait", "netmap_reset", "receive unit configured",
                                              "receive refill"};
  const std::vector<std::string> complete = {"interrupts enabled", "transmit queue started", "netmap_enable_all_rings",
                                             "statistics baseline", "watchdog timer armed"};
  const std::vector<std::string> down = {"receives disabled",
                                         "transmit queue stopped",
                                         "interrupts disabled",
                                         "napi disabled",
                                         "netmap_disable_all_rings",
                                         "watchdog timer stopped",
                                         "down"};
  // Each operation starts from the state the one before left, so the order matters: the MTU change
  // takes the full down and up path because the port is open.
  expect_traces("eth8", {
                            {"open", steps({configure, {"open"}, complete})},
                            {"mtu", steps({down, {"receive buffer length chosen"}, configure, {"up"}, complete})},
                            {"close", down},
                        });
}

TEST_F(IxgbevfNetmap, ReceiveBufferLengthFollowsTheMtuUpToANetmapBuffer) {
  ASSERT_EQ(up("eth8"), 0);
  ASSERT_EQ(up("eth9"), 0);
  // The register counts in units of 1024 bytes: 2048 reads back as 2, 9216 as 9.
  auto srrctl = [this] {
    return k([] { return (long)readl(adapter("eth8")->hw_addr + ixgbevf::ixgbevf_reg_offset(ixgbevf::VFSRRCTL, 0)); });
  };
  for (auto [mtu, len] : {std::pair{1500, 2048u}, {9000, 9216u}}) {
    set_mtu("eth8", mtu);
    EXPECT_EQ(adapter("eth8")->rx_ring[0]->rx_buffer_len, len) << mtu;
    EXPECT_EQ(srrctl(), (long)len / 1024) << mtu;
  }
  // In netmap mode a jumbo frame fills whole netmap buffers, one slot each, and no more.
  nmt::NetmapUser u(p);
  session(u, "eth8");
  ASSERT_EQ(u.enable(), 0);
  settle();
  // The MTU is still 9000 from the loop, yet the length drops from 9216 to one netmap buffer.
  EXPECT_EQ(adapter("eth8")->rx_ring[0]->rx_buffer_len, 2048u);
  EXPECT_EQ(srrctl(), 2);
  set_mtu("eth9", 9000);
  settle();
  std::vector<std::vector<uint8_t>> jumbo = {intel_frame(5000, 3)};
  xmit("eth9", jumbo);
  settle();
  ASSERT_EQ(u.rxsync(), 0);
  // 5000 bytes split as 2048 + 2048 + 904, hence three slots.
  EXPECT_EQ(u.ring_u32(false, 0, nmt::RING_AVAIL), 3u);
  std::vector<uint8_t> joined;
  for (const auto &piece : u.take_frames(false, 0)) {
    EXPECT_LE(piece.size(), 2048u);
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(joined, jumbo[0]);
  // Closing first lets the DMA check cover the end of the session too.
  u.close();
  EXPECT_EQ(khost_dma_reports(), 0u);
}

TEST_F(IxgbevfNetmap, ATransmitQueueThatNeverEnables) {
  khost_nic_config cfg;
  cfg.family = KHOST_NIC_IXGBEVF;
  cfg.vendor = 0x8086;
  cfg.device = 0x10ed;
  cfg.devfn = 0xF0;
  cfg.enable_polls = -1;
  struct khost_nic *n = nullptr;
  k([&] {
    n = khost_nic_create(cfg);
    return 0L;
  });
  ASSERT_NE(dev("eth10"), nullptr);
  const char *line = "ixgbevf: eth10: ixgbevf_configure: Could not enable Tx Queue 0";
  // Counted as a difference, so that earlier copies of the line do not matter.
  auto before = ktest::Kernel::count(line);
  khost_trace_clear(dev("eth10"));
  // The open still succeeds: the queue's timeout is logged, not returned.
  ASSERT_EQ(up("eth10"), 0);
  EXPECT_EQ(ktest::Kernel::count(line) - before, 1);
  // The netmap reset still follows the wait.
  EXPECT_EQ(khost_trace_expect_subsequence(dev("eth10"), {"transmit queue enable wait", "netmap_reset"}), "");
  // The fixture's teardown only closes interfaces, so the port created here is destroyed here.
  down("eth10");
  k([&] {
    khost_nic_destroy(n);
    return 0L;
  });
}

}  // namespace
