#pragma once
// The e1000 driver's adapter record and the operations its netmap adapter calls.
#include "host/drivers/net/ethernet/intel/common/intel_skel.h"
#include "linux/netdevice.h"
#include "linux/pci.h"

namespace e1000 {
enum e1000_state_t { __E1000_TESTING, __E1000_RESETTING, __E1000_DOWN, __E1000_LINK_CHANGED };

constexpr u32 E1000_RXBUFFER_2048 = 2048;
constexpr int E1000_DEFAULT_RING = 256;

struct e1000_adapter {
  struct net_device *netdev;
  struct pci_dev *pdev;
  u8 __iomem *hw_addr;
  unsigned long flags;  // e1000_state_t bits
  u32 txd_cmd;          // the command of a one-piece frame
  u32 rx_buffer_len;
  u32 max_frame_size;
  bool tbi_compatibility_on;
  int num_tx_queues, num_rx_queues;
  struct intel_ring *tx_ring, *rx_ring;
  // The receive routine (normal or jumbo) and the refill, chosen by e1000_configure_rx.
  bool (*clean_rx)(struct e1000_adapter *a, struct intel_ring *r, int *work_done, int work_to_do);
  void (*alloc_rx_buf)(struct e1000_adapter *a, struct intel_ring *r, int cleaned_count);
  struct napi_struct napi;
};

int e1000_up(struct e1000_adapter *a);
void e1000_down(struct e1000_adapter *a);
}  // namespace e1000
