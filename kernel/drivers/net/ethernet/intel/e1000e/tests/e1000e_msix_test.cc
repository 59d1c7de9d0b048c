// e1000e under MSI-X (eth2): the transmit vector cleans in its handler outside netmap mode and
// hands the interrupt to netmap in netmap mode, skipping the clean-up.
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/e1000e/e1000e.h"
#include "linux/wait.h"

namespace {

int tx_ring_wakes;
int count_wake(wait_queue_t *, unsigned, int, void *) {
  tx_ring_wakes++;
  return 0;
}

class E1000eMsix : public IntelNicTest {
 protected:
  static e1000e::e1000_adapter *adapter() { return (e1000e::e1000_adapter *)netdev_priv(dev("eth2")); }
  static unsigned long tx_vector_runs() {
    return khost_irq_stats(adapter()->msix_entries[e1000e::E1000E_VEC_TX].vector).delivered;
  }
};

TEST_F(E1000eMsix, TheTransmitVectorCleansOrHandsOffToNetmap) {
  ASSERT_EQ(up("eth2"), 0);
  settle();
  ASSERT_TRUE(adapter()->msix);
  // Outside netmap mode the handler reclaims: the skbs are freed and counted.
  auto runs = tx_vector_runs();
  auto packets = dev("eth2")->tx_packets;
  xmit("eth2", std::vector<std::vector<uint8_t>>(5, intel_frame(100, 1)));
  settle();
  EXPECT_GT(tx_vector_runs(), runs);
  EXPECT_GT(dev("eth2")->tx_packets, packets);
  EXPECT_EQ(k([] {
              long held = 0;
              for (u32 i = 0; i < adapter()->tx_ring->count; i++)
                held += adapter()->tx_ring->buffer_info[i].skb != nullptr;
              return held;
            }),
            0);

  nmt::NetmapUser u(p);
  session(u, "eth2");
  ASSERT_EQ(u.enable(), 0);
  settle();
  wait_queue_t waiter;
  k([&] {
    init_waitqueue_func_entry(&waiter, count_wake);
    add_wait_queue(&NA(dev("eth2"))->tx_rings[0].si, &waiter);
    return 0L;
  });
  tx_ring_wakes = 0;
  runs = tx_vector_runs();
  packets = dev("eth2")->tx_packets;
  ASSERT_EQ(send(u, std::vector<std::vector<uint8_t>>(5, intel_frame(200, 2))), 5u);
  ASSERT_EQ(u.txsync(), 0);
  settle();
  EXPECT_GT(tx_vector_runs(), runs);
  EXPECT_GE(tx_ring_wakes, 1);  // netmap took the interrupt
  // Skipped clean-up: the done descriptors keep their addresses and status, nothing is counted.
  EXPECT_EQ(dev("eth2")->tx_packets, packets);
  EXPECT_EQ(k([&] {
              struct intel_ring *r = adapter()->tx_ring;
              struct netmap_kring *kr = &NA(dev("eth2"))->tx_rings[0];
              for (u32 i = 0; i < 5; i++) {
                u64 want, have;
                PNMB(kr->ring->slot + netmap_idx_n2k(kr, (int)i), &want);
                memcpy(&have, intel_desc(r, i), 8);
                if (have != want || !(intel_desc(r, i)[12] & nic::TXD_STAT_DD)) return (long)i + 1;
              }
              return 0L;
            }),
            0);
  // The vector is armed again.
  EXPECT_TRUE(k([] { return (long)readl(adapter()->hw_addr + nic::EIMS); }) & (1 << e1000e::E1000E_VEC_TX));
  k([&] {
    remove_wait_queue(&NA(dev("eth2"))->tx_rings[0].si, &waiter);
    return 0L;
  });
  u.close();
}

}  // namespace
