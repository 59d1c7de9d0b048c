// e1000e: one transmit ring with legacy and one receive ring with extended descriptors, NAPI,
// MSI-X (receive, transmit and other vectors; the transmit vector cleans in its handler), MSI
// or INTx; FCS stripping by flags2.
#define KBUILD_MODNAME "e1000e"
#include <cstring>

#include "drivers/net/ethernet/intel/e1000e/e1000e_netmap.h"
#include "host/board/nic/nic_regs.h"
#include "host/drivers/net/ethernet/intel/e1000e/e1000e.h"
#include "linux/bug.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/io.h"
#include "linux/khost_trace.h"
#include "linux/printk.h"
#include "linux/slab.h"

namespace e1000e {
namespace {
const char e1000e_driver_name[] = "e1000e";
constexpr u32 IRQ_CAUSES = nic::ICR_TXDW | nic::ICR_LSC | nic::ICR_RXT0;

void trace(struct e1000_adapter *a, const char *step) { khost_trace(a->netdev, step); }
constexpr u32 vec_bit(int v) { return 1u << v; }
constexpr u32 ALL_VECTORS = vec_bit(E1000E_VECTORS) - 1;
void irq_enable(struct e1000_adapter *a) {
  writel(IRQ_CAUSES, a->hw_addr + nic::IMS);
  if (a->msix) writel(ALL_VECTORS, a->hw_addr + nic::EIMS);
}
// Masks every cause and clears those pending, so that the next cause raises the line again.
void irq_disable(struct e1000_adapter *a) {
  writel(~0u, a->hw_addr + nic::IMC);
  readl(a->hw_addr + nic::ICR);
  if (!a->msix) return;
  writel(~0u, a->hw_addr + nic::EIMC);
  readl(a->hw_addr + nic::EICR);
}
// Under MSI-X each vector masks itself when it fires; its handler clears its cause bit (write
// one to clear) before the work and sets the vector again after it.
void vector_ack(struct e1000_adapter *a, int v) { writel(vec_bit(v), a->hw_addr + nic::EICR); }
void vector_rearm(struct e1000_adapter *a, int v) {
  if (!test_bit(__E1000_DOWN, &a->state)) writel(vec_bit(v), a->hw_addr + nic::EIMS);
}
u32 fcs_bytes(struct e1000_adapter *a) { return (a->flags2 & FLAG2_CRC_STRIPPING) ? 0 : 4; }

void e1000_alloc_rx_buffers(struct e1000_adapter *a, int cleaned_count, gfp_t) {
  intel_alloc_rx(a->pdev, a->netdev, a->rx_ring, &intel_ext_rx_desc, cleaned_count);
}
void e1000_alloc_jumbo_rx_buffers(struct e1000_adapter *a, int cleaned_count, gfp_t) {
  intel_alloc_rx(a->pdev, a->netdev, a->rx_ring, &intel_ext_rx_desc, cleaned_count);
}
void refill(void *ctx, struct intel_ring *, int count) {
  auto *a = (struct e1000_adapter *)ctx;
  a->alloc_rx_buf(a, count, GFP_ATOMIC);
}

bool e1000_clean_rx_irq(struct e1000_adapter *a, int *work_done, int work_to_do) {
  /* zent: netmap takes the receive interrupt */
  if (netmap_rx_irq(a->netdev, 0, work_done)) return true;
  return intel_clean_rx(a->pdev, &a->napi, a->rx_ring, &intel_ext_rx_desc, fcs_bytes(a), work_done, work_to_do, refill,
                        a);
}
bool e1000_clean_jumbo_rx_irq(struct e1000_adapter *a, int *work_done, int work_to_do) {
  /* zent: netmap takes the jumbo receive interrupt */
  if (netmap_rx_irq(a->netdev, 0, work_done)) return true;
  return intel_clean_rx(a->pdev, &a->napi, a->rx_ring, &intel_ext_rx_desc, fcs_bytes(a), work_done, work_to_do, refill,
                        a);
}
// Packet split never runs: its page count is 0 whenever the buffer is at most a netmap buffer.
bool e1000_clean_rx_irq_ps(struct e1000_adapter *, int *, int) {
  BUG();
  return true;
}

bool e1000_clean_tx_irq(struct e1000_adapter *a) {
  /* zent: netmap takes the transmit interrupt */
  if (netmap_rx_irq(a->netdev, 0, nullptr)) return true;
  return intel_clean_tx(a->pdev, a->netdev, a->tx_ring, &intel_legacy_desc);
}

void e1000_configure_tx(struct e1000_adapter *a) {
  intel_ring_program(a->hw_addr, a->tx_ring, true);
  writel(nic::TCTL_EN, a->hw_addr + nic::TCTL);
}

void e1000_setup_rctl(struct e1000_adapter *a) {
  a->rx_ps_pages = a->rx_buffer_len > 4096 ? (int)((a->rx_buffer_len + 4095) / 4096) : 0;
  /* zent: no packet split while a netmap buffer holds the frame */
  if (a->rx_buffer_len <= (u32)netmap_buf_size) a->rx_ps_pages = 0;
  writel((a->flags2 & FLAG2_CRC_STRIPPING) ? nic::RCTL_SECRC : 0, a->hw_addr + nic::RCTL);
}

void e1000_configure_rx(struct e1000_adapter *a) {
  if (a->rx_ps_pages) {
    a->clean_rx = e1000_clean_rx_irq_ps;
    a->alloc_rx_buf = e1000_alloc_jumbo_rx_buffers;
  } else if (a->rx_buffer_len > 2048) {
    a->clean_rx = e1000_clean_jumbo_rx_irq;
    a->alloc_rx_buf = e1000_alloc_jumbo_rx_buffers;
  } else {
    a->clean_rx = e1000_clean_rx_irq;
    a->alloc_rx_buf = e1000_alloc_rx_buffers;
  }
  struct intel_ring *r = a->rx_ring;
  r->rx_buffer_len = a->rx_buffer_len < 2048 ? 2048 : a->rx_buffer_len;
  intel_ring_program(a->hw_addr, r, false);
  writel(readl(a->hw_addr + nic::RCTL) | nic::RCTL_EN, a->hw_addr + nic::RCTL);
}

void e1000_configure(struct e1000_adapter *a) {
  e1000_configure_tx(a);
  e1000_setup_rctl(a);
  e1000_configure_rx(a);
  trace(a, "receive unit configured");
  /* zent: in netmap mode the rings take netmap buffers in place of the refill */
  if (e1000e_netmap_init_buffers(a)) {
    trace(a, "netmap buffers loaded");
    return;
  }
  /* zent end */
  trace(a, "receive refill");
  a->alloc_rx_buf(a, (int)intel_unused(a->rx_ring), GFP_KERNEL);
}

irqreturn_t e1000_intr(int, void *data) {
  auto *netdev = (struct net_device *)data;
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  u32 icr = readl(a->hw_addr + nic::ICR);
  if (!icr) return IRQ_NONE;
  if (icr & nic::ICR_LSC) set_bit(__E1000_LINK_CHANGED, &a->state);
  writel(~0u, a->hw_addr + nic::IMC);  // until the poll completes
  napi_schedule(&a->napi);
  return IRQ_HANDLED;
}

// MSI-X: the receive vector runs the poll; the transmit vector cleans in its handler; the
// other causes' vector takes the link change to the poll.
irqreturn_t e1000_intr_msix_rx(int, void *data) {
  auto *a = (struct e1000_adapter *)netdev_priv((struct net_device *)data);
  vector_ack(a, E1000E_VEC_RX);
  napi_schedule(&a->napi);
  return IRQ_HANDLED;
}
irqreturn_t e1000_intr_msix_tx(int, void *data) {
  auto *a = (struct e1000_adapter *)netdev_priv((struct net_device *)data);
  vector_ack(a, E1000E_VEC_TX);
  e1000_clean_tx_irq(a);
  vector_rearm(a, E1000E_VEC_TX);
  return IRQ_HANDLED;
}
irqreturn_t e1000_msix_other(int, void *data) {
  auto *a = (struct e1000_adapter *)netdev_priv((struct net_device *)data);
  vector_ack(a, E1000E_VEC_OTHER);
  if (readl(a->hw_addr + nic::ICR) & nic::ICR_LSC) {
    set_bit(__E1000_LINK_CHANGED, &a->state);
    napi_schedule(&a->napi);
  }
  vector_rearm(a, E1000E_VEC_OTHER);
  return IRQ_HANDLED;
}

int e1000e_poll(struct napi_struct *napi, int budget) {
  auto *a = (struct e1000_adapter *)netdev_priv(napi->dev);
  int work_done = 0;
  if (test_and_clear_bit(__E1000_LINK_CHANGED, &a->state)) intel_link_check(a->hw_addr, a->netdev);
  bool tx_clean_complete = a->msix || e1000_clean_tx_irq(a);
  a->clean_rx(a, &work_done, budget);
  if (!tx_clean_complete) work_done = budget;
  if (work_done < budget) {
    napi_complete(napi);
    if (a->msix)
      vector_rearm(a, E1000E_VEC_RX);
    else if (!test_bit(__E1000_DOWN, &a->state))
      irq_enable(a);
  }
  return work_done;
}

// Three vectors with their handlers, the causes routed to them; false (nothing held) when the
// function offers fewer or a handler cannot be had.
bool e1000_request_msix(struct e1000_adapter *a) {
  static const irq_handler_t handlers[E1000E_VECTORS] = {e1000_intr_msix_rx, e1000_intr_msix_tx, e1000_msix_other};
  for (int v = 0; v < E1000E_VECTORS; v++) a->msix_entries[v] = {0, (u16)v};
  if (pci_enable_msix(a->pdev, a->msix_entries, E1000E_VECTORS)) return false;
  for (int v = 0; v < E1000E_VECTORS; v++)
    if (request_irq(a->msix_entries[v].vector, handlers[v], 0, a->netdev->name, a->netdev)) {
      while (v-- > 0) free_irq(a->msix_entries[v].vector, a->netdev);
      pci_disable_msix(a->pdev);
      return false;
    }
  a->msix = true;
  writel((nic::IVAR_VALID | E1000E_VEC_RX) | (nic::IVAR_VALID | E1000E_VEC_TX) << 8, a->hw_addr + nic::IVAR0);
  writel(nic::IVAR_VALID | E1000E_VEC_OTHER, a->hw_addr + nic::IVAR_MISC);
  return true;
}

// MSI-X, else MSI (or INTx where MSI is not offered) with the one handler.
int e1000_request_irq(struct e1000_adapter *a) {
  if (e1000_request_msix(a)) return 0;
  pci_enable_msi(a->pdev);
  int err = request_irq(a->pdev->irq, e1000_intr, 0, a->netdev->name, a->netdev);
  if (err) pci_disable_msi(a->pdev);
  return err;
}

void e1000_free_irq(struct e1000_adapter *a) {
  if (a->msix) {
    for (int v = 0; v < E1000E_VECTORS; v++) free_irq(a->msix_entries[v].vector, a->netdev);
    pci_disable_msix(a->pdev);
    a->msix = false;
    return;
  }
  free_irq(a->pdev->irq, a->netdev);
  pci_disable_msi(a->pdev);
}

void e1000_synchronize_irq(struct e1000_adapter *a) {
  if (!a->msix) return synchronize_irq(a->pdev->irq);
  for (int v = 0; v < E1000E_VECTORS; v++) synchronize_irq(a->msix_entries[v].vector);
}

int e1000_open(struct net_device *netdev) {
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  netif_carrier_off(netdev);
  int err = intel_ring_pair_alloc(a->pdev, a->tx_ring, a->rx_ring, E1000_DEFAULT_RING);
  if (err) return err;
  e1000_configure(a);
  err = e1000_request_irq(a);
  if (err) {
    intel_ring_pair_free(a->pdev, a->tx_ring, a->rx_ring);
    return err;
  }
  clear_bit(__E1000_DOWN, &a->state);
  napi_enable(&a->napi);
  irq_enable(a);
  trace(a, "interrupts enabled");
  netif_start_queue(netdev);
  trace(a, "transmit queue started");
  trace(a, "idle check armed");
  /* zent: netmap users get the rings back on open */
  trace(a, "netmap_enable_all_rings");
  netmap_enable_all_rings(netdev);
  /* zent end */
  writel(nic::ICR_LSC, a->hw_addr + nic::ICS);
  trace(a, "link interrupt fired");
  return 0;
}

int e1000_close(struct net_device *netdev) {
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  intel_reset_lock(&a->state, __E1000_RESETTING);
  e1000e_down(a);
  e1000_free_irq(a);
  intel_ring_pair_free(a->pdev, a->tx_ring, a->rx_ring);
  clear_bit(__E1000_RESETTING, &a->state);
  return 0;
}

netdev_tx_t e1000_xmit_frame(struct sk_buff *skb, struct net_device *netdev) {
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  if (test_bit(__E1000_DOWN, &a->state)) {
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
  }
  return intel_xmit(a->pdev, netdev, a->tx_ring, &intel_legacy_desc, a->txd_cmd & ~nic::TXD_CMD_EOP, skb);
}

void e1000_set_rx_buffer_len(struct e1000_adapter *a, int mtu) {
  a->max_frame_size = (u32)mtu + ETH_HLEN + 4;
  /* zent: netmap's buffer size at every MTU */
  a->rx_buffer_len = (u32)netmap_buf_size;
}

void mtu_down(void *a) { e1000e_down((struct e1000_adapter *)a); }
void mtu_up(void *a) { e1000e_up((struct e1000_adapter *)a); }
void mtu_set_len(void *ctx, int mtu) {
  auto *a = (struct e1000_adapter *)ctx;
  e1000_set_rx_buffer_len(a, mtu);
  trace(a, "receive buffer length chosen");
}
const struct intel_mtu_ops e1000e_mtu_ops = {mtu_down, mtu_up, mtu_set_len};

int e1000_change_mtu(struct net_device *netdev, int new_mtu) {
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  return intel_change_mtu(netdev, new_mtu, 9000, &a->state, __E1000_RESETTING, &e1000e_mtu_ops, a);
}

const struct net_device_ops e1000e_netdev_ops = {
    .ndo_open = e1000_open,
    .ndo_stop = e1000_close,
    .ndo_start_xmit = e1000_xmit_frame,
    .ndo_change_mtu = e1000_change_mtu,
};

int e1000_probe(struct pci_dev *pdev, const struct pci_device_id *) {
  u8 __iomem *io;
  struct net_device *netdev = intel_probe_netdev(pdev, e1000e_driver_name, sizeof(struct e1000_adapter), &io);
  if (!netdev) return -ENODEV;
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  a->netdev = netdev;
  a->pdev = pdev;
  a->hw_addr = io;
  a->flags2 = FLAG2_CRC_STRIPPING;
  if (intel_ring_pair_new(&a->tx_ring, &a->rx_ring, E1000_DEFAULT_RING)) {
    free_netdev(netdev);
    intel_pci_teardown(pdev, io);
    return -ENOMEM;
  }
  a->txd_cmd = nic::TXD_CMD_IFCS | nic::TXD_CMD_EOP;
  set_bit(__E1000_DOWN, &a->state);
  netdev->netdev_ops = &e1000e_netdev_ops;
  e1000_set_rx_buffer_len(a, (int)netdev->mtu);
  netif_napi_add(netdev, &a->napi, e1000e_poll, 64);
  if (int err = intel_register_or_undo(pdev, netdev, io, &a->napi, a->tx_ring, a->rx_ring)) return err;
  trace(a, "register_netdev");
  /* zent: the netmap adapter */
  e1000_netmap_attach(a);
  trace(a, "e1000_netmap_attach");
  /* zent end */
  netif_carrier_off(netdev);
  trace(a, "carrier off");
  pr_info("%s: Intel(R) PRO/1000 Network Connection\n", netdev->name);
  return 0;
}

// Its steps go to the PCI function's trace: the net device is gone at its end.
void e1000_remove(struct pci_dev *pdev) {
  auto *netdev = (struct net_device *)pci_get_drvdata(pdev);
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  unregister_netdev(netdev);
  khost_trace(pdev, "unregister_netdev");
  khost_trace(pdev, "hardware control released");
  netif_napi_del(&a->napi);
  intel_ring_pair_delete(a->tx_ring, a->rx_ring);
  khost_trace(pdev, "ring records freed");
  /* zent: the netmap adapter goes */
  netmap_detach(netdev);
  khost_trace(pdev, "netmap_detach");
  /* zent end */
  intel_pci_teardown(pdev, a->hw_addr);
  khost_trace(pdev, "register window unmapped");
  khost_trace_clear(netdev);
  free_netdev(netdev);
}

const struct pci_device_id e1000e_pci_tbl[] = {{0x8086, 0x10d3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};

struct pci_driver e1000e_driver = {.name = e1000e_driver_name,
                                   .id_table = e1000e_pci_tbl,
                                   .probe = e1000_probe,
                                   .remove = e1000_remove,
                                   .shutdown = nullptr,
                                   .node = {}};
}  // namespace

int e1000e_up(struct e1000_adapter *a) {
  e1000_configure(a);
  trace(a, "up");
  clear_bit(__E1000_DOWN, &a->state);
  napi_enable(&a->napi);
  irq_enable(a);
  trace(a, "interrupts enabled");
  netif_start_queue(a->netdev);
  trace(a, "transmit queue started");
  /* zent: netmap users get the rings back */
  trace(a, "netmap_enable_all_rings");
  netmap_enable_all_rings(a->netdev);
  /* zent end */
  writel(nic::ICR_LSC, a->hw_addr + nic::ICS);
  trace(a, "link interrupt fired");
  return 0;
}

void e1000e_down(struct e1000_adapter *a) {
  struct net_device *netdev = a->netdev;
  set_bit(__E1000_DOWN, &a->state);
  writel(readl(a->hw_addr + nic::RCTL) & ~nic::RCTL_EN, a->hw_addr + nic::RCTL);
  trace(a, "receives disabled");
  netif_stop_queue(netdev);
  trace(a, "transmit queue stopped");
  /* zent: netmap users leave the rings */
  trace(a, "netmap_disable_all_rings");
  netmap_disable_all_rings(netdev);
  /* zent end */
  writel(0, a->hw_addr + nic::TCTL);
  trace(a, "transmits disabled");
  napi_disable(&a->napi);
  irq_disable(a);
  e1000_synchronize_irq(a);
  netif_carrier_off(netdev);
  intel_ring_pair_drop(a->pdev, a->tx_ring, a->rx_ring);
  trace(a, "down");
}
}  // namespace e1000e

static int __init e1000e_init_module(void) {
  pr_info("e1000e: Intel(R) PRO/1000 Network Driver\n");
  return pci_register_driver(&e1000e::e1000e_driver);
}
device_initcall(e1000e_init_module);
