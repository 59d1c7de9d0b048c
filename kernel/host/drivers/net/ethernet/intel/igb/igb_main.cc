// igb: N queue pairs with advanced descriptors, one MSI vector and NAPI context for all of
// them; queue i uses register block i. Frames longer than one receive buffer are dropped.
#define KBUILD_MODNAME "igb"
#include <cstring>

#include "drivers/net/ethernet/intel/igb/igb_netmap.h"
#include "host/board/nic/nic_regs.h"
#include "host/drivers/net/ethernet/intel/common/intel_mq.h"
#include "host/drivers/net/ethernet/intel/igb/igb.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/io.h"
#include "linux/khost_trace.h"
#include "linux/printk.h"

namespace igb {
namespace {
// Connects the igb adapter to the network stack, the PCI core and netmap, leaving most ring and
// interrupt work to the shared intel_* helpers. Probe builds the adapter inside the net device's
// private area; open allocates and programs the rings, then lets traffic flow. An interrupt only
// schedules igb_poll, which checks the link, cleans the rings and turns interrupts back on once
// all are drained. Each ring is offered to netmap before the normal path touches it. The
// __IGB_DOWN bit in the adapter's state ties transmit, poll and shutdown together.
const char igb_driver_name[] = "igb";
// Steps are recorded against a->netdev, so that field must be set before the first call.
void trace(struct igb_adapter *a, const char *step) { khost_trace(a->netdev, step); }

// In netmap mode count is ignored, because netmap fills the entire ring itself. Both the first
// fill in igb_configure and the refills during cleaning come through here, so both make the netmap
// check.
void igb_alloc_rx_buffers(struct igb_adapter *a, struct intel_ring *r, int count) {
  /* zent: in netmap mode the whole ring takes netmap buffers */
  if (igb_netmap_configure_rx_ring(a, r)) {
    trace(a, "netmap buffers loaded");
    return;
  }
  /* zent end */
  intel_alloc_rx(a->pdev, a->netdev, r, &intel_adv_desc, count);
}
// Adapts igb_alloc_rx_buffers to the callback form of intel_mq_clean_rx; ctx must be the adapter.
void refill(void *ctx, struct intel_ring *r, int count) { igb_alloc_rx_buffers((struct igb_adapter *)ctx, r, count); }

// The ring is programmed before its queue is enabled, and netmap loads its addresses only after
// the wait for the enable.
void igb_configure_tx_ring(struct igb_adapter *a, struct intel_ring *r) {
  intel_ring_program(a->hw_addr, r, true);
  writel(nic::DCTL_ENABLE, a->hw_addr + nic::queue_block(true, r->reg_idx) + nic::Q_DCTL);
  intel_queue_wait_enabled(a->hw_addr, true, r->reg_idx);
  /* zent: in netmap mode the ring takes netmap buffer addresses */
  igb_netmap_configure_tx_ring(a, r->reg_idx);
}

void igb_configure_rx_ring(struct igb_adapter *a, struct intel_ring *r) {
  /* zent: netmap's buffer size for the ring */
  r->rx_buffer_len = (u32)netmap_buf_size;
  intel_ring_program(a->hw_addr, r, false);
  u8 __iomem *b = a->hw_addr + nic::queue_block(false, r->reg_idx);
  // Rounds up: a length of 2048 gives 3071 / 1024 = 2, while 2049 gives 3.
  writel((r->rx_buffer_len + 1023) / 1024, b + nic::Q_SRRCTL);  // whole KiB
  writel(nic::DCTL_ENABLE, b + nic::Q_DCTL);
  intel_queue_wait_enabled(a->hw_addr, false, r->reg_idx);
}

void igb_configure(struct igb_adapter *a) {
  writel(nic::TCTL_EN, a->hw_addr + nic::TCTL);
  for (int q = 0; q < a->num_tx_queues; q++) igb_configure_tx_ring(a, a->tx_ring[q]);
  writel(nic::RCTL_EN, a->hw_addr + nic::RCTL);
  for (int q = 0; q < a->num_rx_queues; q++) igb_configure_rx_ring(a, a->rx_ring[q]);
  trace(a, "receive unit configured");
  // Filling is a separate pass, so buffers go in only after every receive queue has been
  // programmed and enabled.
  for (int q = 0; q < a->num_rx_queues; q++) igb_alloc_rx_buffers(a, a->rx_ring[q], (int)intel_unused(a->rx_ring[q]));
}

// Returns true when the ring ran dry before the budget did: with a budget of 64, 63 packets give
// true and 64 give false, which asks for another poll. The discard record points at the ring's own
// flags, so a frame whose pieces span two polls is still dropped to its end.
bool igb_clean_rx_irq(struct igb_adapter *a, struct intel_ring *r, int budget) {
  /* zent: a frame longer than one buffer is dropped whole, the mark kept per ring */
  const struct intel_discard discard = {&r->flags, IGB_RING_FLAG_DISCARD, "igb: non netmap mode - non eop discard\n"};
  return intel_mq_clean_rx(a->pdev, &a->napi, r, budget, refill, a, &a->vector_rx_bytes, &a->vector_rx_packets,
                           &discard) < budget;
}

irqreturn_t igb_intr(int, void *data) {
  auto *a = (struct igb_adapter *)netdev_priv((struct net_device *)data);
  return intel_irq_to_napi(a->hw_addr, &a->state, __IGB_LINK_CHANGED, &a->napi);
}

int igb_poll(struct napi_struct *napi, int budget) {
  auto *a = (struct igb_adapter *)netdev_priv(napi->dev);
  // The bit is cleared before the link is read, so a change arriving during the check sets it
  // again for a later poll.
  if (test_and_clear_bit(__IGB_LINK_CHANGED, &a->state)) intel_link_check(a->hw_addr, a->netdev);
  bool clean_complete = true;
  for (int q = 0; q < a->num_tx_queues; q++) {
    if (test_bit(__IGB_DOWN, &a->state)) break;
    /* zent: netmap takes the transmit interrupt */
    if (netmap_rx_irq(a->netdev, q, nullptr)) continue;
    // One unfinished ring makes the result false for the whole poll. Rings that netmap takes skip
    // this and do not hold the poll open.
    clean_complete &= intel_clean_tx(a->pdev, a->netdev, a->tx_ring[q], &intel_adv_desc);
  }
  for (int q = 0; q < a->num_rx_queues; q++) {
    /* zent: netmap takes the receive interrupt */
    int work_done = 1;
    if (netmap_rx_irq(a->netdev, q, &work_done)) continue;
    /* zent end */
    clean_complete &= igb_clean_rx_irq(a, a->rx_ring[q], budget);
  }
  // Returning the full budget keeps NAPI polling, with interrupts left off. Each receive ring gets
  // the whole budget, so the packets handled in one poll can exceed it.
  if (!clean_complete) return budget;
  napi_complete(napi);
  // A poll that finishes during igb_down must not turn interrupts back on.
  if (!test_bit(__IGB_DOWN, &a->state)) intel_irq_enable(a->hw_addr);
  return 0;
}

int igb_alloc_rings(struct igb_adapter *a) {
  return intel_ring_pairs_alloc(a->pdev, a->tx_ring, a->rx_ring, a->num_tx_queues, a->rx_ring_count);
}
void igb_free_rings(struct igb_adapter *a) { intel_ring_pairs_free(a->pdev, a->tx_ring, a->rx_ring, a->num_tx_queues); }

// Shared end of open and igb_up. The down bit is cleared first because transmit and poll test it,
// and NAPI is enabled before interrupts because the handler schedules it.
void igb_up_finish(struct igb_adapter *a) {
  clear_bit(__IGB_DOWN, &a->state);
  napi_enable(&a->napi);
  intel_irq_enable(a->hw_addr);
  trace(a, "interrupts enabled");
  netif_tx_start_all_queues(a->netdev);
  trace(a, "transmit queue started");
  /* zent: netmap users get the rings back */
  trace(a, "netmap_enable_all_rings");
  netmap_enable_all_rings(a->netdev);
  /* zent end */
  writel(nic::ICR_LSC, a->hw_addr + nic::ICS);
  // The ICS write raises a link-change interrupt, so the first link check runs through igb_intr
  // and igb_poll.
  trace(a, "watchdog scheduled");
}

int __igb_open(struct net_device *netdev) {
  auto *a = (struct igb_adapter *)netdev_priv(netdev);
  netif_carrier_off(netdev);
  if (int err = igb_alloc_rings(a)) return err;
  igb_configure(a);
  if (int err = intel_irq_request(a->pdev, netdev, igb_intr)) {
    igb_free_rings(a);
    return err;
  }
  trace(a, "open");
  igb_up_finish(a);
  return 0;
}

int igb_close(struct net_device *netdev) {
  auto *a = (struct igb_adapter *)netdev_priv(netdev);
  // __IGB_RESETTING is held until the rings are freed; igb_change_mtu passes the same bit, which
  // keeps the two apart.
  intel_reset_lock(&a->state, __IGB_RESETTING);
  igb_down(a);
  intel_irq_release(a->pdev, netdev);
  igb_free_rings(a);
  clear_bit(__IGB_RESETTING, &a->state);
  return 0;
}

netdev_tx_t igb_xmit_frame(struct sk_buff *skb, struct net_device *netdev) {
  auto *a = (struct igb_adapter *)netdev_priv(netdev);
  return intel_mq_xmit(a->pdev, netdev, a->tx_ring, a->num_tx_queues, &a->state, __IGB_DOWN, skb);
}

void mtu_down(void *a) { igb_down((struct igb_adapter *)a); }
void mtu_up(void *a) { igb_up((struct igb_adapter *)a); }
void mtu_set_len(void *, int) {}  // the ring set-up chooses the length
const struct intel_mtu_ops igb_mtu_ops = {mtu_down, mtu_up, mtu_set_len};
// The receive buffer length does not follow the MTU: igb_configure_rx_ring sets it to
// netmap_buf_size on every restart.
int igb_change_mtu(struct net_device *netdev, int new_mtu) {
  auto *a = (struct igb_adapter *)netdev_priv(netdev);
  return intel_change_mtu(netdev, new_mtu, 9216, &a->state, __IGB_RESETTING, &igb_mtu_ops, a);
}

const struct net_device_ops igb_netdev_ops = {
    .ndo_open = __igb_open,
    .ndo_stop = igb_close,
    .ndo_start_xmit = igb_xmit_frame,
    .ndo_change_mtu = igb_change_mtu,
};

int igb_probe(struct pci_dev *pdev, const struct pci_device_id *) {
  u8 __iomem *io;
  struct net_device *netdev = intel_probe_netdev(pdev, igb_driver_name, sizeof(struct igb_adapter), &io);
  if (!netdev) return -ENODEV;
  auto *a = (struct igb_adapter *)netdev_priv(netdev);
  a->netdev = netdev;
  a->pdev = pdev;
  a->hw_addr = io;
  a->tx_ring_count = a->rx_ring_count = IGB_DEFAULT_RING;
  a->num_tx_queues = a->num_rx_queues = intel_mq_queues(pdev, IGB_MAX_QUEUES);
  if (intel_mq_rings_new(a->tx_ring, a->rx_ring, a->num_tx_queues, IGB_DEFAULT_RING)) {
    free_netdev(netdev);
    intel_pci_teardown(pdev, io);
    return -ENOMEM;
  }
  // The state, operations and NAPI context are set before registration, since the interface can be
  // opened as soon as it is registered.
  set_bit(__IGB_DOWN, &a->state);
  netdev->netdev_ops = &igb_netdev_ops;
  netif_napi_add(netdev, &a->napi, igb_poll, 64);
  if (int err = intel_mq_register_or_undo(pdev, netdev, io, &a->napi, a->tx_ring, a->rx_ring, a->num_tx_queues))
    return err;
  trace(a, "register_netdev");
  netif_carrier_off(netdev);
  trace(a, "carrier off");
  /* zent: the netmap adapter */
  igb_netmap_attach(a);
  trace(a, "igb_netmap_attach");
  /* zent end */
  pr_info("%s: Intel(R) Gigabit Ethernet Network Connection\n", netdev->name);
  trace(a, "connection line");
  return 0;
}

// Its steps go to the PCI function's trace: the net device is gone at its end.
void igb_remove(struct pci_dev *pdev) {
  auto *netdev = (struct net_device *)pci_get_drvdata(pdev);
  auto *a = (struct igb_adapter *)netdev_priv(netdev);
  // Unregistering closes an interface that is still up, so it comes while the rings, NAPI context
  // and registers still exist.
  unregister_netdev(netdev);
  khost_trace(pdev, "unregister_netdev");
  netif_napi_del(&a->napi);
  intel_mq_rings_delete(a->tx_ring, a->rx_ring, a->num_tx_queues);
  khost_trace(pdev, "interrupt scheme cleared");
  /* zent: the netmap adapter goes */
  netmap_detach(netdev);
  khost_trace(pdev, "netmap_detach");
  /* zent end */
  intel_pci_teardown(pdev, a->hw_addr);
  khost_trace(pdev, "register window unmapped");
  khost_trace_clear(netdev);
  // The adapter lives inside the net device, so this comes after the last use of its fields.
  free_netdev(netdev);
}

// The empty entry ends the table.
const struct pci_device_id igb_pci_tbl[] = {{0x8086, 0x10c9, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};

struct pci_driver igb_driver = {.name = igb_driver_name,
                                .id_table = igb_pci_tbl,
                                .probe = igb_probe,
                                .remove = igb_remove,
                                .shutdown = nullptr,
                                .node = {}};
}  // namespace

// Restarts a port whose rings and interrupt are still held from open; it allocates neither.
int igb_up(struct igb_adapter *a) {
  igb_configure(a);
  trace(a, "up");
  igb_up_finish(a);
  return 0;
}

// Stops traffic and empties the rings, but keeps the ring memory and interrupt for igb_up or
// igb_close to deal with.
void igb_down(struct igb_adapter *a) {
  struct net_device *netdev = a->netdev;
  set_bit(__IGB_DOWN, &a->state);
  writel(readl(a->hw_addr + nic::RCTL) & ~nic::RCTL_EN, a->hw_addr + nic::RCTL);
  trace(a, "receives disabled");
  /* zent: netmap users leave the rings */
  trace(a, "netmap_disable_all_rings");
  netmap_disable_all_rings(netdev);
  /* zent end */
  netif_tx_stop_all_queues(netdev);
  trace(a, "transmit queue stopped");
  writel(0, a->hw_addr + nic::TCTL);
  napi_disable(&a->napi);
  intel_irq_disable(a->hw_addr);
  synchronize_irq(a->pdev->irq);
  netif_carrier_off(netdev);
  for (int q = 0; q < a->num_tx_queues; q++) {
    intel_ring_pair_drop(a->pdev, a->tx_ring[q], a->rx_ring[q]);
    // A mark left from a half-dropped frame would otherwise make the restarted ring discard the
    // start of new traffic.
    clear_bit(IGB_RING_FLAG_DISCARD, &a->rx_ring[q]->flags);
  }
  trace(a, "down");
}
}  // namespace igb

static int __init igb_init_module(void) {
  pr_info("igb: Intel(R) Gigabit Ethernet Network Driver\n");
  return pci_register_driver(&igb::igb_driver);
}
device_initcall(igb_init_module);
