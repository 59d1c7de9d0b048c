// e1000's netmap set-up lines (eth0): a receive ring without netmap slots stops the set-up and
// leaves the refill to the stub; records that still hold an skb are reported and cleared.
#include <algorithm>
#include <vector>

#include "drivers/net/ethernet/intel/e1000/e1000_netmap.h"
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/e1000/e1000.h"

namespace {

class E1000Setup : public IntelNicTest {
 protected:
  static e1000::e1000_adapter *adapter() { return (e1000::e1000_adapter *)netdev_priv(dev("eth0")); }
  static long held_skbs() {
    struct intel_ring *r = adapter()->rx_ring;
    long held = 0;
    for (u32 i = 0; i < r->count; i++) held += r->buffer_info[i].skb != nullptr;
    return held;
  }
  static long rtnl_op(bool open) {
    rtnl_lock();
    int rc = open ? dev_open(dev("eth0")) : dev_close(dev("eth0"));
    rtnl_unlock();
    return rc;
  }
};

TEST_F(E1000Setup, ANullRingStopsTheSetUpAndTheStubLogsItsOwnLine) {
  // In netmap mode without a binding the rings have no slots.
  khost_trace_clear(dev("eth0"));
  ASSERT_EQ(k([] {
              dev("eth0")->priv_flags |= IFF_NETMAP;
              return rtnl_op(true);
            }),
            0);
  EXPECT_EQ(ktest::Kernel::count("strange, null netmap ring 0"), 1);
  EXPECT_EQ(ktest::Kernel::count("e1000->alloc_rx_buf should not be called"), 1);
  auto steps = khost_trace_get(dev("eth0"));
  EXPECT_EQ(khost_trace_expect_subsequence(dev("eth0"), {"receive unit configured", "receive refill", "open"}), "");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "netmap buffers loaded"), 0);
  EXPECT_EQ(k(held_skbs), 0);  // the receive ring stays empty
  k([] {
    rtnl_op(false);
    dev("eth0")->priv_flags &= ~IFF_NETMAP;
    return 0L;
  });
  // The next configuration selects the driver's refill again.
  ASSERT_EQ(up("eth0"), 0);
  EXPECT_EQ(k(held_skbs), (long)adapter()->rx_ring->count - 1);
}

TEST_F(E1000Setup, RecordsThatStillHoldAnSkbAreReportedAndCleared) {
  ASSERT_EQ(up("eth0"), 0);
  const long posted = k(held_skbs);
  ASSERT_EQ(posted, (long)adapter()->rx_ring->count - 1);
  nmt::NetmapUser u(p);
  session(u, "eth0");  // bound, not yet in netmap mode
  std::vector<struct intel_buffer> before(adapter()->rx_ring->buffer_info,
                                          adapter()->rx_ring->buffer_info + adapter()->rx_ring->count);
  EXPECT_EQ(k([] {
              dev("eth0")->priv_flags |= IFF_NETMAP;
              bool done = e1000::e1000_netmap_init_buffers(adapter());
              dev("eth0")->priv_flags &= ~IFF_NETMAP;
              return (long)done;
            }),
            1);
  EXPECT_EQ(ktest::Kernel::count("was set"), posted);
  EXPECT_EQ(ktest::Kernel::count("rx buf 0 was set"), 1);
  EXPECT_EQ(ktest::Kernel::count("rx buf " + std::to_string(posted - 1) + " was set"), 1);
  EXPECT_EQ(ktest::Kernel::count("rx buf " + std::to_string(posted) + " was set"), 0);
  EXPECT_EQ(ktest::Kernel::count("i now is " + std::to_string(adapter()->rx_ring->count - 1)), 1);
  EXPECT_EQ(k(held_skbs), 0);
  // The set-up only forgets them: their owner here is the test.
  k([&] {
    for (const struct intel_buffer &b : before)
      if (b.skb) {
        dma_unmap_single(&adapter()->pdev->dev, b.dma, b.length, DMA_FROM_DEVICE);
        dev_kfree_skb_any(b.skb);
      }
    return rtnl_op(false);
  });
  u.close();
}

}  // namespace
