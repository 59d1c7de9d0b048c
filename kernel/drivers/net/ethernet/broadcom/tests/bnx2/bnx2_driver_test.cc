// The bnx2 driver without netmap: the 5709 reset pulse at load, probe, the skb path on the
// cabled pair, and the flow-control start value.
#include <gtest/gtest.h>

#include "bnx2_fixture.h"
#include "linux/init.h"
#include "linux/netdevice.h"
#include "linux/reboot.h"
#include "linux/skbuff.h"

using ktest::Kernel;

namespace {

// Gives the index of the first match, or -1 when none is found, so callers can prove order by
// comparing indexes. A negative level matches lines of any level.
int line_index(const std::vector<ktest::LogLine> &log, const std::string &text, int level = -1) {
  for (size_t i = 0; i < log.size(); i++)
    if (log[i].text.find(text) != std::string::npos && (level < 0 || log[i].level == level)) return (int)i;
  return -1;
}

// The four line indexes must rise: value before the pulse, line low, line back to normal, then the
// first port found. So the reset is over before the driver touches a port.
TEST_F(Bnx2Test, LoadPulsesTheResetLineThenProbesBothPorts) {
  auto log = Kernel::log();
  int before = line_index(log, "bnx2: bnx2: 5709 GPIO Register value before reset: df");
  int low = line_index(log, "bnx2: bnx2: 5709 GPIO Register set to LOW: db");
  int normal = line_index(log, "bnx2: bnx2: 5709 GPIO Register set to Normal OP: df");
  int found = line_index(log, "Broadcom NetXtreme II BCM5709 1000Base-T (A0) PCI Express found at mem");
  // Only the first index needs a check of its own: a missing later line gives -1, which fails its
  // less-than against an index that is zero or more.
  ASSERT_GE(before, 0);
  EXPECT_LT(before, low);
  EXPECT_LT(low, normal);
  EXPECT_LT(normal, found);
  EXPECT_NE(log[found].text.find("node addr 02:00:00:00:00:0b"), std::string::npos) << log[found].text;
  EXPECT_EQ(log[found + 1].text, "bnx2: Chip MSI Mode");
  EXPECT_EQ(log[found + 1].level, 3);
  // One line for each port of the pair.
  EXPECT_EQ(Kernel::count("bnx2: Chip MSI Mode", 3), 2);
  // Whole bytes, 100 ms apart; the driver registers 250 ms after the first write.
  auto writes = khost_board_latch_writes();
  ASSERT_EQ(writes.size(), 2u);
  // 0xdf and 0xdb differ in bit 2 alone (0xdf & ~0x04 = 0xdb), so the write pulls one line low and
  // keeps the other bits as they were read.
  EXPECT_EQ(writes[0].value, 0xdb);
  EXPECT_EQ(writes[1].value, 0xdf);
  EXPECT_GE(writes[1].ns - writes[0].ns, 100000000ull);
  EXPECT_LT(writes[1].ns - writes[0].ns, 110000000ull);
  EXPECT_GE(log[found].ts_ns, writes[0].ns + 250000000ull);
  // Attach lines are off by default (0x2), the default shows the 0x8000 lines only.
  EXPECT_FALSE(Kernel::logged("bnx2 netmap attach"));
  EXPECT_NE(port(0), nullptr);
  EXPECT_NE(port(1), nullptr);
  EXPECT_FALSE(netif_carrier_ok(port(0)));
  EXPECT_NE(NA(port(0)), nullptr);
}

class Bnx2Verbose : public Bnx2Test {
 protected:
  // boot_config() copies cmdline into the boot configuration, so the value has to be in place by
  // the end of construction; set in a test body it would come after the boot.
  Bnx2Verbose() { cmdline = "bnx2.verbose=6"; }
};

TEST_F(Bnx2Verbose, TheBootLineTurnsOnTheAttachLines) {
  EXPECT_EQ(bnx2_verbose, 6);
  // 6 is 0x2 | 0x4, and the attach lines belong to 0x2. Each count is 2 because both ports attach
  // during probe.
  EXPECT_EQ(Kernel::count("bnx2: bnx2 netmap attach1 queues, tx: 255 rx 512 slots"), 2);
  EXPECT_EQ(Kernel::count("bnx2: num_tx_rings 1 bnx2_rx_ringsize, num_rx_rings: 1 rx 512 slots"), 2);
  auto log = Kernel::log();
  int msi = line_index(log, "bnx2: Chip MSI Mode");
  EXPECT_NE(log[msi + 1].text.find("bnx2 netmap attach"), std::string::npos);
}

// Derives from KernelTest and not Bnx2Test, so the nic-lab board with its latch is never chosen.
class Bnx2Bare : public KernelTest {};

TEST_F(Bnx2Bare, WithoutTheLatchTheLinesShowAllOnesAndTheDriverStillRegisters) {
  EXPECT_TRUE(Kernel::logged("bnx2: bnx2: 5709 GPIO Register value before reset: ff"));
  EXPECT_TRUE(Kernel::logged("bnx2: bnx2: 5709 GPIO Register set to LOW: ff"));
  EXPECT_TRUE(Kernel::logged("bnx2: bnx2: 5709 GPIO Register set to Normal OP: ff"));
  EXPECT_EQ(Kernel::count("port 0xf02 read: no device there"), 1);
  EXPECT_FALSE(list_empty(&bnx2_pci_driver.node));
}

// Sends frames from port 0 through the stack; port 1 passes them up.
TEST_F(Bnx2Test, TheSkbPathCarriesFramesBothWaysAndRecyclesBuffers) {
  ASSERT_EQ(open(0), 0);
  ASSERT_EQ(open(1), 0);
  listen();
  EXPECT_TRUE(netif_carrier_ok(port(0)));
  std::vector<std::vector<uint8_t>> sent;
  // Lengths run from 60 to at most 1459 and change with each frame: i = 38 gives 60 + 1406 % 1400
  // = 66. A buffer reused with a stale length or stale data would show up in the comparison.
  for (uint32_t i = 0; i < 600; i++) sent.push_back(bnx2_frame(60 + (i * 37) % 1400, i));
  std::vector<std::vector<uint8_t>> got;
  // Batches of 100 stay below the 255 transmit slots. Advancing the clock and draining the far
  // port after each batch lets the driver reclaim its slots before the next one.
  for (size_t at = 0; at < sent.size(); at += 100) {
    k([&] {
      for (size_t i = at; i < at + 100; i++) {
        struct sk_buff *skb = alloc_skb((unsigned)sent[i].size(), GFP_KERNEL);
        memcpy(skb_put(skb, (unsigned)sent[i].size()), sent[i].data(), sent[i].size());
        skb->dev = port(0);
        // The transmit call takes over the skb, so nothing here frees it.
        dev_queue_xmit(skb);
      }
      return 0L;
    });
    Kernel::advance(5);
    auto part = far_frames();
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, sent);  // more than the 509 posted buffers: every one came back
  EXPECT_EQ(port(1)->rx_packets, 600u);
}

// One row of inputs for bnx2_resolve_flow_ctrl() with its two expected results. Rows that don't
// use an input leave it at zero.
struct FlowCase {
  const char *name;
  u8 duplex, autoneg, req;
  u16 local, remote;
  bool serdes5708;
  u16 stat1;
  u8 sm, other;  // expected on the sm platform and elsewhere
};

// The rows where nothing decides the pauses tell the platforms apart: they end as TX | RX on the
// sm platform and 0 elsewhere. A forced full duplex link takes the requested value on both. The
// SerDes TX row shows bits being added to the start value: TX | RX stays as it is, while 0 becomes
// TX.
TEST_F(Bnx2Test, FlowControlStartsFromBothPausesOnlyOnTheSmPlatform) {
  constexpr u8 TX = FLOW_CTRL_TX, RX = FLOW_CTRL_RX, AN = AUTONEG_SPEED | AUTONEG_FLOW_CTRL;
  constexpr u16 CAP = ADVERTISE_PAUSE_CAP, ASYM = ADVERTISE_PAUSE_ASYM;
  const FlowCase cases[] = {
      {"half duplex, autonegotiated", BNX2_DUPLEX_HALF, AN, 0, CAP, CAP, false, 0, TX | RX, 0},
      {"half duplex, forced", BNX2_DUPLEX_HALF, 0, TX, 0, 0, false, 0, TX | RX, 0},
      {"forced full duplex, RX", BNX2_DUPLEX_FULL, 0, RX, 0, 0, false, 0, RX, RX},
      {"forced full duplex, none", BNX2_DUPLEX_FULL, 0, 0, 0, 0, false, 0, 0, 0},
      {"symmetric both ways", BNX2_DUPLEX_FULL, AN, 0, CAP, CAP, false, 0, TX | RX, TX | RX},
      {"both sides symmetric and asymmetric", BNX2_DUPLEX_FULL, AN, 0, CAP | ASYM, CAP | ASYM, false, 0, TX | RX,
       TX | RX},
      {"local both, partner asymmetric", BNX2_DUPLEX_FULL, AN, 0, CAP | ASYM, ASYM, false, 0, RX, RX},
      {"local asymmetric, partner both", BNX2_DUPLEX_FULL, AN, 0, ASYM, CAP | ASYM, false, 0, TX, TX},
      {"no pause advertised", BNX2_DUPLEX_FULL, AN, 0, 0, 0, false, 0, TX | RX, 0},
      {"local symmetric, partner asymmetric", BNX2_DUPLEX_FULL, AN, 0, CAP, ASYM, false, 0, TX | RX, 0},
      {"5708 SerDes, TX bit", BNX2_DUPLEX_FULL, AN, 0, 0, 0, true, BCM5708S_1000X_STAT1_TX_PAUSE, TX | RX, TX},
      {"5708 SerDes, no bits", BNX2_DUPLEX_FULL, AN, 0, 0, 0, true, 0, TX | RX, 0},
  };
  // One record serves all rows, so flow_ctrl still holds the last result when the next call
  // starts. The half duplex rows expect 0 right after the sm run left TX | RX, which holds only if
  // the function sets the start value itself.
  struct bnx2 b = {};
  for (const FlowCase &c : cases)
    for (int sm : {1, 0}) {
      platform_is_sm = sm;
      b.duplex = c.duplex;
      b.autoneg = c.autoneg;
      b.req_flow_ctrl = c.req;
      b.local_adv = c.local;
      b.remote_adv = c.remote;
      b.chip_id = c.serdes5708 ? CHIP_ID_5708_B1 : CHIP_ID_5709_A0;
      b.phy_flags = c.serdes5708 ? BNX2_PHY_FLAG_SERDES : 0;
      b.serdes_stat1 = c.stat1;
      bnx2_resolve_flow_ctrl(&b);
      EXPECT_EQ(b.flow_ctrl, sm ? c.sm : c.other) << c.name << (sm ? " (sm)" : "");
    }
  // The platform flag is a global, so it goes back to 0 for the tests that follow.
  platform_is_sm = 0;
}

}  // namespace
