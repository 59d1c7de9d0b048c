#pragma once
// What the Intel Ethernet drivers share: ring records, the skb transmit and receive paths
// over a family's descriptor layout, ring programming and the probe steps.
#include "linux/dma-mapping.h"
#include "linux/netdevice.h"
#include "linux/pci.h"
#include "linux/skbuff.h"
#include "linux/types.h"

struct intel_buffer {
  struct sk_buff *skb;
  dma_addr_t dma;
  u32 length;
};

struct intel_ring {
  u32 count;
  u32 next_to_use, next_to_clean;
  void *desc;  // coherent, 16 bytes per descriptor
  dma_addr_t dma;
  struct intel_buffer *buffer_info;
  u8 __iomem *tail, *head;  // the ring's tail and head registers
  int reg_idx, queue_index;
  u32 rx_buffer_len;
  unsigned long flags;
  unsigned long bytes, packets;
  struct sk_buff *rx_skb;  // a frame whose end has not arrived
};
static inline u8 *intel_desc(const struct intel_ring *r, u32 i) { return (u8 *)r->desc + 16 * i; }

// A family's descriptor layout.
struct intel_desc_ops {
  void (*tx_write)(u8 *d, u64 addr, u32 len, u32 cmd, bool eop);
  bool (*tx_done)(const u8 *d);
  void (*rx_post)(u8 *d, u64 addr);
  bool (*rx_done)(const u8 *d, u32 *len, bool *eop);
};

// Legacy transmit and receive descriptors; legacy transmit with extended receive descriptors.
extern const struct intel_desc_ops intel_legacy_desc;
extern const struct intel_desc_ops intel_ext_rx_desc;
// Advanced transmit (a data descriptor with the frame length in its status word) and receive.
extern const struct intel_desc_ops intel_adv_desc;

// A receive path that drops frames longer than one buffer: every descriptor of such a frame
// is released with the line, the mark (bit of *flags) held until its end of packet.
struct intel_discard {
  unsigned long *flags;
  int bit;
  const char *line;
};

int intel_ring_alloc(struct pci_dev *pdev, struct intel_ring *r, u32 count);
void intel_ring_free(struct pci_dev *pdev, struct intel_ring *r);
// Writes base, length, head 0 and tail 0 of queue reg_idx and keeps its tail and head handles.
void intel_ring_program(u8 __iomem *io, struct intel_ring *r, bool tx);

// One descriptor per piece, end of packet on the last, one tail write; NETDEV_TX_BUSY when the
// ring has no room.
netdev_tx_t intel_xmit(struct pci_dev *pdev, struct net_device *dev, struct intel_ring *r,
                       const struct intel_desc_ops *ops, u32 cmd, struct sk_buff *skb);
// Completed descriptors from next-to-clean: unmap, free; wakes the queue. True when clean.
bool intel_clean_tx(struct pci_dev *pdev, struct net_device *dev, struct intel_ring *r,
                    const struct intel_desc_ops *ops);
// Unmaps and frees every buffer of a ring.
void intel_ring_drop_buffers(struct pci_dev *pdev, struct intel_ring *r, bool tx);
// Refills up to count descriptors with skbs of the ring's buffer length; writes the tail.
void intel_alloc_rx(struct pci_dev *pdev, struct net_device *dev, struct intel_ring *r,
                    const struct intel_desc_ops *ops, int count);
// Frames from next-to-clean up to budget: joins multi-descriptor frames, removes fcs bytes,
// hands each to napi_gro_receive; refills what it consumed. Adds to *work_done.
bool intel_clean_rx(struct pci_dev *pdev, struct napi_struct *napi, struct intel_ring *r,
                    const struct intel_desc_ops *ops, u32 fcs, int *work_done, int budget,
                    void (*refill)(void *ctx, struct intel_ring *r, int count), void *ctx,
                    const struct intel_discard *discard = nullptr);
static inline u32 intel_unused(const struct intel_ring *r) {
  return (r->next_to_clean + r->count - r->next_to_use - 1) % r->count;
}

// Probe steps: PCI enable, regions, bus mastering, the register window, a 64-bit DMA mask.
u8 __iomem *intel_pci_setup(struct pci_dev *pdev, const char *name);
void intel_pci_teardown(struct pci_dev *pdev, u8 __iomem *io);
// Probe of a port: the register window, an Ethernet device with priv_size bytes of private
// data and queues transmit and receive queues on pdev, the port reset, its MAC; null (all
// undone) when a step fails.
struct net_device *intel_probe_netdev(struct pci_dev *pdev, const char *name, int priv_size, u8 __iomem **io,
                                      unsigned int queues = 1);
// One ring record each way with count descriptors, and their release.
int intel_ring_pair_new(struct intel_ring **tx, struct intel_ring **rx, u32 count);
void intel_ring_pair_delete(struct intel_ring *tx, struct intel_ring *rx);
// register_netdev; on failure NAPI, the ring records, the device and the window go.
int intel_register_or_undo(struct pci_dev *pdev, struct net_device *netdev, u8 __iomem *io, struct napi_struct *napi,
                           struct intel_ring *tx, struct intel_ring *rx);
// The buffers both rings hold go (unmapped, freed).
void intel_ring_pair_drop(struct pci_dev *pdev, struct intel_ring *tx, struct intel_ring *rx);
// The buffers both rings hold go and their descriptors are cleared, as a driver's down leaves
// them.
void intel_ring_pair_clean(struct pci_dev *pdev, struct intel_ring *tx, struct intel_ring *rx);
// Descriptor memory of both rings, and its release with the buffers still held.
int intel_ring_pair_alloc(struct pci_dev *pdev, struct intel_ring *tx, struct intel_ring *rx, u32 count);
void intel_ring_pair_free(struct pci_dev *pdev, struct intel_ring *tx, struct intel_ring *rx);
// An MTU change: the reset bit taken, the driver's down and up around a running device.
struct intel_mtu_ops {
  void (*down)(void *adapter);
  void (*up)(void *adapter);
  void (*set_rx_buffer_len)(void *adapter, int mtu);  // traces its own step
};
int intel_change_mtu(struct net_device *netdev, int new_mtu, int max_mtu, unsigned long *state, int reset_bit,
                     const struct intel_mtu_ops *ops, void *adapter);

// Carrier from the link-up bit of the status register.
void intel_link_check(u8 __iomem *io, struct net_device *dev);
// Takes a reset bit of a driver's state word, sleeping 1 ms between tries.
void intel_reset_lock(unsigned long *flags, int bit);
// The port's MAC address from its receive-address registers.
void intel_read_mac(u8 __iomem *io, struct net_device *dev);
