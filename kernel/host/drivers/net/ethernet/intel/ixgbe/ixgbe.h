#pragma once
// The ixgbe driver's adapter record and the operations its netmap adapter calls.
#include "host/drivers/net/ethernet/intel/common/intel_skel.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe_type.h"
#include "linux/netdevice.h"
#include "linux/pci.h"
#include "linux/workqueue.h"

namespace ixgbe {
enum ixgbe_state_t {
  __IXGBE_TESTING,
  __IXGBE_RESETTING,
  __IXGBE_DOWN,
  __IXGBE_SERVICE_SCHED,
  __IXGBE_IN_SFP_INIT,
  __IXGBE_LINK_CHANGED,
};
constexpr int IXGBE_MAX_QUEUES = 8;
constexpr int IXGBE_DEFAULT_RING = 512;

struct ixgbe_adapter {
  struct net_device *netdev;
  struct pci_dev *pdev;
  struct ixgbe_hw hw;
  unsigned long state;  // ixgbe_state_t bits
  u32 flags, flags2;
  u16 msg_enable;                    // NETIF_MSG_* bits
  u32 tx_ring_count, rx_ring_count;  // descriptors per ring (settings)
  int num_tx_queues, num_rx_queues;  // queue i uses register block i
  struct intel_ring *tx_ring[IXGBE_MAX_QUEUES], *rx_ring[IXGBE_MAX_QUEUES];
  struct napi_struct napi;                           // one vector for every queue
  unsigned long vector_rx_bytes, vector_rx_packets;  // its receive totals
  // The service task: the port's periodic work.
  struct work_struct service_task;
};

int ixgbe_up(struct ixgbe_adapter *adapter);
void ixgbe_down(struct ixgbe_adapter *adapter);

int ixgbe_init_module(void);
void ixgbe_exit_module(void);
}  // namespace ixgbe
