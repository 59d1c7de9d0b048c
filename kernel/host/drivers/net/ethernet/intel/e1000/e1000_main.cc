// e1000: one transmit and one receive ring with legacy descriptors, NAPI, INTx.
#define KBUILD_MODNAME "e1000"
#include <cstring>

#include "host/board/nic/nic_regs.h"
#include "drivers/net/ethernet/intel/e1000/e1000_netmap.h"
#include "host/drivers/net/ethernet/intel/e1000/e1000.h"
#include "linux/delay.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/io.h"
#include "linux/khost_trace.h"
#include "linux/printk.h"
#include "linux/sched.h"
#include "linux/slab.h"

namespace e1000 {
namespace {
// Runs a network interface on one transmit and one receive ring, from PCI probe through open,
// traffic and MTU change to removal. The interrupt handler only notes link changes, masks the
// device and schedules e1000_clean, which does the ring work and unmasks once it has caught up. At
// each of these points netmap is asked first and may take the rings over from the ordinary path.
// The __E1000_DOWN bit ties the paths together: it is set from probe until e1000_up_finish and
// again from e1000_down, and while it is set frames are dropped and the poll leaves interrupts
// masked. e1000_configure must run before the first poll, because it picks the receive routine the
// poll calls.
const char e1000_driver_name[] = "e1000";
constexpr u32 IRQ_CAUSES = nic::ICR_TXDW | nic::ICR_LSC | nic::ICR_RXT0;

void trace(struct e1000_adapter *a, const char *step) { khost_trace(a->netdev, step); }
void irq_enable(struct e1000_adapter *a) { writel(IRQ_CAUSES, a->hw_addr + nic::IMS); }
// Masks every cause and clears those pending, so that the next cause raises the line again.
void irq_disable(struct e1000_adapter *a) {
  writel(~0u, a->hw_addr + nic::IMC);
  readl(a->hw_addr + nic::ICR);
}

void e1000_alloc_rx_buffers(struct e1000_adapter *a, struct intel_ring *r, int cleaned_count) {
  intel_alloc_rx(a->pdev, a->netdev, r, &intel_legacy_desc, cleaned_count);
}
void e1000_alloc_jumbo_rx_buffers(struct e1000_adapter *a, struct intel_ring *r, int cleaned_count) {
  intel_alloc_rx(a->pdev, a->netdev, r, &intel_legacy_desc, cleaned_count);
}
// Adapts the shared receive code's callback to this driver. It goes through alloc_rx_buf, so the
// refill picked by e1000_configure_rx is also the one used while cleaning.
void refill(void *ctx, struct intel_ring *r, int count) {
  auto *a = (struct e1000_adapter *)ctx;
  a->alloc_rx_buf(a, r, count);
}

bool e1000_clean_rx_irq(struct e1000_adapter *a, struct intel_ring *r, int *work_done, int work_to_do) {
  /* zent: netmap takes the receive interrupt */
  if (netmap_rx_irq(a->netdev, 0, work_done)) return true;
  // The 4 is the length of the frame check sequence, which the hardware leaves on each frame
  // because no stripping bit is set in RCTL.
  return intel_clean_rx(a->pdev, &a->napi, r, &intel_legacy_desc, 4, work_done, work_to_do, refill, a);
}
bool e1000_clean_jumbo_rx_irq(struct e1000_adapter *a, struct intel_ring *r, int *work_done, int work_to_do) {
  /* zent: netmap takes the jumbo receive interrupt */
  if (netmap_rx_irq(a->netdev, 0, work_done)) return true;
  return intel_clean_rx(a->pdev, &a->napi, r, &intel_legacy_desc, 4, work_done, work_to_do, refill, a);
}

void e1000_configure_tx(struct e1000_adapter *a) {
  // The ring is programmed before the transmitter is enabled, so that the NIC never fetches from a
  // stale base address.
  intel_ring_program(a->hw_addr, a->tx_ring, true);
  writel(nic::TCTL_EN, a->hw_addr + nic::TCTL);
}

void e1000_setup_rctl(struct e1000_adapter *a) {
  writel(0, a->hw_addr + nic::RCTL);  // 2048-byte hardware buffers
}

// Selects the receive routine and refill by buffer length, programs the ring, enables receive.
void e1000_configure_rx(struct e1000_adapter *a) {
  // The adapter's own length decides here, not the rounded-up ring length below. At 1522 the
  // normal routine is chosen and the ring gets 2048; above 2048 the jumbo routine is chosen and
  // the length passes through unchanged.
  if (a->rx_buffer_len > E1000_RXBUFFER_2048) {
    a->clean_rx = e1000_clean_jumbo_rx_irq;
    a->alloc_rx_buf = e1000_alloc_jumbo_rx_buffers;
  } else {
    a->clean_rx = e1000_clean_rx_irq;
    a->alloc_rx_buf = e1000_alloc_rx_buffers;
  }
  struct intel_ring *r = a->rx_ring;
  // Hardware buffers are 2048 bytes: a buffer never holds less.
  r->rx_buffer_len = a->rx_buffer_len < E1000_RXBUFFER_2048 ? E1000_RXBUFFER_2048 : a->rx_buffer_len;
  intel_ring_program(a->hw_addr, r, false);
  // Writes the whole register, so a bit set in e1000_setup_rctl would be lost here unless it is
  // added to this value too.
  writel(nic::RCTL_EN, a->hw_addr + nic::RCTL);
}

// Shared by open and e1000_up. The receive setup has to precede the refill, since it sets both
// alloc_rx_buf and the buffer length. When netmap supplies the buffers the function returns early
// and no ordinary receive buffers are posted.
void e1000_configure(struct e1000_adapter *a) {
  e1000_configure_tx(a);
  e1000_setup_rctl(a);
  e1000_configure_rx(a);
  trace(a, "receive unit configured");
  /* zent: in netmap mode the rings take netmap buffers in place of the refill */
  if (e1000_netmap_init_buffers(a)) {
    trace(a, "netmap buffers loaded");
    return;
  }
  /* zent end */
  trace(a, "receive refill");
  struct intel_ring *r = a->rx_ring;
  a->alloc_rx_buf(a, r, (int)intel_unused(r));
}

// The receive buffer length for an MTU.
void e1000_set_rx_buffer_len(struct e1000_adapter *a, int mtu) {
  // Header and frame check sequence are added: MTU 1500 gives 1500 + 14 + 4 = 1518, and MTU 9000
  // gives 9018.
  a->max_frame_size = (u32)mtu + ETH_HLEN + 4;
  /* zent: netmap's buffer size at every MTU */
  a->rx_buffer_len = (u32)netmap_buf_size;
  // MTU 1500 (1518) and MTU 1504 (1522) replace netmap's size with 1522, unless
  // tbi_compatibility_on is set. Other MTUs keep netmap's size.
  if (!a->tbi_compatibility_on && (a->max_frame_size == 1518 || a->max_frame_size == 1522)) a->rx_buffer_len = 1522;
}

irqreturn_t e1000_intr(int, void *data) {
  auto *netdev = (struct net_device *)data;
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  u32 icr = readl(a->hw_addr + nic::ICR);
  // The line is shared, so a zero cause register means another device raised it. The read also
  // clears the causes, which is why a link change is saved in flags for the poll.
  if (!icr) return IRQ_NONE;
  if (icr & nic::ICR_LSC) set_bit(__E1000_LINK_CHANGED, &a->flags);
  writel(~0u, a->hw_addr + nic::IMC);  // until the poll completes
  napi_schedule(&a->napi);
  return IRQ_HANDLED;
}

int e1000_clean(struct napi_struct *napi, int budget) {
  auto *a = (struct e1000_adapter *)netdev_priv(napi->dev);
  int work_done = 0;
  bool tx_clean_complete;
  // Link changes reach the carrier from here, out of the interrupt handler.
  if (test_and_clear_bit(__E1000_LINK_CHANGED, &a->flags)) intel_link_check(a->hw_addr, a->netdev);
  /* zent: netmap takes the transmit interrupt */
  if (netmap_rx_irq(a->netdev, 0, nullptr))
    tx_clean_complete = true;
  else
    tx_clean_complete = intel_clean_tx(a->pdev, a->netdev, a->tx_ring, &intel_legacy_desc);
  /* zent end */
  a->clean_rx(a, a->rx_ring, &work_done, budget);
  // Unfinished transmit work is reported as a full budget, for instance 64 of 64, so that NAPI
  // polls again with interrupts still masked.
  if (!tx_clean_complete) work_done = budget;
  if (work_done < budget) {
    napi_complete(napi);
    // During e1000_down the poll may still finish, and must not unmask what is being shut off.
    if (!test_bit(__E1000_DOWN, &a->flags)) irq_enable(a);
  }
  return work_done;
}

void e1000_up_finish(struct e1000_adapter *a) {
  // Cleared before polling and interrupts start; a poll that still saw the bit would complete
  // without unmasking, and interrupts would stay off. The link cause raised by hand at the end
  // makes the first poll read the link state.
  clear_bit(__E1000_DOWN, &a->flags);
  napi_enable(&a->napi);
  irq_enable(a);
  trace(a, "interrupts enabled");
  netif_wake_queue(a->netdev);
  trace(a, "transmit queue started");
  /* zent: netmap users get the rings back */
  trace(a, "netmap_enable_all_rings");
  netmap_enable_all_rings(a->netdev);
  /* zent end */
  writel(nic::ICR_LSC, a->hw_addr + nic::ICS);
  trace(a, "link interrupt fired");
}

int e1000_open(struct net_device *netdev) {
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  netif_carrier_off(netdev);
  int err = intel_ring_pair_alloc(a->pdev, a->tx_ring, a->rx_ring, E1000_DEFAULT_RING);
  if (err) return err;
  e1000_configure(a);
  err = request_irq(a->pdev->irq, e1000_intr, IRQF_SHARED, netdev->name, netdev);
  if (err) {
    intel_ring_pair_free(a->pdev, a->tx_ring, a->rx_ring);
    return err;
  }
  trace(a, "open");
  e1000_up_finish(a);
  return 0;
}

int e1000_close(struct net_device *netdev) {
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  // Held until the rings are freed. e1000_change_mtu passes the same bit, so a close and an MTU
  // change exclude each other.
  intel_reset_lock(&a->flags, __E1000_RESETTING);
  e1000_down(a);
  free_irq(a->pdev->irq, netdev);
  intel_ring_pair_free(a->pdev, a->tx_ring, a->rx_ring);
  clear_bit(__E1000_RESETTING, &a->flags);
  return 0;
}

netdev_tx_t e1000_xmit_frame(struct sk_buff *skb, struct net_device *netdev) {
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  if (test_bit(__E1000_DOWN, &a->flags)) {
    // The frame is consumed, so the result is OK; a busy result would make the stack send the
    // freed buffer again.
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
  }
  // End-of-packet is removed from the common command because a frame may take several descriptors
  // and only the last may carry it.
  return intel_xmit(a->pdev, netdev, a->tx_ring, &intel_legacy_desc, a->txd_cmd & ~nic::TXD_CMD_EOP, skb);
}

void mtu_down(void *a) { e1000_down((struct e1000_adapter *)a); }
void mtu_up(void *a) { e1000_up((struct e1000_adapter *)a); }
// Only stores the lengths. They reach the ring when mtu_up runs e1000_configure, so this has to
// come before it.
void mtu_set_len(void *ctx, int mtu) {
  auto *a = (struct e1000_adapter *)ctx;
  e1000_set_rx_buffer_len(a, mtu);
  trace(a, "receive buffer length chosen");
}
const struct intel_mtu_ops e1000_mtu_ops = {mtu_down, mtu_up, mtu_set_len};

int e1000_change_mtu(struct net_device *netdev, int new_mtu) {
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  return intel_change_mtu(netdev, new_mtu, 16110, &a->flags, __E1000_RESETTING, &e1000_mtu_ops, a);
}

const struct net_device_ops e1000_netdev_ops = {
    .ndo_open = e1000_open,
    .ndo_stop = e1000_close,
    .ndo_start_xmit = e1000_xmit_frame,
    .ndo_change_mtu = e1000_change_mtu,
};

int e1000_probe(struct pci_dev *pdev, const struct pci_device_id *) {
  u8 __iomem *io;
  struct net_device *netdev = intel_probe_netdev(pdev, e1000_driver_name, sizeof(struct e1000_adapter), &io);
  if (!netdev) return -ENODEV;
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  a->netdev = netdev;
  a->pdev = pdev;
  a->hw_addr = io;
  a->num_tx_queues = a->num_rx_queues = 1;
  if (intel_ring_pair_new(&a->tx_ring, &a->rx_ring, E1000_DEFAULT_RING)) {
    free_netdev(netdev);
    // Uses the local io, because the adapter went with the net device.
    intel_pci_teardown(pdev, io);
    return -ENOMEM;
  }
  a->txd_cmd = nic::TXD_CMD_IFCS | nic::TXD_CMD_EOP;
  // Set before registration, since the interface can be opened as soon as it is registered.
  set_bit(__E1000_DOWN, &a->flags);
  netdev->netdev_ops = &e1000_netdev_ops;
  e1000_set_rx_buffer_len(a, (int)netdev->mtu);
  netif_napi_add(netdev, &a->napi, e1000_clean, 64);
  if (int err = intel_register_or_undo(pdev, netdev, io, &a->napi, a->tx_ring, a->rx_ring)) return err;
  trace(a, "register_netdev");
  pr_info("%s: (PCI:33MHz:32-bit) %pM\n", netdev->name, netdev->dev_addr);
  trace(a, "bus information line");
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
  // The adapter lives inside the net device, so free_netdev comes last, after the final use of
  // hw_addr. Unregistering comes first because it closes an interface that is still up, which
  // needs the rings and registers.
  auto *netdev = (struct net_device *)pci_get_drvdata(pdev);
  auto *a = (struct e1000_adapter *)netdev_priv(netdev);
  unregister_netdev(netdev);
  khost_trace(pdev, "unregister_netdev");
  writel(nic::CTRL_RST, a->hw_addr + nic::CTRL);
  khost_trace(pdev, "PHY reset");
  netif_napi_del(&a->napi);
  intel_ring_pair_delete(a->tx_ring, a->rx_ring);
  khost_trace(pdev, "ring arrays freed");
  /* zent: the netmap adapter goes */
  netmap_detach(netdev);
  khost_trace(pdev, "netmap_detach");
  /* zent end */
  intel_pci_teardown(pdev, a->hw_addr);
  khost_trace(pdev, "register window unmapped");
  khost_trace_clear(netdev);
  free_netdev(netdev);
}

const struct pci_device_id e1000_pci_tbl[] = {{0x8086, 0x100e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};

struct pci_driver e1000_driver = {.name = e1000_driver_name,
                                  .id_table = e1000_pci_tbl,
                                  .probe = e1000_probe,
                                  .remove = e1000_remove,
                                  .shutdown = nullptr,
                                  .node = {}};
}  // namespace

// Restarts an interface that e1000_down stopped. It neither allocates rings nor requests the
// interrupt, so both must still be held from e1000_open.
int e1000_up(struct e1000_adapter *a) {
  e1000_configure(a);
  trace(a, "up");
  e1000_up_finish(a);
  return 0;
}

void e1000_down(struct e1000_adapter *a) {
  struct net_device *netdev = a->netdev;
  // Comes first, so that new frames are dropped and a running poll does not unmask interrupts.
  set_bit(__E1000_DOWN, &a->flags);
  writel(readl(a->hw_addr + nic::RCTL) & ~nic::RCTL_EN, a->hw_addr + nic::RCTL);
  trace(a, "receives disabled");
  /* zent: netmap users leave the rings */
  trace(a, "netmap_disable_all_rings");
  netmap_disable_all_rings(netdev);
  /* zent end */
  netif_stop_queue(netdev);
  trace(a, "transmit queue stopped");
  writel(0, a->hw_addr + nic::TCTL);
  // Waits for a running poll to end. Together with synchronize_irq, which waits for the handler,
  // this ensures nothing is using the rings when their buffers are dropped below.
  napi_disable(&a->napi);
  irq_disable(a);
  synchronize_irq(a->pdev->irq);
  netif_carrier_off(netdev);
  intel_ring_pair_drop(a->pdev, a->tx_ring, a->rx_ring);
  trace(a, "down");
}
}  // namespace e1000

static int __init e1000_init_module(void) {
  pr_info("e1000: Intel(R) PRO/1000 Network Driver\n");
  return pci_register_driver(&e1000::e1000_driver);
}
device_initcall(e1000_init_module);
