#pragma once
// The ixgbevf driver's adapter record and the operations its netmap adapter calls.
#include "host/drivers/net/ethernet/intel/common/intel_skel.h"
#include "linux/netdevice.h"
#include "linux/pci.h"

namespace ixgbevf {
enum ixgbevf_state_t { __IXGBEVF_TESTING, __IXGBEVF_RESETTING, __IXGBEVF_DOWN, __IXGBEVF_LINK_CHANGED };
constexpr int IXGBEVF_MAX_QUEUES = 2;
constexpr int IXGBEVF_DEFAULT_RING = 256;

// The virtual function's queue registers: where each lies in queue q's block.
enum ixgbevf_reg { VFRDBAL, VFRDLEN, VFSRRCTL, VFRDH, VFRDT, VFRXDCTL, VFTDBAL, VFTDLEN, VFTDH, VFTDT, VFTXDCTL };
u32 ixgbevf_reg_offset(enum ixgbevf_reg reg, int q);

struct ixgbevf_adapter {
  struct net_device *netdev;
  struct pci_dev *pdev;
  u8 __iomem *hw_addr;
  unsigned long state;  // ixgbevf_state_t bits
  u32 tx_ring_count, rx_ring_count;
  int num_tx_queues, num_rx_queues;  // queue i uses register block i
  struct intel_ring *tx_ring[IXGBEVF_MAX_QUEUES], *rx_ring[IXGBEVF_MAX_QUEUES];
  u32 rx_buffer_len;
  struct napi_struct napi;
  unsigned long vector_rx_bytes, vector_rx_packets;
};

int ixgbevf_up(struct ixgbevf_adapter *a);
void ixgbevf_down(struct ixgbevf_adapter *a);
}  // namespace ixgbevf
