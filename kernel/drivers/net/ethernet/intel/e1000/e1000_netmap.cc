// e1000's netmap adapter: one ring each way, legacy descriptors.
#include "drivers/net/ethernet/intel/e1000/e1000_netmap.h"

#include <cstring>

#include "drivers/net/ethernet/intel/common/intel_netmap.h"
#include "linux/io.h"
#include "linux/printk.h"

namespace e1000 {
namespace {
constexpr u8 STAT_DD = 0x1, STAT_EOP = 0x2;

// The shared reg, txsync and rxsync are instantiated over this type; with kHoldUnfinished false,
// rxsync hands over the pieces of a packet before its end has arrived.
struct traits : intel_netmap::legacy_traits<struct e1000_adapter> {
  static void down(adapter_t *a) { e1000_down(a); }
  static void up(adapter_t *a) { e1000_up(a); }
  static unsigned long *reset_word(adapter_t *a) { return &a->flags; }
  static constexpr int kResetBit = __E1000_RESETTING;
  static constexpr bool kHwavailRepair = false;
  static constexpr bool kHoldUnfinished = false, kStatsHeldBytes = false, kRxAddrAlways = false;

  static bool rx_done(const u8 *d, u32 *len, bool *eop) {
    u8 status = READ_ONCE(d[12]);
    if (!(status & STAT_DD)) return false;
    // Keeps the length read behind the done bit, so a stale length is not paired with a fresh
    // status.
    rmb();
    u16 l;
    memcpy(&l, d + 8, 2);
    *len = l;
    *eop = status & STAT_EOP;
    return true;
  }
  // A 64-byte final descriptor gives 60; one of 3 bytes gives 0.
  static u32 rx_len(adapter_t *, u32 len, bool eop) { return intel_netmap::strip_fcs(len, eop, 4); }
  static void rx_stats(adapter_t *, struct intel_ring *, unsigned long, unsigned long, u32) {}
  static void rx_give(u8 *d, u64 paddr, bool write_addr) {
    if (write_addr) memcpy(d, &paddr, 8);
    // Cleared even when the address stays, or rxsync would take the old done bit for a new packet
    // on the next lap.
    WRITE_ONCE(d[12], (u8)0);
  }
};
}  // namespace

void e1000_no_rx_alloc(struct e1000_adapter *, struct intel_ring *, int) {
  pr_info("e1000->alloc_rx_buf should not be called\n");
}

void e1000_netmap_attach(struct e1000_adapter *adapter) {
  intel_netmap::attach<traits>(adapter->netdev, adapter->tx_ring[0].count, adapter->rx_ring[0].count, 1);
}

bool e1000_netmap_init_buffers(struct e1000_adapter *adapter) {
  struct net_device *ifp = adapter->netdev;
  struct netmap_adapter *na = NA(ifp);
  if (!na || !netmap_mode(ifp)) return false;
  // A refill through this pointer now only logs, leaving the netmap buffers in the descriptors.
  adapter->alloc_rx_buf = e1000_no_rx_alloc;
  for (u32 r = 0; r < na->num_rx_rings; r++) {
    struct intel_ring *rxr = &adapter->rx_ring[r];
    struct netmap_slot *slot = netmap_reset(na, 0, (int)r, 0);
    if (!slot) {
      DN("e1000_netmap_init_buffers", "strange, null netmap ring %d", (int)r);
      return false;
    }
    intel_netmap::load_rx_ring(na, (int)r, slot, rxr, rxr->count, "e1000_netmap_init_buffers",
                               intel_netmap::rx_write_addr);
    // With 256 descriptors and 10 slots still held by user space, the tail is 245.
    int i = (int)rxr->count - 1 - na->rx_rings[0].nr_hwavail;
    DN("e1000_netmap_init_buffers", "i now is %d", i);
    // The descriptors must be visible before the tail write hands them to the NIC.
    wmb();
    writel((u32)i, rxr->tail);
  }
  struct netmap_slot *slot = netmap_reset(na, 1, 0, 0);
  // Addresses are needed up front because legacy_tx_write stores one only for slots flagged
  // NS_BUF_CHANGED.
  if (slot) intel_netmap::load_tx_ring(na, 0, slot, &adapter->tx_ring[0], na->num_tx_desc);
  return true;
}
}  // namespace e1000
