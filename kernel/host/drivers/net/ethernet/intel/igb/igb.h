#pragma once
// The igb driver's adapter record and the operations its netmap adapter calls.
#include "host/drivers/net/ethernet/intel/common/intel_skel.h"
#include "linux/netdevice.h"
#include "linux/pci.h"

namespace igb {
enum igb_state_t { __IGB_TESTING, __IGB_RESETTING, __IGB_DOWN, __IGB_LINK_CHANGED };
constexpr int IGB_MAX_QUEUES = 8;
constexpr int IGB_DEFAULT_RING = 256;
constexpr int IGB_RING_FLAG_DISCARD = 16;  // in a receive ring's flags: the rest of a frame is dropped

struct igb_adapter {
  struct net_device *netdev;
  struct pci_dev *pdev;
  u8 __iomem *hw_addr;
  unsigned long state;  // igb_state_t bits
  u32 flags;
  u32 tx_ring_count, rx_ring_count;  // descriptors per ring (settings)
  int num_tx_queues, num_rx_queues;
  struct intel_ring *tx_ring[IGB_MAX_QUEUES], *rx_ring[IGB_MAX_QUEUES];
  struct napi_struct napi;                           // one vector for every queue
  unsigned long vector_rx_bytes, vector_rx_packets;  // its receive totals
};

int igb_up(struct igb_adapter *a);
void igb_down(struct igb_adapter *a);
}  // namespace igb
