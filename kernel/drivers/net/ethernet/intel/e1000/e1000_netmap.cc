// e1000's netmap adapter: one ring each way, legacy descriptors.
#include "drivers/net/ethernet/intel/e1000/e1000_netmap.h"

#include <cstring>

#include "drivers/net/ethernet/intel/common/intel_netmap.h"
#include "linux/io.h"
#include "linux/printk.h"

namespace e1000 {
namespace {
constexpr u32 TXD_CMD_EOP = 0x01000000, TXD_CMD_RS = 0x08000000;
constexpr u8 STAT_DD = 0x1, STAT_EOP = 0x2;

struct traits {
  using adapter_t = struct e1000_adapter;
  static adapter_t *adapter(struct net_device *ifp) { return (adapter_t *)netdev_priv(ifp); }
  static struct intel_ring *tx_ring(adapter_t *a, u32 r) { return &a->tx_ring[r]; }
  static struct intel_ring *rx_ring(adapter_t *a, u32 r) { return &a->rx_ring[r]; }
  static void down(adapter_t *a) { e1000_down(a); }
  static void up(adapter_t *a) { e1000_up(a); }
  static constexpr int kResetBit = __E1000_RESETTING;
  static constexpr unsigned long kResetSleepMaxUs = 1000;
  static constexpr const char *kRegName = "e1000_netmap_reg";
  static constexpr const char *kTxName = "e1000_netmap_txsync";
  static constexpr const char *kRxName = "e1000_netmap_rxsync";
  static constexpr bool kCarrierCheck = false;
  static constexpr bool kHwavailRepair = false;
  static constexpr auto kReclaim = intel_netmap::Reclaim::DoneAtCleanAndLow;
  static constexpr auto kReclaimBy = intel_netmap::ReclaimBy::Head;
  static constexpr bool kHoldUnfinished = false, kStatsHeldBytes = false, kRxAddrAlways = false;

  // Legacy: the address only when the buffer changed, the lower word, the upper word 0.
  static u16 tx_write(adapter_t *a, u8 *d, u64 paddr, const intel_netmap::slot_view &v, u32, u32) {
    if (v.flags & NS_BUF_CHANGED) memcpy(d, &paddr, 8);
    u32 cmd = v.len | a->txd_cmd | TXD_CMD_RS;
    if (!(v.ext_flags & NS_EXT_TX_LAST)) cmd &= ~TXD_CMD_EOP;
    memcpy(d + 8, &cmd, 4);
    memset(d + 12, 0, 4);
    return NS_BUF_CHANGED;
  }
  static bool tx_done(const u8 *d) { return d[12] & STAT_DD; }
  static u32 tx_head(adapter_t *, struct intel_ring *r) { return readl(r->head); }

  static bool rx_done(const u8 *d, u32 *len, bool *eop) {
    u8 status = READ_ONCE(d[12]);
    if (!(status & STAT_DD)) return false;
    rmb();
    u16 l;
    memcpy(&l, d + 8, 2);
    *len = l;
    *eop = status & STAT_EOP;
    return true;
  }
  // The FCS is in the last descriptor; one split off into a short last piece leaves 0.
  static u32 rx_len(adapter_t *, u32 len, bool eop) { return !eop ? len : len > 4 ? len - 4 : 0; }
  static void rx_stats(adapter_t *, struct intel_ring *, unsigned long, unsigned long) {}
  static void rx_give(u8 *d, u64 paddr, bool write_addr) {
    if (write_addr) memcpy(d, &paddr, 8);
    WRITE_ONCE(d[12], (u8)0);
  }
};
}  // namespace

void e1000_no_rx_alloc(struct e1000_adapter *, struct intel_ring *, int) {
  pr_info("e1000->alloc_rx_buf should not be called\n");
}

void e1000_netmap_attach(struct e1000_adapter *adapter) {
  struct netmap_adapter na;
  memset(static_cast<void *>(&na), 0, sizeof(na));
  na.ifp = adapter->netdev;
  na.num_tx_desc = adapter->tx_ring[0].count;
  na.num_rx_desc = adapter->rx_ring[0].count;
  na.nm_register = intel_netmap::reg<traits>;
  na.nm_txsync = intel_netmap::txsync<traits>;
  na.nm_rxsync = intel_netmap::rxsync<traits>;
  netmap_attach(&na, 1);
}

bool e1000_netmap_init_buffers(struct e1000_adapter *adapter) {
  struct net_device *ifp = adapter->netdev;
  struct netmap_adapter *na = NA(ifp);
  if (!na || !netmap_mode(ifp)) return false;
  adapter->alloc_rx_buf = e1000_no_rx_alloc;
  for (u32 r = 0; r < na->num_rx_rings; r++) {
    struct intel_ring *rxr = &adapter->rx_ring[r];
    struct netmap_slot *slot = netmap_reset(na, 0, (int)r, 0);
    if (!slot) {
      DN("e1000_netmap_init_buffers", "strange, null netmap ring %d", (int)r);
      return false;
    }
    intel_netmap::load_rx_ring(na, (int)r, slot, rxr, rxr->count, "e1000_netmap_init_buffers", [](u8 *d, u64 paddr) {
      memcpy(d, &paddr, 8);
      memset(d + 8, 0, 8);
    });
    int i = (int)rxr->count - 1 - na->rx_rings[0].nr_hwavail;
    DN("e1000_netmap_init_buffers", "i now is %d", i);
    wmb();
    writel((u32)i, rxr->tail);
  }
  struct netmap_slot *slot = netmap_reset(na, 1, 0, 0);
  if (slot) intel_netmap::load_tx_ring(na, 0, slot, &adapter->tx_ring[0], na->num_tx_desc);
  return true;
}
}  // namespace e1000
