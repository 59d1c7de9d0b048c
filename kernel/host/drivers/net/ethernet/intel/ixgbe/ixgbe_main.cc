// ixgbe: the 10 GbE driver (82598 and 82599), one netdev per PCI function with N queue pairs.
#define KBUILD_MODNAME "ixgbe"
#include <cstring>

#include "drivers/net/ethernet/intel/ixgbe/ixgbe_netmap.h"
#include "host/board/nic/nic_regs.h"
#include "host/drivers/net/ethernet/intel/common/intel_mq.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe_phy.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/io.h"
#include "linux/khost_sfp.h"
#include "linux/khost_trace.h"
#include "linux/mii.h"
#include "linux/netlink.h"
#include "linux/printk.h"
#include "linux/sockios.h"
#include "linux/uaccess.h"
#include "linux/workqueue.h"
#include "net/net_namespace.h"
#include "net/netlink.h"

namespace ixgbe {
namespace {
const char ixgbe_driver_name[] = "ixgbe";
const char ixgbe_driver_string[] = "Intel(R) 10 Gigabit PCI Express Network Driver";

// MDIO addressing of the MII requests: a clause-45 id names port and device; a plain id is
// the port, on the PMA/PMD device.
constexpr u16 MDIO_PHY_ID_C45 = 0x8000, MDIO_PHY_ID_PRTAD = 0x03e0, MDIO_PHY_ID_DEVAD = 0x001f;
constexpr u32 MDIO_MMD_PMAPMD = 1;

int ixgbe_mii_ioctl(struct net_device *netdev, struct ifreq *ifr, int cmd) {
  auto *adapter = (struct ixgbe_adapter *)netdev_priv(netdev);
  struct ixgbe_hw *hw = &adapter->hw;
  struct mii_ioctl_data *mii = if_mii(ifr);
  u32 prtad = mii->phy_id, devad = MDIO_MMD_PMAPMD;
  if (mii->phy_id & MDIO_PHY_ID_C45) {
    prtad = (mii->phy_id & MDIO_PHY_ID_PRTAD) >> 5;
    devad = mii->phy_id & MDIO_PHY_ID_DEVAD;
  }
  if (prtad != hw->phy.mdio_prtad) return -EINVAL;
  if (cmd == SIOCGMIIREG) {
    u16 value;
    if (hw->phy.ops.read_reg(hw, mii->reg_num, devad, &value)) return -EIO;
    mii->val_out = value;
    return 0;
  }
  return hw->phy.ops.write_reg(hw, mii->reg_num, devad, mii->val_in) ? -EIO : 0;
}

int ixgbe_ioctl(struct net_device *netdev, struct ifreq *ifr, int cmd) {
  switch (cmd) {
    case SIOCGMIIREG:
    case SIOCSMIIREG:
      return ixgbe_mii_ioctl(netdev, ifr, cmd);
    /* zent: the module's two ID pages */
    case SIOCDEVPRIVATE:
      return ixgbe_get_sfp(netdev, ifr->ifr_data);
    default:
      return -EOPNOTSUPP;
  }
}

// The SFP detection subtask: identifies the module after a module event (or while no module
// was found) and sets up a new one.
void ixgbe_sfp_detection_subtask(struct ixgbe_adapter *adapter) {
  struct ixgbe_hw *hw = &adapter->hw;
  if (!(adapter->flags2 & (IXGBE_FLAG2_SEARCH_FOR_SFP | IXGBE_FLAG2_SFP_NEEDS_RESET))) return;
  if (test_and_set_bit(__IXGBE_IN_SFP_INIT, &adapter->state)) return;  // someone else is in init
  s32 err = hw->phy.ops.identify_sfp(hw);
  if (err == IXGBE_ERR_SFP_NOT_PRESENT) adapter->flags2 |= IXGBE_FLAG2_SFP_NEEDS_RESET;  // reset at the next module
  if (err || !(adapter->flags2 & IXGBE_FLAG2_SFP_NEEDS_RESET)) goto sfp_out;
  adapter->flags2 &= ~IXGBE_FLAG2_SFP_NEEDS_RESET;
  // A module may be identified and still lack its set-up sequence: it does not load.
  err = hw->mac.ops.setup_sfp(hw);
  if (err == IXGBE_ERR_SFP_NOT_SUPPORTED) goto sfp_out;
  adapter->flags |= IXGBE_FLAG_NEED_LINK_CONFIG;
  if (netif_msg_probe(adapter)) pr_info("%s: detected SFP+: %d\n", adapter->netdev->name, hw->phy.sfp_type);
  /* zent: listeners hear of every module set up, whatever the message level */
  ixgbe_notify_new_sfp(sfp_nl_sock, adapter->netdev->ifindex);
sfp_out:
  clear_bit(__IXGBE_IN_SFP_INIT, &adapter->state);
  if (err == IXGBE_ERR_SFP_NOT_SUPPORTED)
    pr_err("%s: failed to initialize because an unsupported SFP+ module type was detected.\n", adapter->netdev->name);
}

void ixgbe_service_task(struct work_struct *work) {
  struct ixgbe_adapter *adapter = container_of(work, struct ixgbe_adapter, service_task);
  ixgbe_sfp_detection_subtask(adapter);
  clear_bit(__IXGBE_SERVICE_SCHED, &adapter->state);
}

// The cage's module-detect signal: the next service run looks at the module.
void ixgbe_sfp_event(void *data) {
  auto *adapter = (struct ixgbe_adapter *)data;
  adapter->flags2 |= IXGBE_FLAG2_SFP_NEEDS_RESET;
  ixgbe_service_event_schedule(adapter);
}

void trace(struct ixgbe_adapter *a, const char *step) { khost_trace(a->netdev, step); }
bool link_up(struct ixgbe_adapter *a) { return readl(a->hw.hw_addr + nic::STATUS) & nic::STATUS_LU; }

void ixgbe_alloc_rx_buffers(struct ixgbe_adapter *a, struct intel_ring *r, int count) {
  intel_alloc_rx(a->pdev, a->netdev, r, &intel_adv_desc, count);
}
void refill(void *ctx, struct intel_ring *r, int count) {
  ixgbe_alloc_rx_buffers((struct ixgbe_adapter *)ctx, r, count);
}

void ixgbe_configure_tx_ring(struct ixgbe_adapter *a, struct intel_ring *r) {
  intel_ring_program(a->hw.hw_addr, r, true);
  writel(nic::DCTL_ENABLE, a->hw.hw_addr + nic::queue_block(true, r->reg_idx) + nic::Q_DCTL);
  // The 82598 does not enable a transmit queue while its link is down.
  if (a->hw.mac.type == ixgbe_mac_82598EB && !link_up(a)) {
    trace(a, "transmit queue left for the link");
    return;
  }
  if (!intel_queue_wait_enabled(a->hw.hw_addr, true, r->reg_idx))
    pr_err("ixgbe: %s: Could not enable Tx Queue %d\n", a->netdev->name, r->reg_idx);
  trace(a, "transmit queue enable wait");
  /* zent: in netmap mode the ring is netmap's; the transmit sync writes its descriptors */
  trace(a, "netmap_reset");
  netmap_reset(NA(a->netdev), 1, r->reg_idx, 0);
  /* zent end */
}

void ixgbe_configure_rx_ring(struct ixgbe_adapter *a, struct intel_ring *r) {
  intel_ring_program(a->hw.hw_addr, r, false);
  u8 __iomem *b = a->hw.hw_addr + nic::queue_block(false, r->reg_idx);
  writel((r->rx_buffer_len + 1023) / 1024, b + nic::Q_SRRCTL);  // whole KiB
  writel(nic::DCTL_ENABLE, b + nic::Q_DCTL);
  intel_queue_wait_enabled(a->hw.hw_addr, false, r->reg_idx);
  /* zent: in netmap mode the ring takes netmap buffers in place of the refill */
  if (ixgbe_netmap_configure_rx_ring(a, r->reg_idx)) {
    trace(a, "netmap buffers loaded");
    return;
  }
  /* zent end */
  ixgbe_alloc_rx_buffers(a, r, (int)intel_unused(r));
  trace(a, "receive refill");
}

void ixgbe_configure(struct ixgbe_adapter *a) {
  writel(nic::TCTL_EN, a->hw.hw_addr + nic::TCTL);
  for (int q = 0; q < a->num_tx_queues; q++) ixgbe_configure_tx_ring(a, a->tx_ring[q]);
  // The maximum frame size, and with it each receive ring's buffer length.
  for (int q = 0; q < a->num_rx_queues; q++) {
    /* zent: netmap's buffer size for every receive ring */
    a->rx_ring[q]->rx_buffer_len = (u32)netmap_buf_size;
  }
  writel(nic::RCTL_EN, a->hw.hw_addr + nic::RCTL);
  trace(a, "receive unit configured");
  for (int q = 0; q < a->num_rx_queues; q++) ixgbe_configure_rx_ring(a, a->rx_ring[q]);
}

bool ixgbe_clean_tx_irq(struct ixgbe_adapter *a, struct intel_ring *r) {
  if (test_bit(__IXGBE_DOWN, &a->state)) return true;
  /* zent: netmap takes the transmit interrupt */
  if (netmap_rx_irq(a->netdev, r->queue_index, nullptr)) return true;
  return intel_clean_tx(a->pdev, a->netdev, r, &intel_adv_desc);
}

// Packets cleaned, at most budget.
int ixgbe_clean_rx_irq(struct ixgbe_adapter *a, struct intel_ring *r, int budget) {
  /* zent: netmap takes the receive interrupt; the ring reports one packet */
  int work_done = 0;
  if (netmap_rx_irq(a->netdev, r->queue_index, &work_done)) return 1;
  /* zent end */
  return intel_mq_clean_rx(a->pdev, &a->napi, r, budget, refill, a, &a->vector_rx_bytes, &a->vector_rx_packets);
}

irqreturn_t ixgbe_intr(int, void *data) {
  auto *a = (struct ixgbe_adapter *)netdev_priv((struct net_device *)data);
  return intel_irq_to_napi(a->hw.hw_addr, &a->state, __IXGBE_LINK_CHANGED, &a->napi);
}

bool clean_tx(void *a, int q) {
  return ixgbe_clean_tx_irq((struct ixgbe_adapter *)a, ((struct ixgbe_adapter *)a)->tx_ring[q]);
}
int clean_rx(void *a, int q, int budget) {
  return ixgbe_clean_rx_irq((struct ixgbe_adapter *)a, ((struct ixgbe_adapter *)a)->rx_ring[q], budget);
}
const struct intel_mq_poll_ops ixgbe_poll_ops = {clean_tx, clean_rx};
int ixgbe_poll(struct napi_struct *napi, int budget) {
  auto *a = (struct ixgbe_adapter *)netdev_priv(napi->dev);
  return intel_mq_poll(napi, budget, a->hw.hw_addr, &a->state, __IXGBE_DOWN, __IXGBE_LINK_CHANGED, a->num_rx_queues,
                       &ixgbe_poll_ops, a);
}

void ixgbe_up_complete(struct ixgbe_adapter *a) {
  clear_bit(__IXGBE_DOWN, &a->state);
  napi_enable(&a->napi);
  intel_irq_enable(a->hw.hw_addr);
  trace(a, "interrupts enabled");
  netif_tx_start_all_queues(a->netdev);
  trace(a, "transmit queue started");
  /* zent: netmap users get the rings back */
  trace(a, "netmap_enable_all_rings");
  netmap_enable_all_rings(a->netdev);
  /* zent end */
  writel(nic::ICR_LSC, a->hw.hw_addr + nic::ICS);  // the first link check
  trace(a, "service timer armed");
}

void configure(void *a) { ixgbe_configure((struct ixgbe_adapter *)a); }
int ixgbe_open(struct net_device *netdev) {
  auto *a = (struct ixgbe_adapter *)netdev_priv(netdev);
  netif_carrier_off(netdev);
  if (int err = intel_mq_open(a->pdev, netdev, a->tx_ring, a->rx_ring, a->num_tx_queues, a->rx_ring_count, configure,
                              ixgbe_intr, a))
    return err;
  trace(a, "open");
  ixgbe_up_complete(a);
  return 0;
}

int ixgbe_close(struct net_device *netdev) {
  auto *a = (struct ixgbe_adapter *)netdev_priv(netdev);
  intel_reset_lock(&a->state, __IXGBE_RESETTING);
  ixgbe_down(a);
  intel_mq_close(a->pdev, netdev, a->tx_ring, a->rx_ring, a->num_tx_queues);
  clear_bit(__IXGBE_RESETTING, &a->state);
  return 0;
}

netdev_tx_t ixgbe_xmit_frame(struct sk_buff *skb, struct net_device *netdev) {
  auto *a = (struct ixgbe_adapter *)netdev_priv(netdev);
  return intel_mq_xmit(a->pdev, netdev, a->tx_ring, a->num_tx_queues, &a->state, __IXGBE_DOWN, skb);
}

void mtu_down(void *a) { ixgbe_down((struct ixgbe_adapter *)a); }
void mtu_up(void *a) { ixgbe_up((struct ixgbe_adapter *)a); }
void mtu_set_len(void *, int) {}  // the configuration chooses the length
const struct intel_mtu_ops ixgbe_mtu_ops = {mtu_down, mtu_up, mtu_set_len};
int ixgbe_change_mtu(struct net_device *netdev, int new_mtu) {
  auto *a = (struct ixgbe_adapter *)netdev_priv(netdev);
  return intel_change_mtu(netdev, new_mtu, 9710, &a->state, __IXGBE_RESETTING, &ixgbe_mtu_ops, a);
}

const struct net_device_ops ixgbe_netdev_ops = {
    .ndo_open = ixgbe_open,
    .ndo_stop = ixgbe_close,
    .ndo_start_xmit = ixgbe_xmit_frame,
    .ndo_do_ioctl = ixgbe_ioctl,
    .ndo_change_mtu = ixgbe_change_mtu,
};

int ixgbe_probe(struct pci_dev *pdev, const struct pci_device_id *) {
  int queues = intel_mq_queues(pdev, IXGBE_MAX_QUEUES);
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
  if (intel_mq_rings_new(a->tx_ring, a->rx_ring, queues, IXGBE_DEFAULT_RING)) {
    free_netdev(netdev);
    intel_pci_teardown(pdev, io);
    return -ENOMEM;
  }
  ixgbe_init_phy_ops_generic(&a->hw);
  if (a->hw.phy.ops.identify_sfp(&a->hw) == IXGBE_ERR_SFP_NOT_PRESENT) a->flags2 |= IXGBE_FLAG2_SEARCH_FOR_SFP;
  INIT_WORK(&a->service_task, ixgbe_service_task);
  ixgbe_set_ethtool_ops(netdev);
  set_bit(__IXGBE_DOWN, &a->state);
  netdev->netdev_ops = &ixgbe_netdev_ops;
  netif_napi_add(netdev, &a->napi, ixgbe_poll, 64);
  if (int err = intel_mq_register_or_undo(pdev, netdev, io, &a->napi, a->tx_ring, a->rx_ring, queues)) return err;
  trace(a, "register_netdev");
  netif_carrier_off(netdev);
  trace(a, "carrier off");
  pr_info("%s: Intel(R) 10 Gigabit Network Connection\n", netdev->name);
  trace(a, "connection line");
  if (struct khost_sfp_cage *cage = khost_sfp_cage_of(pdev)) khost_sfp_on_event(cage, ixgbe_sfp_event, a);
  trace(a, "debug entries created");
  /* zent: the netmap adapter */
  ixgbe_netmap_attach(a);
  trace(a, "ixgbe_netmap_attach");
  /* zent end */
  return 0;
}

void ixgbe_remove(struct pci_dev *pdev) {
  auto *netdev = (struct net_device *)pci_get_drvdata(pdev);
  auto *a = (struct ixgbe_adapter *)netdev_priv(netdev);
  if (struct khost_sfp_cage *cage = khost_sfp_cage_of(pdev)) khost_sfp_on_event(cage, nullptr, nullptr);
  cancel_work_sync(&a->service_task);
  unregister_netdev(netdev);
  netif_napi_del(&a->napi);
  intel_mq_rings_delete(a->tx_ring, a->rx_ring, a->num_tx_queues);
  /* zent: the netmap adapter goes */
  netmap_detach(netdev);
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

int ixgbe_up(struct ixgbe_adapter *a) {
  ixgbe_configure(a);
  trace(a, "up");
  ixgbe_up_complete(a);
  return 0;
}

void ixgbe_down(struct ixgbe_adapter *a) {
  struct net_device *netdev = a->netdev;
  set_bit(__IXGBE_DOWN, &a->state);
  writel(readl(a->hw.hw_addr + nic::RCTL) & ~nic::RCTL_EN, a->hw.hw_addr + nic::RCTL);
  trace(a, "receives disabled");
  netif_tx_stop_all_queues(netdev);
  trace(a, "transmit queue stopped");
  intel_irq_disable(a->hw.hw_addr);
  synchronize_irq(a->pdev->irq);
  trace(a, "interrupts disabled");
  napi_disable(&a->napi);
  trace(a, "napi disabled");
  /* zent: netmap users leave the rings */
  trace(a, "netmap_disable_all_rings");
  netmap_disable_all_rings(netdev);
  /* zent end */
  trace(a, "service timer stopped");
  netif_carrier_off(netdev);
  writel(0, a->hw.hw_addr + nic::TCTL);
  for (int q = 0; q < a->num_tx_queues; q++) intel_ring_pair_clean(a->pdev, a->tx_ring[q], a->rx_ring[q]);
  trace(a, "down");
}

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

void ixgbe_service_event_schedule(struct ixgbe_adapter *adapter) {
  if (!test_and_set_bit(__IXGBE_SERVICE_SCHED, &adapter->state)) schedule_work(&adapter->service_task);
}

/* zent: the new-SFP notice, protocol 22 group 1, in the initial namespace */
struct sock *sfp_nl_sock;

struct sock *ixgbe_sfp_netlink_create(void) {
  struct netlink_kernel_cfg cfg = {};
  cfg.groups = 1;
  cfg.input = nullptr;  // it takes no messages
  return netlink_kernel_create(&init_net, NETLINK_SFP_NOTIFY, &cfg);
}

void ixgbe_sfp_netlink_delete(struct sock *sock) { netlink_kernel_release(sock); }

int ixgbe_notify_new_sfp(struct sock *sock, int ifindex) {
  if (!sock || !netlink_has_listeners(sock, 1)) return 0;
  struct sk_buff *skb = nlmsg_new(sizeof(int), GFP_KERNEL);
  if (!skb) {
    pr_err("%s: skb alloc failure\n", __func__);
    return 1;
  }
  // The flags word carries 0x00D0, the value of GFP_KERNEL in this kernel, as the notice
  // always has: its listeners expect it.
  struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, 0, sizeof(int), 0x00D0);
  memcpy(nlmsg_data(nlh), &ifindex, sizeof(ifindex));
  netlink_broadcast(sock, skb, 0, 1, GFP_KERNEL);
  return 0;
}
/* zent end */

/* zent: the reply of SIOCDEVPRIVATE: the module's ID page and monitoring page */
int ixgbe_get_sfp(struct net_device *netdev, void __user *data) {
  auto *adapter = (struct ixgbe_adapter *)netdev_priv(netdev);
  const struct ixgbe_phy_info *phy = &adapter->hw.phy;
  if (copy_to_user(data, phy->sfp_msa, sizeof(phy->sfp_msa)) ||
      copy_to_user((u8 __user *)data + sizeof(phy->sfp_msa), phy->sfp_dom, sizeof(phy->sfp_dom)))
    return -EFAULT;
  return 0;
}
/* zent end */

int __init ixgbe_init_module(void) {
  pr_info("%s: %s\n", ixgbe_driver_name, ixgbe_driver_string);
  int ret = pci_register_driver(&ixgbe_driver);
  khost_trace(&sfp_nl_sock, "pci_register_driver");
  /* zent: the new-SFP notice's socket */
  sfp_nl_sock = ixgbe_sfp_netlink_create();
  khost_trace(&sfp_nl_sock, sfp_nl_sock ? "ixgbe_sfp_netlink_create" : "no netlink socket");
  /* zent end */
  return ret;
}
module_init(ixgbe_init_module);

void ixgbe_exit_module(void) {
  /* zent: the new-SFP notice's socket goes first */
  if (sfp_nl_sock) {
    ixgbe_sfp_netlink_delete(sfp_nl_sock);
    khost_trace(&sfp_nl_sock, "ixgbe_sfp_netlink_delete");
  }
  sfp_nl_sock = nullptr;
  /* zent end */
  khost_trace(&sfp_nl_sock, "pci_unregister_driver");
  pci_unregister_driver(&ixgbe_driver);
}
module_exit(ixgbe_exit_module);
}  // namespace ixgbe
