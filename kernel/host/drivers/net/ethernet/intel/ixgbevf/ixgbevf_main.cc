// ixgbevf: the 82599 virtual function, one netdev per function with N queue pairs and one
// vector; its queue registers by its own register table.
#define KBUILD_MODNAME "ixgbevf"
#include <cstring>

#include "drivers/net/ethernet/intel/ixgbevf/ixgbevf_netmap.h"
#include "host/board/nic/nic_regs.h"
#include "host/drivers/net/ethernet/intel/common/intel_mq.h"
#include "host/drivers/net/ethernet/intel/ixgbevf/ixgbevf.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/io.h"
#include "linux/khost_trace.h"
#include "linux/printk.h"

namespace ixgbevf {
namespace {
// Drives a network port on a PCI function and can lend its rings to netmap. Probe builds the net
// device with its adapter record, rings and NAPI context, and remove takes them apart. Open, close
// and an MTU change go through the configure, up and down steps, which program the queues and
// start or quiesce traffic. An interrupt schedules the single NAPI context, whose poll cleans the
// queues through a small callback table. The state bits tie these paths together: the DOWN bit is
// set from probe until the port is up and again from the start of each down.
const char ixgbevf_driver_name[] = "ixgbevf";
const char ixgbevf_driver_string[] = "Intel(R) 10 Gigabit PCI Express Virtual Function Network Driver";

struct reg_row {
  bool tx;
  u32 field;
};
// Indexed by enum ixgbevf_reg, so the rows must stay in the enum's order: VFTDT is 9, and row 9 is
// the transmit tail.
constexpr reg_row reg_table[] = {
    {false, nic::Q_BAL},  {false, nic::Q_LEN},  {false, nic::Q_SRRCTL}, {false, nic::Q_HEAD},
    {false, nic::Q_TAIL}, {false, nic::Q_DCTL}, {true, nic::Q_BAL},     {true, nic::Q_LEN},
    {true, nic::Q_HEAD},  {true, nic::Q_TAIL},  {true, nic::Q_DCTL},
};
// Catches a missing or surplus row (11 are needed, as VFTXDCTL is 10), but not two rows swapped.
static_assert(sizeof(reg_table) / sizeof(reg_table[0]) == VFTXDCTL + 1);

void trace(struct ixgbevf_adapter *a, const char *step) { khost_trace(a->netdev, step); }
// q is a register block number, so callers pass a ring's reg_idx.
u8 __iomem *reg(struct ixgbevf_adapter *a, enum ixgbevf_reg r, int q) { return a->hw_addr + ixgbevf_reg_offset(r, q); }

void ixgbevf_alloc_rx_buffers(struct ixgbevf_adapter *a, struct intel_ring *r, int count) {
  intel_alloc_rx(a->pdev, a->netdev, r, &intel_adv_desc, count);
}
// The receive cleaner's refill callback; ctx is the adapter that ixgbevf_clean_rx_irq hands over
// with it.
void refill(void *ctx, struct intel_ring *r, int count) {
  ixgbevf_alloc_rx_buffers((struct ixgbevf_adapter *)ctx, r, count);
}

void ixgbevf_configure(struct ixgbevf_adapter *a) {
  writel(nic::TCTL_EN, a->hw_addr + nic::TCTL);
  for (int q = 0; q < a->num_tx_queues; q++) {
    struct intel_ring *r = a->tx_ring[q];
    // The ring is programmed before its enable bit is written, so the queue starts on valid
    // settings. A queue that does not come up is only logged, and the loop goes on.
    intel_ring_program(a->hw_addr, r, true);
    writel(nic::DCTL_ENABLE, reg(a, VFTXDCTL, r->reg_idx));
    if (!intel_queue_wait_enabled(a->hw_addr, true, r->reg_idx))
      pr_err("ixgbevf: %s: %s: Could not enable Tx Queue %d\n", a->netdev->name, __func__, r->reg_idx);
    trace(a, "transmit queue enable wait");
    /* zent: in netmap mode the transmit ring is netmap's; the transmit sync writes its descriptors */
    trace(a, "netmap_reset");
    // The 1 selects the transmit side.
    netmap_reset(NA(a->netdev), 1, r->reg_idx, 0);
    /* zent end */
  }
  writel(nic::RCTL_EN, a->hw_addr + nic::RCTL);
  trace(a, "receive unit configured");
  for (int q = 0; q < a->num_rx_queues; q++) {
    struct intel_ring *r = a->rx_ring[q];
    // Copied afresh on each configure, so a new MTU takes effect here. The netmap limit below
    // changes only the ring's copy; the adapter's length survives for the next configure outside
    // netmap mode.
    r->rx_buffer_len = a->rx_buffer_len;
    /* zent: a netmap ring's buffers are netmap buffers: a longer frame spans descriptors */
    if (netmap_mode(a->netdev) && r->rx_buffer_len > (u32)netmap_buf_size) r->rx_buffer_len = (u32)netmap_buf_size;
    intel_ring_program(a->hw_addr, r, false);
    // Rounded up: 2048 gives 3071 / 1024 = 2, and 3072 gives 3.
    writel((r->rx_buffer_len + 1023) / 1024, reg(a, VFSRRCTL, r->reg_idx));  // whole KiB
    writel(nic::DCTL_ENABLE, reg(a, VFRXDCTL, r->reg_idx));
    // The wait comes before either kind of buffer is posted to the ring below.
    intel_queue_wait_enabled(a->hw_addr, false, r->reg_idx);
    /* zent: in netmap mode the receive ring takes netmap buffers in place of the refill */
    if (ixgbe_netmap_configure_rx_ring(a, r->reg_idx)) {
      trace(a, "netmap buffers loaded");
      continue;
    }
    /* zent end */
    ixgbevf_alloc_rx_buffers(a, r, (int)intel_unused(r));
    trace(a, "receive refill");
  }
}

bool ixgbevf_clean_tx_irq(struct ixgbevf_adapter *a, struct intel_ring *r) {
  // While the port is down the ring is left alone; ixgbevf_down cleans it itself once polling has
  // stopped.
  if (test_bit(__IXGBEVF_DOWN, &a->state)) return true;
  /* zent: netmap takes the transmit interrupt */
  if (netmap_rx_irq(a->netdev, r->queue_index, nullptr)) return true;
  return intel_clean_tx(a->pdev, a->netdev, r, &intel_adv_desc);
}

int ixgbevf_clean_rx_irq(struct ixgbevf_adapter *a, struct intel_ring *r, int budget) {
  /* zent: netmap takes the receive interrupt; the ring reports one packet */
  int work_done = 0;
  // A null third argument marks a transmit interrupt for netmap, a real pointer a receive one.
  // Whatever count netmap stores there, 1 is returned.
  if (netmap_rx_irq(a->netdev, r->queue_index, &work_done)) return 1;
  /* zent end */
  return intel_mq_clean_rx(a->pdev, &a->napi, r, budget, refill, a, &a->vector_rx_bytes, &a->vector_rx_packets);
}

irqreturn_t ixgbevf_intr(int, void *data) {
  // The interrupt cookie must be the net_device, since the adapter is found through its private
  // area.
  auto *a = (struct ixgbevf_adapter *)netdev_priv((struct net_device *)data);
  return intel_irq_to_napi(a->hw_addr, &a->state, __IXGBEVF_LINK_CHANGED, &a->napi);
}

bool clean_tx(void *a, int q) {
  return ixgbevf_clean_tx_irq((struct ixgbevf_adapter *)a, ((struct ixgbevf_adapter *)a)->tx_ring[q]);
}
int clean_rx(void *a, int q, int budget) {
  return ixgbevf_clean_rx_irq((struct ixgbevf_adapter *)a, ((struct ixgbevf_adapter *)a)->rx_ring[q], budget);
}
const struct intel_mq_poll_ops ixgbevf_poll_ops = {clean_tx, clean_rx};
int ixgbevf_poll(struct napi_struct *napi, int budget) {
  auto *a = (struct ixgbevf_adapter *)netdev_priv(napi->dev);
  return intel_mq_poll(napi, budget, a->hw_addr, &a->state, __IXGBEVF_DOWN, __IXGBEVF_LINK_CHANGED, a->num_rx_queues,
                       &ixgbevf_poll_ops, a);
}

// The order matters: DOWN is cleared first because transmit cleaning returns early while it is
// set, and NAPI is enabled before interrupts because a poll cannot be scheduled while NAPI is
// disabled.
void ixgbevf_up_complete(struct ixgbevf_adapter *a) {
  clear_bit(__IXGBEVF_DOWN, &a->state);
  napi_enable(&a->napi);
  intel_irq_enable(a->hw_addr);
  trace(a, "interrupts enabled");
  netif_tx_start_all_queues(a->netdev);
  trace(a, "transmit queue started");
  /* zent: netmap users get the rings back */
  trace(a, "netmap_enable_all_rings");
  netmap_enable_all_rings(a->netdev);
  /* zent end */
  trace(a, "statistics baseline");
  // Raises a link-change interrupt by software. The carrier was switched off before the port came
  // up, so this starts the check without waiting for a real link event.
  writel(nic::ICR_LSC, a->hw_addr + nic::ICS);  // the first link check
  trace(a, "watchdog timer armed");
}

void configure(void *a) { ixgbevf_configure((struct ixgbevf_adapter *)a); }
int ixgbevf_open(struct net_device *netdev) {
  auto *a = (struct ixgbevf_adapter *)netdev_priv(netdev);
  netif_carrier_off(netdev);
  if (int err = intel_mq_open(a->pdev, netdev, a->tx_ring, a->rx_ring, a->num_tx_queues, a->rx_ring_count, configure,
                              ixgbevf_intr, a))
    return err;
  trace(a, "open");
  ixgbevf_up_complete(a);
  return 0;
}

int ixgbevf_close(struct net_device *netdev) {
  auto *a = (struct ixgbevf_adapter *)netdev_priv(netdev);
  // The RESETTING bit is held until the rings are closed. The MTU change uses the same bit, so the
  // two cannot interleave.
  intel_reset_lock(&a->state, __IXGBEVF_RESETTING);
  // Must precede intel_mq_close, because down still walks the rings.
  ixgbevf_down(a);
  intel_mq_close(a->pdev, netdev, a->tx_ring, a->rx_ring, a->num_tx_queues);
  clear_bit(__IXGBEVF_RESETTING, &a->state);
  return 0;
}

netdev_tx_t ixgbevf_xmit_frame(struct sk_buff *skb, struct net_device *netdev) {
  auto *a = (struct ixgbevf_adapter *)netdev_priv(netdev);
  return intel_mq_xmit(a->pdev, netdev, a->tx_ring, a->num_tx_queues, &a->state, __IXGBEVF_DOWN, skb);
}

// The receive buffer follows the MTU: 2048 bytes up to a 2048-byte frame, whole KiB above.
void set_rx_buffer_len(void *p, int mtu) {
  auto *a = (struct ixgbevf_adapter *)p;
  // MTU 1500 gives 1522 and a 2048-byte buffer; 2026 gives exactly 2048; 2027 gives 2049 and so
  // 3072; 9000 gives 9022 and so 9216. Whole KiB lets the receive setup convert the length without
  // loss.
  u32 frame = (u32)mtu + ETH_HLEN + 4 + 4;  // header, VLAN tag, FCS
  a->rx_buffer_len = frame <= 2048 ? 2048 : (frame + 1023) / 1024 * 1024;
  trace(a, "receive buffer length chosen");
}
void mtu_down(void *a) { ixgbevf_down((struct ixgbevf_adapter *)a); }
// Dropping the result loses nothing, as ixgbevf_up always returns 0.
void mtu_up(void *a) { ixgbevf_up((struct ixgbevf_adapter *)a); }
const struct intel_mtu_ops ixgbevf_mtu_ops = {mtu_down, mtu_up, set_rx_buffer_len};
int ixgbevf_change_mtu(struct net_device *netdev, int new_mtu) {
  auto *a = (struct ixgbevf_adapter *)netdev_priv(netdev);
  return intel_change_mtu(netdev, new_mtu, 9710, &a->state, __IXGBEVF_RESETTING, &ixgbevf_mtu_ops, a);
}

const struct net_device_ops ixgbevf_netdev_ops = {
    .ndo_open = ixgbevf_open,
    .ndo_stop = ixgbevf_close,
    .ndo_start_xmit = ixgbevf_xmit_frame,
    .ndo_change_mtu = ixgbevf_change_mtu,
};

int ixgbevf_probe(struct pci_dev *pdev, const struct pci_device_id *) {
  // The count must not exceed IXGBEVF_MAX_QUEUES, the length of the adapter's ring arrays.
  int queues = intel_mq_queues(pdev, IXGBEVF_MAX_QUEUES);
  u8 __iomem *io;
  struct net_device *netdev =
      intel_probe_netdev(pdev, ixgbevf_driver_name, sizeof(struct ixgbevf_adapter), &io, (unsigned)queues);
  if (!netdev) return -ENODEV;
  auto *a = (struct ixgbevf_adapter *)netdev_priv(netdev);
  a->netdev = netdev;
  a->pdev = pdev;
  a->hw_addr = io;
  a->tx_ring_count = a->rx_ring_count = IXGBEVF_DEFAULT_RING;
  a->num_tx_queues = a->num_rx_queues = queues;
  // Needed before the first open, since configure copies this length into each receive ring.
  set_rx_buffer_len(a, ETH_DATA_LEN);
  if (intel_mq_rings_new(a->tx_ring, a->rx_ring, queues, IXGBEVF_DEFAULT_RING)) {
    free_netdev(netdev);
    // Uses the local io, because the adapter record was freed together with the netdev.
    intel_pci_teardown(pdev, io);
    return -ENOMEM;
  }
  // Set before registration, so the port counts as down until the first open completes.
  set_bit(__IXGBEVF_DOWN, &a->state);
  netdev->netdev_ops = &ixgbevf_netdev_ops;
  netif_napi_add(netdev, &a->napi, ixgbevf_poll, 64);
  // Receives all that probe has built so far, so a failure needs no further cleanup here.
  if (int err = intel_mq_register_or_undo(pdev, netdev, io, &a->napi, a->tx_ring, a->rx_ring, queues)) return err;
  trace(a, "register_netdev");
  netif_carrier_off(netdev);
  const u8 *m = netdev->dev_addr;
  pr_info("ixgbevf: %s: %02x:%02x:%02x:%02x:%02x:%02x\n", netdev->name, m[0], m[1], m[2], m[3], m[4], m[5]);
  pr_info("ixgbevf: %s: Intel(R) 82599 Virtual Function\n", netdev->name);
  trace(a, "device information lines");
  /* zent: the netmap adapter */
  ixgbe_netmap_attach(a);
  trace(a, "ixgbe_netmap_attach");
  /* zent end */
  pr_info("ixgbevf: %s: %s\n", netdev->name, ixgbevf_driver_string);
  trace(a, "driver name line");
  return 0;
}

void ixgbevf_remove(struct pci_dev *pdev) {
  auto *netdev = (struct net_device *)pci_get_drvdata(pdev);
  auto *a = (struct ixgbevf_adapter *)netdev_priv(netdev);
  // Comes first: unregistering closes a running interface, and that close still needs NAPI and the
  // rings.
  unregister_netdev(netdev);
  netif_napi_del(&a->napi);
  intel_mq_rings_delete(a->tx_ring, a->rx_ring, a->num_tx_queues);
  /* zent: the netmap adapter goes */
  netmap_detach(netdev);
  // The mapping's address lives in the netdev's private area, so this must run before free_netdev.
  intel_pci_teardown(pdev, a->hw_addr);
  khost_trace_clear(netdev);
  free_netdev(netdev);
}

const struct pci_device_id ixgbevf_pci_tbl[] = {{0x8086, 0x10ed, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};

struct pci_driver ixgbevf_driver = {.name = ixgbevf_driver_name,
                                    .id_table = ixgbevf_pci_tbl,
                                    .probe = ixgbevf_probe,
                                    .remove = ixgbevf_remove,
                                    .shutdown = nullptr,
                                    .node = {}};
}  // namespace

// The row's tx flag picks the transmit or receive block of queue q, and its field is added to
// that. r is not range-checked.
u32 ixgbevf_reg_offset(enum ixgbevf_reg r, int q) { return nic::queue_block(reg_table[r].tx, q) + reg_table[r].field; }

// Restarts the port on rings that open already created; it allocates no rings.
int ixgbevf_up(struct ixgbevf_adapter *a) {
  ixgbevf_configure(a);
  trace(a, "up");
  ixgbevf_up_complete(a);
  return 0;
}

// Expects a port that is up: a second napi_disable without an enable between would wait forever.
void ixgbevf_down(struct ixgbevf_adapter *a) {
  struct net_device *netdev = a->netdev;
  set_bit(__IXGBEVF_DOWN, &a->state);
  for (int q = 0; q < a->num_rx_queues; q++) writel(0, reg(a, VFRXDCTL, a->rx_ring[q]->reg_idx));
  trace(a, "receives disabled");
  netif_tx_stop_all_queues(netdev);
  trace(a, "transmit queue stopped");
  intel_irq_disable(a->hw_addr);
  // Waits out a handler already running, so none can schedule NAPI after this point; napi_disable
  // then waits for the last poll.
  synchronize_irq(a->pdev->irq);
  trace(a, "interrupts disabled");
  napi_disable(&a->napi);
  trace(a, "napi disabled");
  /* zent: netmap users leave the rings */
  trace(a, "netmap_disable_all_rings");
  netmap_disable_all_rings(netdev);
  /* zent end */
  trace(a, "watchdog timer stopped");
  netif_carrier_off(netdev);
  for (int q = 0; q < a->num_tx_queues; q++) writel(0, reg(a, VFTXDCTL, a->tx_ring[q]->reg_idx));
  // Buffers go only now, with both queue directions switched off and polling stopped. One index
  // serves both arrays because probe sets equal transmit and receive counts.
  for (int q = 0; q < a->num_tx_queues; q++) intel_ring_pair_clean(a->pdev, a->tx_ring[q], a->rx_ring[q]);
  trace(a, "down");
}
}  // namespace ixgbevf

static int __init ixgbevf_init_module(void) {
  pr_info("ixgbevf: %s\n", ixgbevf::ixgbevf_driver_string);
  return pci_register_driver(&ixgbevf::ixgbevf_driver);
}
device_initcall(ixgbevf_init_module);
