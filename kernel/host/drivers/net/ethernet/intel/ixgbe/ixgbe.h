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
// flags and flags2 bits of the SFP detection.
constexpr u32 IXGBE_FLAG_NEED_LINK_CONFIG = 1u << 0;
constexpr u32 IXGBE_FLAG2_SEARCH_FOR_SFP = 1u << 0, IXGBE_FLAG2_SFP_NEEDS_RESET = 1u << 1;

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

void ixgbe_set_ethtool_ops(struct net_device *netdev);
// The service task: runs the port's subtasks once.
void ixgbe_service_event_schedule(struct ixgbe_adapter *adapter);

/* zent: the new-SFP notice: the driver's netlink socket of protocol 22 and its messages */
extern struct sock *sfp_nl_sock;
struct sock *ixgbe_sfp_netlink_create(void);
void ixgbe_sfp_netlink_delete(struct sock *sock);
int ixgbe_notify_new_sfp(struct sock *sock, int ifindex);  // 1 when no message could be made
int ixgbe_get_sfp(struct net_device *netdev, void __user *data);
/* zent end */

int ixgbe_init_module(void);
void ixgbe_exit_module(void);
}  // namespace ixgbe
