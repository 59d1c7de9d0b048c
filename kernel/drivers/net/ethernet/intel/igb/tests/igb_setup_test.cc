// igb in netmap mode (eth4): a refill re-programs the whole ring, and with 512 slots the
// transmit sync asks for status reports at 0 and 256 besides the slots that ask.
#include <algorithm>

#include "drivers/net/ethernet/intel/igb/igb_netmap.h"
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "drivers/net/netmap/netmap_mem2.h"
#include "host/drivers/net/ethernet/intel/igb/igb.h"

namespace {

// Checks igb's ring programming by reading the descriptors directly after driving the device
// through a netmap user. One test spoils the receive ring, forces a reconfiguration and compares
// each descriptor with its netmap slot; the other rebuilds the adapter with larger rings and
// collects the positions where a status report was requested. Both need the interface up and the
// session enabled before the rings are examined.
class IgbSetup : public IntelNicTest {
 protected:
  static igb::igb_adapter *adapter() { return (igb::igb_adapter *)netdev_priv(dev("eth4")); }
};

TEST_F(IgbSetup, ARefillInNetmapModeReprogramsTheWholeRing) {
  ASSERT_EQ(up("eth4"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth4");
  ASSERT_EQ(u.enable(), 0);
  settle();
  std::vector<std::vector<uint8_t>> in;
  // Lengths 100 to 109 make each frame distinct, so the final comparison also proves their order.
  for (uint32_t i = 0; i < 10; i++) in.push_back(intel_frame(100 + i, i));
  k([&] {
    for (const auto &f : in) khost_nic_inject(khost_board_port(4), 0, f);
    return 0L;
  });
  settle();
  ASSERT_EQ(u.rxsync(), 0);
  ASSERT_EQ(u.ring_u32(false, 0, nmt::RING_AVAIL), 10u);  // held by the user across the refill
  k([] {
    struct intel_ring *r = adapter()->rx_ring[0];
    // A pattern no valid entry matches: a descriptor the refill missed cannot pass the address and
    // zero-header checks.
    memset(r->desc, 0xAB, 16 * r->count);
    return 0L;
  });
  khost_trace_clear(dev("eth4"));
  k([] {
    rtnl_lock();
    dev_set_mtu(dev("eth4"), 1400);  // down and up: the configuration refills every ring
    rtnl_unlock();
    return 0L;
  });
  auto steps = khost_trace_get(dev("eth4"));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "netmap buffers loaded"), adapter()->num_rx_queues);
  EXPECT_EQ(k([] {
              struct intel_ring *r = adapter()->rx_ring[0];
              struct netmap_kring *kr = &NA(dev("eth4"))->rx_rings[0];
              for (u32 i = 0; i < r->count; i++) {
                u64 want, have, header;
                // After a reset the NIC index and the slot index can differ, so the slot is looked
                // up through the ring's offset.
                PNMB(kr->ring->slot + netmap_idx_n2k(kr, (int)i), &want);
                memcpy(&have, intel_desc(r, i), 8);
                memcpy(&header, intel_desc(r, i) + 8, 8);
                // One more than the index, so a mismatch at descriptor 0 is not read as success;
                // -1 is kept for a wrong tail.
                if (have != want || header != 0 || r->buffer_info[i].skb) return (long)i + 1;
              }
              return readl(r->tail) == r->count - 1 - (u32)kr->nr_hwavail ? 0L : -1L;
            }),
            0);
  // The ten frames received before the reconfiguration are still intact in the user's slots.
  EXPECT_EQ(u.take_frames(false, 0), in);
  u.close();
}

TEST_F(IgbSetup, With512SlotsReportsAreAskedAtZeroAndHalfway) {
  k([] {
    // Set before attaching again, because attach takes the slot counts from these fields.
    adapter()->tx_ring_count = adapter()->rx_ring_count = 512;
    netmap_detach(dev("eth4"));
    igb::igb_netmap_attach(adapter());
    return 0L;
  });
  ASSERT_EQ(up("eth4"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth4", 8192);  // four queue pairs of 512 and the host rings
  ASSERT_EQ(u.enable(), 0);
  settle();
  ASSERT_EQ(u.ring_u32(true, 0, nmt::RING_NUM_SLOTS), 512u);
  // Slot 100 is neither 0 nor 256, so a report there can only come from the flag.
  nmt::Slot asks = u.slot(true, 0, 100);
  asks.flags = NS_REPORT;
  u.set_slot(true, 0, 100, asks);
  // 300 frames pass the halfway slot yet fit in the 512-slot ring without wrapping.
  ASSERT_EQ(send(u, std::vector<std::vector<uint8_t>>(300, intel_frame(64, 1))), 300u);
  ASSERT_EQ(u.txsync(), 0);
  std::vector<long> reports = {};
  k([&] {
    struct intel_ring *r = adapter()->tx_ring[0];
    for (u32 i = 0; i < 300; i++) {
      u32 cmd;
      memcpy(&cmd, intel_desc(r, i) + 8, 4);
      if (cmd & 0x08000000) reports.push_back(i);
    }
    return 0L;
  });
  EXPECT_EQ(reports, (std::vector<long>{0, 100, 256}));
  EXPECT_EQ(u.slot(true, 0, 100).flags & NS_REPORT, 0);  // taken off with the request
  u.close();
}

}  // namespace
