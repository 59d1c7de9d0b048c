// The Intel drivers' shared skb paths and probe steps.
#include "host/drivers/net/ethernet/intel/common/intel_skel.h"

#include <cstring>

#include "host/board/nic/nic_regs.h"
#include "linux/io.h"
#include "linux/printk.h"
#include "linux/sched.h"
#include "linux/slab.h"

namespace {
// Moves skbs between the network stack and descriptor rings, with one set of paths for three
// descriptor layouts reached through intel_desc_ops. A ring is allocated, programmed into the
// hardware and, for receive, filled; transmit and refill then advance next_to_use, while the
// clean-ups advance next_to_clean over descriptors marked done. Each slot's buffer_info entry
// holds the skb and its DMA mapping until a clean-up or a drop releases them. The remaining
// functions do the probe, teardown and MTU steps, undoing earlier steps when one fails.
u32 get32(const u8 *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
void put32(u8 *p, u32 v) { memcpy(p, &v, 4); }

// Legacy: {address; length | command; status byte at 12}; receive {address; length u16;
// checksum; status byte at 12}.
void legacy_tx_write(u8 *d, u64 addr, u32 len, u32 cmd, bool eop) {
  memcpy(d, &addr, 8);
  // RS asks the hardware to report completion; without it legacy_tx_done would not see DD set and
  // the slot could not be reclaimed.
  put32(d + 8, len | cmd | nic::TXD_CMD_RS | (eop ? nic::TXD_CMD_EOP : 0));
  // Clears the status byte too, so a DD left from the slot's last use is not taken for a
  // completion.
  put32(d + 12, 0);
}
bool legacy_tx_done(const u8 *d) { return d[12] & nic::TXD_STAT_DD; }
void legacy_rx_post(u8 *d, u64 addr) {
  memcpy(d, &addr, 8);
  put32(d + 8, 0);
  put32(d + 12, 0);
}
bool legacy_rx_done(const u8 *d, u32 *len, bool *eop) {
  // The outputs are left unwritten when the descriptor is not done, so callers must test the
  // result first.
  if (!(d[12] & nic::RXD_STAT_DD)) return false;
  *len = get32(d + 8) & 0xFFFF;
  *eop = d[12] & nic::RXD_STAT_EOP;
  return true;
}
// Extended receive: read {address; 0}, write-back {u32; u32; status word; length u16; vlan}.
void ext_rx_post(u8 *d, u64 addr) {
  memcpy(d, &addr, 8);
  // The write-back puts status and length over these eight bytes, so zeroing them also removes an
  // old DD.
  memset(d + 8, 0, 8);
}
bool ext_rx_done(const u8 *d, u32 *len, bool *eop) {
  u32 status = get32(d + 8);
  if (!(status & nic::RXD_STAT_DD)) return false;
  *len = get32(d + 12) & 0xFFFF;
  *eop = status & nic::RXD_STAT_EOP;
  return true;
}
// Advanced data descriptor: {address; length | 0x22300000 | RS | EOP; frame length << 14}.
void adv_tx_write(u8 *d, u64 addr, u32 len, u32 cmd, bool eop) {
  memcpy(d, &addr, 8);
  put32(d + 8, len | cmd | 0x22300000 | nic::TXD_CMD_RS | (eop ? nic::TXD_CMD_EOP : 0));
  // The length sits above bit 13, which leaves the status bits clear: 1500 becomes 0x1770000.
  put32(d + 12, len << 14);
}
bool adv_tx_done(const u8 *d) { return get32(d + 12) & nic::TXD_STAT_DD; }
}  // namespace

// Advanced receive shares the extended layout's functions; the two differ in transmit.
const struct intel_desc_ops intel_adv_desc = {adv_tx_write, adv_tx_done, ext_rx_post, ext_rx_done};
const struct intel_desc_ops intel_legacy_desc = {legacy_tx_write, legacy_tx_done, legacy_rx_post, legacy_rx_done};
const struct intel_desc_ops intel_ext_rx_desc = {legacy_tx_write, legacy_tx_done, ext_rx_post, ext_rx_done};

int intel_ring_alloc(struct pci_dev *pdev, struct intel_ring *r, u32 count) {
  // Set before anything can fail, because intel_ring_free sizes the coherent block from it.
  r->count = count;
  r->next_to_use = r->next_to_clean = 0;
  r->desc = dma_alloc_coherent(&pdev->dev, 16 * count, &r->dma, GFP_KERNEL);
  r->buffer_info = (struct intel_buffer *)kcalloc(count, sizeof(struct intel_buffer), GFP_KERNEL);
  r->rx_skb = nullptr;
  if (!r->desc || !r->buffer_info) {
    intel_ring_free(pdev, r);
    return -ENOMEM;
  }
  memset(r->desc, 0, 16 * count);
  return 0;
}

// Accepts a half-allocated ring, and the cleared pointers make a repeated call harmless. Buffers
// still held must be dropped first, or their skbs and mappings leak.
void intel_ring_free(struct pci_dev *pdev, struct intel_ring *r) {
  if (r->desc) dma_free_coherent(&pdev->dev, 16 * r->count, r->desc, r->dma);
  kfree(r->buffer_info);
  r->desc = nullptr;
  r->buffer_info = nullptr;
}

void intel_ring_program(u8 __iomem *io, struct intel_ring *r, bool tx) {
  u8 __iomem *b = io + nic::queue_block(tx, r->reg_idx);
  writel((u32)r->dma, b + nic::Q_BAL);
  writel((u32)(r->dma >> 32), b + nic::Q_BAH);
  writel(16 * r->count, b + nic::Q_LEN);
  writel(0, b + nic::Q_HEAD);
  writel(0, b + nic::Q_TAIL);
  r->head = b + nic::Q_HEAD;
  r->tail = b + nic::Q_TAIL;
  // The software indices restart with the hardware's head and tail. Transmit and refill write
  // through r->tail, so they need this call first.
  r->next_to_use = r->next_to_clean = 0;
}

netdev_tx_t intel_xmit(struct pci_dev *pdev, struct net_device *dev, struct intel_ring *r,
                       const struct intel_desc_ops *ops, u32 cmd, struct sk_buff *skb) {
  // Gathers the data into one contiguous area, so one mapping and one descriptor cover the whole
  // frame.
  if (skb_linearize(skb)) {
    dev_kfree_skb_any(skb);
    dev->tx_dropped++;
    return NETDEV_TX_OK;
  }
  // One slot stays empty so that a full ring differs from an empty one: 256 descriptors hold at
  // most 255 frames. On NETDEV_TX_BUSY the skb still belongs to the caller.
  if (intel_unused(r) < 1) {
    netif_stop_queue(dev);
    return NETDEV_TX_BUSY;
  }
  dma_addr_t a = dma_map_single(&pdev->dev, skb->data, skb->len, DMA_TO_DEVICE);
  if (dma_mapping_error(&pdev->dev, a)) {
    dev_kfree_skb_any(skb);
    dev->tx_dropped++;
    return NETDEV_TX_OK;
  }
  u32 i = r->next_to_use;
  r->buffer_info[i] = {skb, a, skb->len};
  ops->tx_write(intel_desc(r, i), a, skb->len, cmd, true);
  r->next_to_use = i + 1 == r->count ? 0 : i + 1;
  // The descriptor must be visible in memory before the tail write lets the device fetch it.
  wmb();
  writel(r->next_to_use, r->tail);
  // Stopping as soon as the ring fills spares the next call a busy return; intel_clean_tx wakes
  // the queue.
  if (intel_unused(r) < 1) netif_stop_queue(dev);
  return NETDEV_TX_OK;
}

bool intel_clean_tx(struct pci_dev *pdev, struct net_device *dev, struct intel_ring *r,
                    const struct intel_desc_ops *ops) {
  u32 i = r->next_to_clean;
  // Stopping at next_to_use keeps the loop within submitted slots, and the first unfinished
  // descriptor ends it, so completions are reclaimed in ring order.
  while (i != r->next_to_use && ops->tx_done(intel_desc(r, i))) {
    struct intel_buffer *b = &r->buffer_info[i];
    if (b->skb) {
      dma_unmap_single(&pdev->dev, b->dma, b->length, DMA_TO_DEVICE);
      dev->tx_packets++;
      dev->tx_bytes += b->length;
      dev_kfree_skb_any(b->skb);
      *b = {};
    }
    // Clears DD so the slot does not look complete when the ring comes round again.
    memset(intel_desc(r, i), 0, 16);
    i = i + 1 == r->count ? 0 : i + 1;
  }
  r->next_to_clean = i;
  if (netif_queue_stopped(dev) && intel_unused(r) > 0) netif_wake_queue(dev);
  return true;
}

// Visits every slot whatever the indices say, and does nothing for a ring without buffer_info. The
// device must have stopped using the ring, since its DMA targets are freed here.
void intel_ring_drop_buffers(struct pci_dev *pdev, struct intel_ring *r, bool tx) {
  for (u32 i = 0; r->buffer_info && i < r->count; i++) {
    struct intel_buffer *b = &r->buffer_info[i];
    if (!b->skb) continue;
    dma_unmap_single(&pdev->dev, b->dma, b->length, tx ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
    dev_kfree_skb_any(b->skb);
    *b = {};
  }
  if (r->rx_skb) dev_kfree_skb_any(r->rx_skb);
  r->rx_skb = nullptr;
}

void intel_alloc_rx(struct pci_dev *pdev, struct net_device *dev, struct intel_ring *r,
                    const struct intel_desc_ops *ops, int count) {
  u32 i = r->next_to_use;
  while (count-- > 0) {
    struct intel_buffer *b = &r->buffer_info[i];
    // A slot that still holds an skb is posted again with its existing mapping.
    if (!b->skb) {
      struct sk_buff *skb = netdev_alloc_skb(dev, r->rx_buffer_len);
      if (!skb) break;
      dma_addr_t a = dma_map_single(&pdev->dev, skb->data, r->rx_buffer_len, DMA_FROM_DEVICE);
      if (dma_mapping_error(&pdev->dev, a)) {
        dev_kfree_skb_any(skb);
        break;
      }
      *b = {skb, a, r->rx_buffer_len};
    }
    ops->rx_post(intel_desc(r, i), b->dma);
    i = i + 1 == r->count ? 0 : i + 1;
  }
  // Equal indices mean nothing was posted, so count must stay below the ring size: a full lap
  // would look the same and skip the tail write.
  if (i == r->next_to_use) return;
  r->next_to_use = i;
  wmb();
  // The tail names the last descriptor filled, not the next free one: filling slots 0 to 254
  // writes 254, and wrapping to 0 writes count - 1. A batch cut short by a failed allocation is
  // still published.
  writel(i == 0 ? r->count - 1 : i - 1, r->tail);
}

namespace {
// The frame so far with len more bytes of data appended.
struct sk_buff *intel_join(struct net_device *dev, struct sk_buff *head, const u8 *data, u32 len) {
  // Takes ownership of head: it is either returned or freed, even when allocation fails and the
  // result is null. The caller keeps data.
  if (!head) {
    head = netdev_alloc_skb(dev, len);
    if (head) memcpy(skb_put(head, len), data, len);
    return head;
  }
  struct sk_buff *n = netdev_alloc_skb(dev, head->len + len);
  if (n) {
    memcpy(skb_put(n, head->len), head->data, head->len);
    memcpy(skb_put(n, len), data, len);
  }
  dev_kfree_skb_any(head);
  return n;
}
}  // namespace

bool intel_clean_rx(struct pci_dev *pdev, struct napi_struct *napi, struct intel_ring *r,
                    const struct intel_desc_ops *ops, u32 fcs, int *work_done, int budget,
                    void (*refill)(void *ctx, struct intel_ring *r, int count), void *ctx,
                    const struct intel_discard *discard) {
  struct net_device *dev = napi->dev;
  u32 i = r->next_to_clean, len;
  bool eop;
  int consumed = 0;
  // The budget counts frames delivered, so a frame spread over three descriptors costs one.
  // Dropped frames cost nothing.
  while (*work_done < budget && ops->rx_done(intel_desc(r, i), &len, &eop)) {
    struct intel_buffer *b = &r->buffer_info[i];
    // Keeps reads of the received data from running ahead of the read of the done bit.
    rmb();
    // The mark outlives this call, so a long frame split between two polls is still dropped whole.
    // Its last descriptor has eop set but finds the mark from the earlier ones, and clears it
    // after being released.
    if (discard && !eop) set_bit(discard->bit, discard->flags);
    if (discard && test_bit(discard->bit, discard->flags)) {
      pr_info("%s", discard->line);
      if (b->skb) {
        dma_unmap_single(&pdev->dev, b->dma, b->length, DMA_FROM_DEVICE);
        dev_kfree_skb_any(b->skb);
        *b = {};
      }
      if (eop) clear_bit(discard->bit, discard->flags);
      memset(intel_desc(r, i), 0, 16);
      i = i + 1 == r->count ? 0 : i + 1;
      consumed++;
      continue;
    }
    if (b->skb) {
      dma_unmap_single(&pdev->dev, b->dma, b->length, DMA_FROM_DEVICE);
      struct sk_buff *skb = b->skb;
      *b = {};
      // Caps the reported length at the buffer's room, so neither skb_put nor the copy runs past
      // its end.
      u32 room = (u32)skb_tailroom(skb), take = len < room ? len : room;
      // A frame that fits one buffer is passed on without copying; pieces of a longer one are
      // copied into a growing skb and their buffers freed.
      if (!r->rx_skb && eop) {
        skb_put(skb, take);
        r->rx_skb = skb;
      } else {
        r->rx_skb = intel_join(dev, r->rx_skb, skb->data, take);
        dev_kfree_skb_any(skb);
      }
    }
    memset(intel_desc(r, i), 0, 16);
    i = i + 1 == r->count ? 0 : i + 1;
    consumed++;
    // An unfinished frame waits in r->rx_skb, if need be until a later poll.
    if (!eop) continue;
    struct sk_buff *skb = r->rx_skb;
    r->rx_skb = nullptr;
    if (!skb) continue;
    // With fcs 4 the minimum is 18 bytes; this keeps the subtraction below from wrapping and
    // leaves eth_type_trans a whole header.
    if (skb->len < ETH_HLEN + fcs) {
      dev_kfree_skb_any(skb);
      dev->rx_dropped++;
      continue;
    }
    skb_trim(skb, skb->len - fcs);
    dev->rx_packets++;
    // Bytes are counted before eth_type_trans, which pulls the 14-byte header off skb->len.
    dev->rx_bytes += skb->len;
    r->packets++;
    r->bytes += skb->len;
    skb->protocol = eth_type_trans(skb, dev);
    napi_gro_receive(napi, skb);
    (*work_done)++;
  }
  r->next_to_clean = i;
  // Refill gets the number of descriptors, not frames, and runs after next_to_clean is stored so
  // that intel_unused sees the freed slots.
  if (consumed) refill(ctx, r, consumed);
  return true;
}

u8 __iomem *intel_pci_setup(struct pci_dev *pdev, const char *name) {
  if (pci_enable_device_mem(pdev)) return nullptr;
  if (pci_set_dma_mask(pdev, DMA_BIT_MASK(64)) || pci_request_regions(pdev, name)) {
    pci_disable_device(pdev);
    return nullptr;
  }
  pci_set_master(pdev);
  u8 __iomem *io = (u8 __iomem *)pci_ioremap_bar(pdev, 0);
  if (!io) {
    pci_release_regions(pdev);
    pci_disable_device(pdev);
  }
  return io;
}

void intel_pci_teardown(struct pci_dev *pdev, u8 __iomem *io) {
  iounmap(io);
  pci_release_regions(pdev);
  pci_disable_device(pdev);
}

struct net_device *intel_probe_netdev(struct pci_dev *pdev, const char *name, int priv_size, u8 __iomem **io,
                                      unsigned int queues) {
  *io = intel_pci_setup(pdev, name);
  // The caller may use *io only when the result is not null: a failed device allocation leaves it
  // holding an unmapped address.
  if (!*io) return nullptr;
  struct net_device *netdev = alloc_etherdev_mq(priv_size, queues);
  if (!netdev) {
    intel_pci_teardown(pdev, *io);
    return nullptr;
  }
  SET_NETDEV_DEV(netdev, &pdev->dev);
  pci_set_drvdata(pdev, netdev);
  writel(nic::CTRL_RST, *io + nic::CTRL);
  intel_read_mac(*io, netdev);
  return netdev;
}

int intel_ring_pair_new(struct intel_ring **tx, struct intel_ring **rx, u32 count) {
  *tx = (struct intel_ring *)kcalloc(1, sizeof(struct intel_ring), GFP_KERNEL);
  *rx = (struct intel_ring *)kcalloc(1, sizeof(struct intel_ring), GFP_KERNEL);
  if (!*tx || !*rx) {
    // Either pointer may be null here, which kfree accepts. Both are stale afterwards, so the
    // caller must not free them again.
    intel_ring_pair_delete(*tx, *rx);
    return -ENOMEM;
  }
  (*tx)->count = (*rx)->count = count;
  return 0;
}

void intel_ring_pair_delete(struct intel_ring *tx, struct intel_ring *rx) {
  kfree(tx);
  kfree(rx);
}

int intel_register_or_undo(struct pci_dev *pdev, struct net_device *netdev, u8 __iomem *io, struct napi_struct *napi,
                           struct intel_ring *tx, struct intel_ring *rx) {
  int err = register_netdev(netdev);
  if (!err) return 0;
  netif_napi_del(napi);
  intel_ring_pair_delete(tx, rx);
  free_netdev(netdev);
  intel_pci_teardown(pdev, io);
  return err;
}

int intel_ring_pair_alloc(struct pci_dev *pdev, struct intel_ring *tx, struct intel_ring *rx, u32 count) {
  int err = intel_ring_alloc(pdev, tx, count);
  // A failed receive allocation has cleaned up after itself, so only the transmit ring is undone;
  // no buffers exist yet.
  if (!err && (err = intel_ring_alloc(pdev, rx, count))) intel_ring_free(pdev, tx);
  return err;
}

void intel_ring_pair_drop(struct pci_dev *pdev, struct intel_ring *tx, struct intel_ring *rx) {
  intel_ring_drop_buffers(pdev, tx, true);
  intel_ring_drop_buffers(pdev, rx, false);
}

void intel_ring_pair_clean(struct pci_dev *pdev, struct intel_ring *tx, struct intel_ring *rx) {
  intel_ring_pair_drop(pdev, tx, rx);
  // The memory stays allocated for the next start; the indices are left for intel_ring_program to
  // reset.
  for (struct intel_ring *r : {tx, rx})
    if (r->desc) memset(r->desc, 0, 16 * r->count);
}

void intel_ring_pair_free(struct pci_dev *pdev, struct intel_ring *tx, struct intel_ring *rx) {
  // Buffers go first, because buffer_info is what records their skbs and mappings.
  intel_ring_pair_drop(pdev, tx, rx);
  intel_ring_free(pdev, tx);
  intel_ring_free(pdev, rx);
}

int intel_change_mtu(struct net_device *netdev, int new_mtu, int max_mtu, unsigned long *state, int reset_bit,
                     const struct intel_mtu_ops *ops, void *adapter) {
  // 68 is the smallest MTU IPv4 allows.
  if (new_mtu < 68 || new_mtu > max_mtu) return -EINVAL;
  intel_reset_lock(state, reset_bit);
  // Sampled once under the reset bit, so down and up stay paired.
  bool running = netif_running(netdev);
  if (running) ops->down(adapter);
  // The length changes while the device is down, so buffers posted by a later refill get the new
  // size.
  ops->set_rx_buffer_len(adapter, new_mtu);
  netdev->mtu = (unsigned)new_mtu;
  if (running) ops->up(adapter);
  clear_bit(reset_bit, state);
  return 0;
}

void intel_link_check(u8 __iomem *io, struct net_device *dev) {
  if (readl(io + nic::STATUS) & nic::STATUS_LU)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
}

// May sleep, so it must not be called from interrupt or poll context. The holder releases the bit
// with clear_bit, as intel_change_mtu does.
void intel_reset_lock(unsigned long *flags, int bit) {
  while (test_and_set_bit(bit, flags)) msleep(1);
}

void intel_read_mac(u8 __iomem *io, struct net_device *dev) {
  u32 lo = readl(io + nic::RAL0), hi = readl(io + nic::RAH0);
  // The lowest byte comes first: a low register of 0x04030201 gives 1, 2, 3, 4. The upper half of
  // the high register is not part of the address and is dropped.
  u8 mac[ETH_ALEN] = {(u8)lo, (u8)(lo >> 8), (u8)(lo >> 16), (u8)(lo >> 24), (u8)hi, (u8)(hi >> 8)};
  memcpy(dev->dev_addr, mac, ETH_ALEN);
  memcpy(dev->perm_addr, mac, ETH_ALEN);
}
