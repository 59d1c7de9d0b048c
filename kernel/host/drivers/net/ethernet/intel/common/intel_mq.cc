// The multi-queue drivers' shared steps.
#include "host/drivers/net/ethernet/intel/common/intel_mq.h"

#include "host/board/nic/nic_regs.h"
#include "linux/delay.h"
#include "linux/io.h"
#include "linux/slab.h"

// Runs a port's transmit and receive ring pairs under one interrupt and one NAPI context. Open
// allocates descriptor memory, lets the driver's callback configure the hardware and then requests
// the interrupt; close releases these in reverse. An interrupt records a link change in the
// driver's state word, masks the causes and schedules the poll, which cleans the rings and unmasks
// once it runs out of work. The down bit in that state word makes transmit drop packets and keeps
// the poll from unmasking.
int intel_mq_queues(struct pci_dev *pdev, int max) {
  int queues = pdev->msix_vectors > 1 ? (pdev->msix_vectors - 1) / 2 : 1;
  return queues < max ? queues : max;
}

int intel_mq_rings_new(struct intel_ring **tx, struct intel_ring **rx, int queues, u32 count) {
  for (int q = 0; q < queues; q++) {
    if (intel_ring_pair_new(&tx[q], &rx[q], count)) {
      // Passing q undoes just the pairs already built; intel_ring_pair_new has freed the failing
      // pair's records itself.
      intel_mq_rings_delete(tx, rx, q);
      return -ENOMEM;
    }
    tx[q]->reg_idx = rx[q]->reg_idx = q;
    tx[q]->queue_index = rx[q]->queue_index = q;
  }
  return 0;
}

void intel_mq_rings_delete(struct intel_ring **tx, struct intel_ring **rx, int queues) {
  for (int q = 0; q < queues; q++) {
    intel_ring_pair_delete(tx[q], rx[q]);
    tx[q] = rx[q] = nullptr;
  }
}

int intel_mq_register_or_undo(struct pci_dev *pdev, struct net_device *netdev, u8 __iomem *io, struct napi_struct *napi,
                              struct intel_ring **tx, struct intel_ring **rx, int queues) {
  int err = register_netdev(netdev);
  if (!err) return 0;
  // NAPI and the ring arrays are dealt with before free_netdev, so they may live in the device's
  // private data.
  netif_napi_del(napi);
  intel_mq_rings_delete(tx, rx, queues);
  free_netdev(netdev);
  intel_pci_teardown(pdev, io);
  return err;
}

int intel_ring_pairs_alloc(struct pci_dev *pdev, struct intel_ring **tx, struct intel_ring **rx, int queues,
                           u32 count) {
  for (int q = 0; q < queues; q++)
    if (int err = intel_ring_pair_alloc(pdev, tx[q], rx[q], count)) {
      intel_ring_pairs_free(pdev, tx, rx, q);
      return err;
    }
  return 0;
}

void intel_ring_pairs_free(struct pci_dev *pdev, struct intel_ring **tx, struct intel_ring **rx, int queues) {
  for (int q = 0; q < queues; q++) intel_ring_pair_free(pdev, tx[q], rx[q]);
}

bool intel_queue_wait_enabled(u8 __iomem *io, bool tx, int reg_idx) {
  u8 __iomem *dctl = io + nic::queue_block(tx, reg_idx) + nic::Q_DCTL;
  for (int i = 0; i < 10; i++) {
    if (readl(dctl) & nic::DCTL_ENABLE) return true;
    udelay(1);
  }
  // One last read catches a bit that appeared during the tenth delay.
  return readl(dctl) & nic::DCTL_ENABLE;
}

void intel_irq_enable(u8 __iomem *io) { writel(nic::ICR_TXDW | nic::ICR_LSC | nic::ICR_RXT0, io + nic::IMS); }

void intel_irq_disable(u8 __iomem *io) {
  writel(~0u, io + nic::IMC);
  // Reading the cause register clears what is pending and also flushes the posted mask write to
  // the device.
  readl(io + nic::ICR);
}

irqreturn_t intel_irq_to_napi(u8 __iomem *io, unsigned long *state, int link_bit, struct napi_struct *napi) {
  u32 icr = readl(io + nic::ICR);
  if (!icr) return IRQ_NONE;
  // The read above consumed the causes, so the link change is kept in the state word, and set
  // before the poll that tests it is scheduled.
  if (icr & nic::ICR_LSC) set_bit(link_bit, state);
  // Masking precedes napi_schedule: a poll finishing on another CPU could otherwise unmask first,
  // and this late write would leave the causes masked.
  writel(~0u, io + nic::IMC);
  napi_schedule(napi);
  return IRQ_HANDLED;
}

int intel_irq_request(struct pci_dev *pdev, struct net_device *netdev, irq_handler_t handler) {
  // Enabling MSI changes pdev->irq, so it comes before request_irq; if it fails, the legacy
  // interrupt number is used.
  pci_enable_msi(pdev);
  int err = request_irq(pdev->irq, handler, 0, netdev->name, netdev);
  if (err) pci_disable_msi(pdev);
  return err;
}

void intel_irq_release(struct pci_dev *pdev, struct net_device *netdev) {
  // The handler must be gone before MSI is disabled, since the interrupt number belongs to MSI.
  free_irq(pdev->irq, netdev);
  pci_disable_msi(pdev);
}

netdev_tx_t intel_mq_xmit(struct pci_dev *pdev, struct net_device *netdev, struct intel_ring **tx, int queues,
                          const unsigned long *state, int down_bit, struct sk_buff *skb) {
  if (test_bit(down_bit, state)) {
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
  }
  // The modulo keeps the index in range: mapping 5 with 4 queues uses ring 1.
  return intel_xmit(pdev, netdev, tx[skb_get_queue_mapping(skb) % queues], &intel_adv_desc, 0, skb);
}

int intel_mq_clean_rx(struct pci_dev *pdev, struct napi_struct *napi, struct intel_ring *r, int budget,
                      void (*refill)(void *ctx, struct intel_ring *r, int count), void *ctx,
                      unsigned long *vector_bytes, unsigned long *vector_packets, const struct intel_discard *discard) {
  int work = 0;
  // The ring's counters are cumulative, so the vector is credited with the difference across this
  // call.
  unsigned long bytes = r->bytes, packets = r->packets;
  intel_clean_rx(pdev, napi, r, &intel_adv_desc, 0, &work, budget, refill, ctx, discard);
  *vector_bytes += r->bytes - bytes;
  *vector_packets += r->packets - packets;
  return work;
}

int intel_mq_open(struct pci_dev *pdev, struct net_device *netdev, struct intel_ring **tx, struct intel_ring **rx,
                  int queues, u32 count, void (*configure)(void *ctx), irq_handler_t handler, void *ctx) {
  if (int err = intel_ring_pairs_alloc(pdev, tx, rx, queues, count)) return err;
  configure(ctx);
  int err = intel_irq_request(pdev, netdev, handler);
  if (err) intel_ring_pairs_free(pdev, tx, rx, queues);
  return err;
}

void intel_mq_close(struct pci_dev *pdev, struct net_device *netdev, struct intel_ring **tx, struct intel_ring **rx,
                    int queues) {
  intel_irq_release(pdev, netdev);
  intel_ring_pairs_free(pdev, tx, rx, queues);
}

int intel_mq_poll(struct napi_struct *napi, int budget, u8 __iomem *io, unsigned long *state, int down_bit,
                  int link_bit, int queues, const struct intel_mq_poll_ops *ops, void *ctx) {
  if (test_and_clear_bit(link_bit, state)) intel_link_check(io, napi->dev);
  bool clean_complete = true;
  // The &= form does not short-circuit, so a busy queue never keeps later queues from being
  // cleaned.
  for (int q = 0; q < queues; q++) clean_complete &= ops->clean_tx(ctx, q);
  // A budget of 64 over 4 queues gives 16 each; the floor of 1 lets each ring progress when queues
  // outnumber the budget.
  int per_ring_budget = budget / queues > 1 ? budget / queues : 1;
  for (int q = 0; q < queues; q++) clean_complete &= ops->clean_rx(ctx, q, per_ring_budget) < per_ring_budget;
  // Returning the full budget keeps NAPI polling, with the causes still masked.
  if (!clean_complete) return budget;
  napi_complete(napi);
  if (!test_bit(down_bit, state)) intel_irq_enable(io);
  return 0;
}
