#pragma once
// What the multi-queue drivers (igb, ixgbe, ixgbevf) share: queue pairs 0 to queues - 1 with
// queue i on register block i, one MSI vector and NAPI context for all of them.
#include "host/drivers/net/ethernet/intel/common/intel_skel.h"
#include "linux/interrupt.h"

// Queue pairs for the port: one per two MSI-X vectors (one more for the other causes), at
// least 1, at most max.
int intel_mq_queues(struct pci_dev *pdev, int max);
// Ring records with count descriptors, reg_idx = queue_index = q; none left when one fails.
int intel_mq_rings_new(struct intel_ring **tx, struct intel_ring **rx, int queues, u32 count);
void intel_mq_rings_delete(struct intel_ring **tx, struct intel_ring **rx, int queues);
// register_netdev; on failure NAPI, the ring records, the device and the window go.
int intel_mq_register_or_undo(struct pci_dev *pdev, struct net_device *netdev, u8 __iomem *io, struct napi_struct *napi,
                              struct intel_ring **tx, struct intel_ring **rx, int queues);
// Descriptor memory of every pair (none left when one fails), and its release with the
// buffers still held.
int intel_ring_pairs_alloc(struct pci_dev *pdev, struct intel_ring **tx, struct intel_ring **rx, int queues, u32 count);
void intel_ring_pairs_free(struct pci_dev *pdev, struct intel_ring **tx, struct intel_ring **rx, int queues);
// Waits a little for the enable bit of queue reg_idx to show; false when it did not.
bool intel_queue_wait_enabled(u8 __iomem *io, bool tx, int reg_idx);

// The vector: MSI when the function has it, its handler on the netdev; and its release.
int intel_irq_request(struct pci_dev *pdev, struct net_device *netdev, irq_handler_t handler);
void intel_irq_release(struct pci_dev *pdev, struct net_device *netdev);
// The transmit, link and receive causes unmasked; every cause masked and the pending ones
// cleared, so that the next cause raises the line again.
void intel_irq_enable(u8 __iomem *io);
void intel_irq_disable(u8 __iomem *io);
// The handler: a link cause sets link_bit of *state; the causes stay masked until the poll
// completes.
irqreturn_t intel_irq_to_napi(u8 __iomem *io, unsigned long *state, int link_bit, struct napi_struct *napi);

// Open: descriptor memory of every pair, the driver's configuration (configure(ctx)), the
// vector; on failure none is left. Close: the vector and the descriptor memory go.
int intel_mq_open(struct pci_dev *pdev, struct net_device *netdev, struct intel_ring **tx, struct intel_ring **rx,
                  int queues, u32 count, void (*configure)(void *ctx), irq_handler_t handler, void *ctx);
void intel_mq_close(struct pci_dev *pdev, struct net_device *netdev, struct intel_ring **tx, struct intel_ring **rx,
                    int queues);
// One poll of every queue: a pending link change to the carrier, the transmit clean-ups, then
// the receive clean-ups sharing the budget (clean_rx gives the packets cleaned); below budget
// NAPI completes and, unless down_bit is set, the causes are unmasked again.
struct intel_mq_poll_ops {
  bool (*clean_tx)(void *ctx, int q);
  int (*clean_rx)(void *ctx, int q, int budget);
};
int intel_mq_poll(struct napi_struct *napi, int budget, u8 __iomem *io, unsigned long *state, int down_bit,
                  int link_bit, int queues, const struct intel_mq_poll_ops *ops, void *ctx);
// The skb goes out on its queue's ring; dropped while down_bit of *state is set.
netdev_tx_t intel_mq_xmit(struct pci_dev *pdev, struct net_device *netdev, struct intel_ring **tx, int queues,
                          const unsigned long *state, int down_bit, struct sk_buff *skb);
// The skb receive clean-up of one ring (advanced descriptors, no FCS), its bytes and packets
// also added to the vector's totals; frames received.
int intel_mq_clean_rx(struct pci_dev *pdev, struct napi_struct *napi, struct intel_ring *r, int budget,
                      void (*refill)(void *ctx, struct intel_ring *r, int count), void *ctx,
                      unsigned long *vector_bytes, unsigned long *vector_packets,
                      const struct intel_discard *discard = nullptr);
