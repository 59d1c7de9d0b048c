// ixgbe: the 10 GbE driver (82598 and 82599), one netdev per PCI function with N queue pairs.
#define KBUILD_MODNAME "ixgbe"
#include <cstring>

#include "host/board/nic/nic_regs.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"
#include "linux/init.h"
#include "linux/io.h"
#include "linux/khost_trace.h"
#include "linux/printk.h"

namespace ixgbe {
namespace {
const char ixgbe_driver_name[] = "ixgbe";
const char ixgbe_driver_string[] = "Intel(R) 10 Gigabit PCI Express Network Driver";

void trace(struct ixgbe_adapter *a, const char *step) { khost_trace(a->netdev, step); }

int ixgbe_open(struct net_device *netdev) {
  netif_carrier_off(netdev);
  return 0;
}

int ixgbe_close(struct net_device *) { return 0; }

netdev_tx_t ixgbe_xmit_frame(struct sk_buff *skb, struct net_device *) {
  dev_kfree_skb_any(skb);
  return NETDEV_TX_OK;
}

int ixgbe_change_mtu(struct net_device *netdev, int new_mtu) {
  if (new_mtu < 68 || new_mtu > 9710) return -EINVAL;
  netdev->mtu = (unsigned)new_mtu;
  return 0;
}

const struct net_device_ops ixgbe_netdev_ops = {
    .ndo_open = ixgbe_open,
    .ndo_stop = ixgbe_close,
    .ndo_start_xmit = ixgbe_xmit_frame,
    .ndo_change_mtu = ixgbe_change_mtu,
};

int ixgbe_probe(struct pci_dev *pdev, const struct pci_device_id *) {
  // A queue pair per two MSI-X vectors (one more for the other causes).
  int queues = pdev->msix_vectors > 1 ? (pdev->msix_vectors - 1) / 2 : 1;
  if (queues > IXGBE_MAX_QUEUES) queues = IXGBE_MAX_QUEUES;
  u8 __iomem *io;
  struct net_device *netdev =
      intel_probe_netdev(pdev, ixgbe_driver_name, sizeof(struct ixgbe_adapter), &io, (unsigned)queues);
  if (!netdev) return -ENODEV;
  auto *a = (struct ixgbe_adapter *)netdev_priv(netdev);
  a->netdev = netdev;
  a->pdev = pdev;
  a->hw.hw_addr = io;
  a->hw.back = a;
  a->hw.vendor_id = pdev->vendor;
  a->hw.device_id = pdev->device;
  a->hw.lan_id = (u8)PCI_FUNC(pdev->devfn);
  a->msg_enable = NETIF_MSG_DRV | NETIF_MSG_PROBE;
  if (ixgbe_set_mac_type(&a->hw)) {
    free_netdev(netdev);
    intel_pci_teardown(pdev, io);
    return -EIO;
  }
  a->tx_ring_count = a->rx_ring_count = IXGBE_DEFAULT_RING;
  a->num_tx_queues = a->num_rx_queues = queues;
  for (int q = 0; q < queues; q++) {
    if (intel_ring_pair_new(&a->tx_ring[q], &a->rx_ring[q], IXGBE_DEFAULT_RING)) {
      while (q-- > 0) intel_ring_pair_delete(a->tx_ring[q], a->rx_ring[q]);
      free_netdev(netdev);
      intel_pci_teardown(pdev, io);
      return -ENOMEM;
    }
    a->tx_ring[q]->reg_idx = a->rx_ring[q]->reg_idx = q;
    a->tx_ring[q]->queue_index = a->rx_ring[q]->queue_index = q;
  }
  set_bit(__IXGBE_DOWN, &a->state);
  netdev->netdev_ops = &ixgbe_netdev_ops;
  int err = register_netdev(netdev);
  if (err) {
    for (int q = 0; q < queues; q++) intel_ring_pair_delete(a->tx_ring[q], a->rx_ring[q]);
    free_netdev(netdev);
    intel_pci_teardown(pdev, io);
    return err;
  }
  trace(a, "register_netdev");
  netif_carrier_off(netdev);
  trace(a, "carrier off");
  pr_info("%s: Intel(R) 10 Gigabit Network Connection\n", netdev->name);
  trace(a, "connection line");
  return 0;
}

void ixgbe_remove(struct pci_dev *pdev) {
  auto *netdev = (struct net_device *)pci_get_drvdata(pdev);
  auto *a = (struct ixgbe_adapter *)netdev_priv(netdev);
  unregister_netdev(netdev);
  for (int q = 0; q < a->num_tx_queues; q++) intel_ring_pair_delete(a->tx_ring[q], a->rx_ring[q]);
  intel_pci_teardown(pdev, a->hw.hw_addr);
  khost_trace_clear(netdev);
  free_netdev(netdev);
}

const struct pci_device_id ixgbe_pci_tbl[] = {
    {0x8086, IXGBE_DEV_ID_82598AF_SINGLE_PORT, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0x8086, IXGBE_DEV_ID_82599_SFP, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

struct pci_driver ixgbe_driver = {.name = ixgbe_driver_name,
                                  .id_table = ixgbe_pci_tbl,
                                  .probe = ixgbe_probe,
                                  .remove = ixgbe_remove,
                                  .shutdown = nullptr,
                                  .node = {}};
}  // namespace

s32 ixgbe_set_mac_type(struct ixgbe_hw *hw) {
  switch (hw->device_id) {
    case IXGBE_DEV_ID_82598AF_SINGLE_PORT:
      hw->mac.type = ixgbe_mac_82598EB;
      return 0;
    case IXGBE_DEV_ID_82599_SFP:
      hw->mac.type = ixgbe_mac_82599EB;
      return 0;
    default:
      hw->mac.type = ixgbe_mac_unknown;
      return -1;
  }
}

int __init ixgbe_init_module(void) {
  pr_info("%s: %s\n", ixgbe_driver_name, ixgbe_driver_string);
  return pci_register_driver(&ixgbe_driver);
}
module_init(ixgbe_init_module);

void ixgbe_exit_module(void) { pci_unregister_driver(&ixgbe_driver); }
module_exit(ixgbe_exit_module);
}  // namespace ixgbe
