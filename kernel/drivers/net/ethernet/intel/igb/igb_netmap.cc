// igb's netmap adapter: a ring per queue each way, advanced descriptors.
#include "drivers/net/ethernet/intel/igb/igb_netmap.h"

#include <cstring>

#include "drivers/net/ethernet/intel/common/intel_netmap.h"
#include "linux/io.h"
#include "linux/printk.h"

namespace igb {
namespace {
// Supplies the per-queue descriptor formats and registers that the shared intel_netmap sync code
// works with, and the hooks that load netmap buffers while the driver configures its rings. Each
// configure hook first asks netmap_reset for the ring's slots; a null answer leaves the ring to
// the driver. Netmap ring numbers, driver queue indexes and register indexes have to agree, since
// the code uses them interchangeably.
constexpr u32 CMD_BASE = 0x22300000, CMD_EOP = 0x01000000, CMD_RS = 0x08000000;
constexpr u8 STAT_DD = 0x1;

struct traits : intel_netmap::adv_rx_traits<struct igb_adapter> {
  using adapter_t = struct igb_adapter;
  static adapter_t *adapter(struct net_device *ifp) { return (adapter_t *)netdev_priv(ifp); }
  static struct intel_ring *tx_ring(adapter_t *a, u32 r) { return a->tx_ring[r]; }
  static struct intel_ring *rx_ring(adapter_t *a, u32 r) { return a->rx_ring[r]; }
  static void down(adapter_t *a) { igb_down(a); }
  static void up(adapter_t *a) { igb_up(a); }
  static unsigned long *reset_word(adapter_t *a) { return &a->state; }
  static constexpr int kResetBit = __IGB_RESETTING;
  static constexpr unsigned long kResetSleepMaxUs = 1000;
  static constexpr const char *kRegName = "igb_netmap_reg";
  static constexpr const char *kTxName = "igb_netmap_txsync";
  static constexpr const char *kRxName = "igb_netmap_rxsync";
  static constexpr bool kCarrierCheck = false, kHwavailRepair = false;
  static constexpr auto kReclaim = intel_netmap::Reclaim::NoneSentOrLow;
  static constexpr auto kReclaimBy = intel_netmap::ReclaimBy::Head;
  static constexpr bool kHoldUnfinished = true, kStatsHeldBytes = false, kRxAddrAlways = true;

  // Advanced data descriptor; a status report for a slot that asks, and at 0 and n / 2. The
  // status word is written for every slot so that no done bit of an earlier lap remains.
  static u16 tx_write(adapter_t *, u8 *d, u64 paddr, const intel_netmap::slot_view &v, u32 j, u32 n) {
    // The length goes into the low bits, which CMD_BASE leaves zero: 60 bytes give 0x2230003C, and
    // with end of packet and report set 0x2B30003C.
    u32 cmd = v.len | CMD_BASE;
    if (v.ext_flags & NS_EXT_TX_LAST) cmd |= CMD_EOP;
    if ((v.flags & NS_REPORT) || j == 0 || j == n / 2) cmd |= CMD_RS;
    // The total packet length sits above bit 13, so 1500 becomes 0x01770000 and the done bit in
    // the lowest byte starts out clear.
    u32 status = (v.ext_flags & NS_EXT_PKT_LEN) ? (u32)v.pkt_len << 14 : 0;
    memcpy(d, &paddr, 8);
    memcpy(d + 8, &cmd, 4);
    memcpy(d + 12, &status, 4);
    // Both flags are spent once the descriptor is written; a report flag left on the slot would
    // ask again on the next lap.
    return NS_REPORT | NS_BUF_CHANGED;
  }
  static bool tx_done(const u8 *d) { return READ_ONCE(d[12]) & STAT_DD; }
  // The head register of the ring's queue: 0x3810 + 0x100 q below 4, 0xE010 + 0x40 q above.
  static u32 tx_head(adapter_t *a, struct intel_ring *r) {
    int q = r->reg_idx;
    // Queue 3 reads 0x3B10 and queue 4 reads 0xE110.
    return readl(a->hw_addr + (q < 4 ? 0x3810 + 0x100 * q : 0xE010 + 0x40 * q));
  }
};
}  // namespace

void igb_netmap_attach(struct igb_adapter *adapter) {
  // Descriptor counts go in transmit first, queue counts receive first.
  intel_netmap::attach<traits>(adapter->netdev, adapter->tx_ring_count, adapter->rx_ring_count,
                               (u32)adapter->num_rx_queues, (u32)adapter->num_tx_queues);
  pr_info("igb: using %d TX and %d RX queues\n", adapter->num_tx_queues, adapter->num_rx_queues);
}

void igb_netmap_configure_tx_ring(struct igb_adapter *adapter, int ring_nr) {
  struct netmap_adapter *na = NA(adapter->netdev);
  struct netmap_slot *slot = netmap_reset(na, 1, ring_nr, 0);
  if (!slot) return;
  struct intel_ring *txr = adapter->tx_ring[ring_nr];
  // tx_head picks its register by reg_idx while netmap numbers the ring by ring_nr; a mismatch
  // would reclaim by another queue's progress. Checked only when slots were found.
  BUG_ON(txr->reg_idx != txr->queue_index);  // queue i on register i
  intel_netmap::load_tx_ring(na, ring_nr, slot, txr, na->num_tx_desc);
}

bool igb_netmap_configure_rx_ring(struct igb_adapter *adapter, struct intel_ring *rxr) {
  struct netmap_adapter *na = NA(adapter->netdev);
  int ring_nr = rxr->reg_idx;
  struct netmap_slot *slot = netmap_reset(na, 0, ring_nr, 0);
  if (!slot) return false;
  BUG_ON(rxr->reg_idx != rxr->queue_index);
  intel_netmap::load_rx_ring(na, ring_nr, slot, rxr, rxr->count, "igb_netmap_configure_rx_ring",
                             intel_netmap::rx_write_addr);
  wmb();
  // The NIC gets everything but the slots the user has not yet returned, less the one that keeps a
  // full ring apart from an empty one. Written after wmb so that it never fetches a stale
  // descriptor.
  writel(rxr->count - 1 - (u32)na->rx_rings[ring_nr].nr_hwavail, rxr->tail);
  return true;
}
}  // namespace igb
