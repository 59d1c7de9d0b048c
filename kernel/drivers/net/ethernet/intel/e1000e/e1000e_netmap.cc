// e1000e's netmap adapter: one ring each way, legacy transmit and extended receive descriptors.
#include "drivers/net/ethernet/intel/e1000e/e1000e_netmap.h"

#include <cstring>

#include "drivers/net/ethernet/intel/common/intel_netmap.h"
#include "linux/io.h"
#include "linux/printk.h"

namespace e1000e {
namespace {

// Hooks a NIC with a single ring each way into the shared intel_netmap templates: the traits
// supply the down, up, receive-sync and give-back steps, and attach registers them. When the
// driver configures its receive unit, the init hook asks netmap_reset for slots, loads both rings
// and moves the receive tail. Without receive slots it changes nothing and returns false.
struct traits : intel_netmap::legacy_traits<struct e1000_adapter> {
  static void down(adapter_t *a) { e1000e_down(a); }
  static void up(adapter_t *a) { e1000e_up(a); }
  static unsigned long *reset_word(adapter_t *a) { return &a->state; }
  static constexpr int kResetBit = __E1000_RESETTING;
  static constexpr bool kHwavailRepair = true;
  // The extended write-back overwrites the buffer address: every give-back writes it again.
  static constexpr bool kHoldUnfinished = true, kStatsHeldBytes = false, kRxAddrAlways = true;

  static bool rx_done(const u8 *d, u32 *len, bool *eop) { return intel_netmap::ext_rx_done(d, len, eop); }
  static u32 rx_len(adapter_t *a, u32 len, bool eop) {
    return intel_netmap::strip_fcs(len, eop, (a->flags2 & FLAG2_CRC_STRIPPING) ? 0 : 4);
  }
  static void rx_stats(adapter_t *a, struct intel_ring *, unsigned long bytes, unsigned long, u32 slots) {
    a->total_rx_bytes += bytes;
    // Counts slots, not frames: a frame spread over two slots adds 2.
    a->total_rx_packets += slots;
  }
  static void rx_give(u8 *d, u64 paddr, bool write_addr) {
    if (write_addr) memcpy(d, &paddr, 8);
    // Cleared after the address is in place, so the done bit of an earlier lap is not taken for a
    // new frame.
    WRITE_ONCE(d[8], (u8)0);
  }
};
}  // namespace

void e1000e_no_rx_alloc(struct e1000_adapter *, int, gfp_t) { pr_info("e1000->alloc_rx_buf should not be called\n"); }

void e1000_netmap_attach(struct e1000_adapter *adapter) {
  intel_netmap::attach<traits>(adapter->netdev, adapter->tx_ring[0].count, adapter->rx_ring[0].count, 1);
}

bool e1000e_netmap_init_buffers(struct e1000_adapter *adapter) {
  struct netmap_adapter *na = NA(adapter->netdev);
  struct netmap_slot *slot = netmap_reset(na, 0, 0, 0);
  if (!slot) return false;
  // Set only once slots exist; from here a refill through this pointer just logs and cannot put
  // skb buffers over netmap addresses.
  adapter->alloc_rx_buf = e1000e_no_rx_alloc;
  struct intel_ring *rxr = &adapter->rx_ring[0];
  intel_netmap::load_rx_ring(na, 0, slot, rxr, rxr->count, "e1000e_netmap_init_buffers", intel_netmap::rx_write_addr);
  wmb();
  // Slots the user still holds stay out of the NIC's reach: with 256 descriptors and 10 held, the
  // tail is 245. The barrier above makes the descriptors visible before the NIC is told of them.
  writel(rxr->count - 1 - (u32)na->rx_rings[0].nr_hwavail, rxr->tail);
  slot = netmap_reset(na, 1, 0, 0);
  if (slot) intel_netmap::load_tx_ring(na, 0, slot, &adapter->tx_ring[0], na->num_tx_desc);
  return true;
}
}  // namespace e1000e
