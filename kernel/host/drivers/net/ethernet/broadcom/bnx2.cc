// The bnx2 driver for the BCM5709: probe and remove, open and close with the chained rings and
// the status block, the interrupt modes (MSI-X, MSI with its self-test, INTx), transmit, the
// NAPI poll with the transmit and receive clean-up (received frames are copied and their
// buffers recycled), the link timer and the flow-control resolution.
#define KBUILD_MODNAME "bnx2"
#include "bnx2.h"

#include <cstring>

#include "linux/delay.h"
#include "linux/dma-mapping.h"
#include "linux/if_ether.h"
#include "linux/slab.h"
#include "linux/init.h"
#include "linux/io.h"
#include "linux/khost_dev.h"
#include "linux/moduleparam.h"
#include "linux/reboot.h"
#include "linux/printk.h"
/* zent: the netmap adapter and hooks */
#include "drivers/net/ethernet/broadcom/bnx2_netmap.h"
#include "drivers/net/netmap/netmap_kern.h"
/* zent end */

static int disable_msi = 0;
// Read-only in sysfs. Each open passes the value to bnx2_setup_int_mode, where nonzero rules out
// both MSI-X and MSI.
module_param(disable_msi, int, 0444);

/* zent: debug-line groups of the driver and its netmap adapter */
int bnx2_verbose = 0x8000;
// A bit mask that can be changed at run time. The code here tests 0x2 and 0x4 for its traces; the
// default 0x8000 sets neither, so those traces are off.
module_param_named(verbose, bnx2_verbose, int, 0644);

static const char bnx2_board_name[] = "Broadcom NetXtreme II BCM5709 1000Base-T";

static inline u32 REG_RD(struct bnx2 *bp, u32 off) { return readl((u8 __iomem *)bp->regview + off); }
static inline void REG_WR(struct bnx2 *bp, u32 off, u32 val) { writel(val, (u8 __iomem *)bp->regview + off); }
// The access is still a 32-bit register write; the u16 parameter only cuts the value to the width
// of a ring index.
static inline void REG_WR16(struct bnx2 *bp, u32 off, u16 val) { writel(val, (u8 __iomem *)bp->regview + off); }

// Descriptors pages: 256 16-byte descriptors each.
#define BNX2_PAGE_BYTES (BNX2_RX_DESC_CNT * 16)

// The chip updates these indexes in host memory by DMA, so READ_ONCE forces a real load each time
// instead of a value the compiler kept.
static inline u16 bnx2_get_hw_tx_cons(struct bnx2_napi *bnapi) { return READ_ONCE(*bnapi->hw_tx_cons_ptr); }
static inline u16 bnx2_get_hw_rx_cons(struct bnx2_napi *bnapi) { return READ_ONCE(*bnapi->hw_rx_cons_ptr); }

// Free transmit descriptors; one always stays empty so that a full ring differs from an empty one.
static int bnx2_tx_avail(struct bnx2 *bp, struct bnx2_tx_ring_info *txr) {
  // The indexes run freely through 16 bits, and the cast keeps the difference right when tx_prod
  // has wrapped past 65535 and tx_cons has not.
  u32 used = (u16)(txr->tx_prod - txr->tx_cons);
  // Example with 256 entries per page: tx_cons 250 and tx_prod 260 differ by 10, (250 + 10) >> 8
  // is 1, so 9 descriptors are really in use. With a ring size of 255 that leaves 255 - 1 - 9 =
  // 245.
  used -= ((txr->tx_cons & BNX2_MAX_TX_DESC_CNT) + used) >> 8;  // the chain entries passed
  return bp->tx_ring_size - 1 - (int)used;
}

// Flow control from the link: the start value, then the resolution of the forced setting, the
// 5708 SerDes status or the two pause advertisements.
void bnx2_resolve_flow_ctrl(struct bnx2 *bp) {
  /* zent: TX and RX pause from the start on the sm platform */
  bp->flow_ctrl = platform_is_sm ? (FLOW_CTRL_TX | FLOW_CTRL_RX) : 0;

  // Unless both speed and flow control are negotiated, the requested setting applies, and only at
  // full duplex. At half duplex the start value stays.
  if ((bp->autoneg & (AUTONEG_SPEED | AUTONEG_FLOW_CTRL)) != (AUTONEG_SPEED | AUTONEG_FLOW_CTRL)) {
    if (bp->duplex == BNX2_DUPLEX_FULL) bp->flow_ctrl = bp->req_flow_ctrl;
    return;
  }
  if (bp->duplex != BNX2_DUPLEX_FULL) return;

  // The SerDes status bits are ORed in, so they can add a direction to the start value but never
  // take one away.
  if (CHIP_NUM(bp) == CHIP_NUM_5708 && (bp->phy_flags & BNX2_PHY_FLAG_SERDES)) {
    if (bp->serdes_stat1 & BCM5708S_1000X_STAT1_TX_PAUSE) bp->flow_ctrl |= FLOW_CTRL_TX;
    if (bp->serdes_stat1 & BCM5708S_1000X_STAT1_RX_PAUSE) bp->flow_ctrl |= FLOW_CTRL_RX;
    return;
  }

  // The usual pause resolution. If we advertise both bits and the partner only the asymmetric one,
  // the result is receive pause only. A combination that matches no branch leaves the start value
  // in place.
  u16 local_adv = bp->local_adv, remote_adv = bp->remote_adv;
  if (local_adv & ADVERTISE_PAUSE_CAP) {
    if (local_adv & ADVERTISE_PAUSE_ASYM) {
      if (remote_adv & ADVERTISE_PAUSE_CAP)
        bp->flow_ctrl = FLOW_CTRL_TX | FLOW_CTRL_RX;
      else if (remote_adv & ADVERTISE_PAUSE_ASYM)
        bp->flow_ctrl = FLOW_CTRL_RX;
    } else if (remote_adv & ADVERTISE_PAUSE_CAP) {
      bp->flow_ctrl = FLOW_CTRL_TX | FLOW_CTRL_RX;
    }
  } else if (local_adv & ADVERTISE_PAUSE_ASYM) {
    // With only the asymmetric bit on our side we can send pause but not obey it, so the partner
    // must advertise both bits.
    if ((remote_adv & ADVERTISE_PAUSE_CAP) && (remote_adv & ADVERTISE_PAUSE_ASYM)) bp->flow_ctrl = FLOW_CTRL_TX;
  }
}

// Works on changes only: flow control is resolved when the link comes up, and an unchanged state
// returns early, so the periodic calls from bnx2_timer do not repeat the log lines.
static void bnx2_set_link(struct bnx2 *bp) {
  int up = (REG_RD(bp, BNX2_EMAC_STATUS) & BNX2_EMAC_STATUS_LINK) != 0;
  if (up == bp->link_up) return;
  bp->link_up = up;
  if (up) {
    bnx2_resolve_flow_ctrl(bp);
    netif_carrier_on(bp->dev);
    pr_info("bnx2: %s NIC Copper Link is Up, 1000 Mbps full duplex\n", bp->dev->name);
  } else {
    netif_carrier_off(bp->dev);
    pr_info("bnx2: %s NIC Copper Link is Down\n", bp->dev->name);
  }
}

// Polls the link, since none of the interrupt handlers looks at it. The timer re-arms itself on
// each run, with an interval of HZ, that is one second, and lets itself lapse once the interface
// is no longer running.
static void bnx2_timer(unsigned long data) {
  struct bnx2 *bp = (struct bnx2 *)data;
  if (!netif_running(bp->dev)) return;
  bnx2_set_link(bp);
  mod_timer(&bp->timer, jiffies + bp->current_interval);
}

// The mask bit goes out together with the last status index handled. A later write of an index
// without that bit, in bnx2_enable_int or bnx2_ack, lifts the mask again.
static void bnx2_disable_int(struct bnx2 *bp) {
  REG_WR(bp, BNX2_PCICFG_INT_ACK_CMD, BNX2_PCICFG_INT_ACK_CMD_MASK_INT | bp->bnx2_napi[0].last_status_idx);
}

static void bnx2_enable_int(struct bnx2 *bp) {
  REG_WR(bp, BNX2_PCICFG_INT_ACK_CMD, bp->bnx2_napi[0].last_status_idx);
  // Asks for an immediate status update, so events that came in while interrupts were masked are
  // signalled now. The MSI self-test in bnx2_open depends on this to have an interrupt to wait
  // for.
  REG_WR(bp, BNX2_HC_COMMAND, BNX2_HC_COMMAND_COAL_NOW);
}

// Memory: the status block, one transmit page, the receive pages and the buffer records.
static void bnx2_free_mem(struct bnx2 *bp) {
  struct bnx2_napi *bnapi = &bp->bnx2_napi[0];
  struct bnx2_tx_ring_info *txr = &bnapi->tx_ring;
  struct bnx2_rx_ring_info *rxr = &bnapi->rx_ring;
  if (txr->tx_desc_ring) dma_free_coherent(&bp->pdev->dev, BNX2_PAGE_BYTES, txr->tx_desc_ring, txr->tx_desc_mapping);
  txr->tx_desc_ring = nullptr;
  for (int i = 0; i < BNX2_RX_PAGES; i++) {
    if (rxr->rx_desc_ring[i])
      dma_free_coherent(&bp->pdev->dev, BNX2_PAGE_BYTES, rxr->rx_desc_ring[i], rxr->rx_desc_mapping[i]);
    rxr->rx_desc_ring[i] = nullptr;
  }
  kfree(txr->tx_buf_ring);
  txr->tx_buf_ring = nullptr;
  kfree(rxr->rx_buf_ring);
  rxr->rx_buf_ring = nullptr;
  if (bp->status_blk)
    dma_free_coherent(&bp->pdev->dev, sizeof(struct status_block), bp->status_blk, bp->status_blk_mapping);
  bp->status_blk = nullptr;
}

static int bnx2_alloc_mem(struct bnx2 *bp) {
  struct bnx2_napi *bnapi = &bp->bnx2_napi[0];
  struct bnx2_tx_ring_info *txr = &bnapi->tx_ring;
  struct bnx2_rx_ring_info *rxr = &bnapi->rx_ring;
  bp->status_blk = (struct status_block *)dma_alloc_coherent(&bp->pdev->dev, sizeof(struct status_block),
                                                             &bp->status_blk_mapping, GFP_KERNEL);
  txr->tx_desc_ring =
      (struct bnx2_tx_bd *)dma_alloc_coherent(&bp->pdev->dev, BNX2_PAGE_BYTES, &txr->tx_desc_mapping, GFP_KERNEL);
  txr->tx_buf_ring = (struct bnx2_sw_bd *)kzalloc(sizeof(struct bnx2_sw_bd) * BNX2_TX_DESC_CNT, GFP_KERNEL);
  rxr->rx_buf_ring =
      (struct bnx2_sw_bd *)kzalloc(sizeof(struct bnx2_sw_bd) * BNX2_RX_DESC_CNT * BNX2_RX_PAGES, GFP_KERNEL);
  // The results are checked together, and the page loop stops at the first failure. One call to
  // bnx2_free_mem then undoes whatever succeeded, as pages not reached still hold null.
  bool ok = bp->status_blk && txr->tx_desc_ring && txr->tx_buf_ring && rxr->rx_buf_ring;
  for (int i = 0; ok && i < BNX2_RX_PAGES; i++) {
    rxr->rx_desc_ring[i] =
        (struct bnx2_rx_bd *)dma_alloc_coherent(&bp->pdev->dev, BNX2_PAGE_BYTES, &rxr->rx_desc_mapping[i], GFP_KERNEL);
    ok = rxr->rx_desc_ring[i] != nullptr;
  }
  if (!ok) {
    bnx2_free_mem(bp);
    return -ENOMEM;
  }
  memset(bp->status_blk, 0, sizeof(struct status_block));
  bnapi->status_blk = bp->status_blk;
  // The consumer indexes are read from the status block in memory, not from registers. The block
  // is allocated anew at each open, so the pointers have to be set again each time.
  bnapi->hw_tx_cons_ptr = &bp->status_blk->status_tx_quick_consumer_index0;
  bnapi->hw_rx_cons_ptr = &bp->status_blk->status_rx_quick_consumer_index0;
  return 0;
}

// Walks the whole ring rather than the span between the indexes, so it also works when those no
// longer describe what is held. The chip must have stopped using the ring first.
static void bnx2_free_tx_skbs(struct bnx2 *bp) {
  struct bnx2_tx_ring_info *txr = &bp->bnx2_napi[0].tx_ring;
  if (!txr->tx_buf_ring) return;
  for (int i = 0; i < BNX2_TX_DESC_CNT; i++) {
    struct bnx2_sw_bd *b = &txr->tx_buf_ring[i];
    if (!b->skb) continue;
    // The length comes from the buffer itself, so the unmap has to precede the free.
    dma_unmap_single(&bp->pdev->dev, b->mapping, b->skb->len, DMA_TO_DEVICE);
    dev_kfree_skb(b->skb);
    b->skb = nullptr;
  }
}

static void bnx2_free_rx_skbs(struct bnx2 *bp) {
  struct bnx2_rx_ring_info *rxr = &bp->bnx2_napi[0].rx_ring;
  if (!rxr->rx_buf_ring) return;
  for (int i = 0; i < BNX2_RX_DESC_CNT * BNX2_RX_PAGES; i++) {
    struct bnx2_sw_bd *b = &rxr->rx_buf_ring[i];
    if (!b->skb) continue;
    // Receive buffers were mapped at their full size, so they are unmapped at that size whatever
    // the length of a received frame.
    dma_unmap_single(&bp->pdev->dev, b->mapping, bp->rx_buf_use_size, DMA_FROM_DEVICE);
    dev_kfree_skb(b->skb);
    b->skb = nullptr;
  }
}

// Fills one slot with a new mapped buffer. The index must already be reduced to a ring position,
// and the caller advances the producer; on failure the slot and the byte count are untouched.
static int bnx2_alloc_rx_skb(struct bnx2 *bp, struct bnx2_rx_ring_info *rxr, u16 index) {
  struct sk_buff *skb = netdev_alloc_skb(bp->dev, bp->rx_buf_use_size);
  if (!skb) return -ENOMEM;
  dma_addr_t mapping = dma_map_single(&bp->pdev->dev, skb->data, bp->rx_buf_use_size, DMA_FROM_DEVICE);
  struct bnx2_rx_bd *rxbd = &rxr->rx_desc_ring[BNX2_RX_RING(index)][BNX2_RX_IDX(index)];
  rxr->rx_buf_ring[index] = {skb, mapping};
  // The descriptor takes the bus address in two halves: 0x123456780 becomes 0x1 in the high word
  // and 0x23456780 in the low word.
  rxbd->rx_bd_haddr_hi = (u32)((u64)mapping >> 32);
  rxbd->rx_bd_haddr_lo = (u32)mapping;
  // A running total of the buffer bytes offered to the chip. It is written to the chip alongside
  // the producer index, so the two must advance together.
  rxr->rx_prod_bseq += bp->rx_buf_use_size;
  return 0;
}

static void bnx2_init_tx_ring(struct bnx2 *bp) {
  struct bnx2_tx_ring_info *txr = &bp->bnx2_napi[0].tx_ring;
  memset(txr->tx_desc_ring, 0, BNX2_PAGE_BYTES);
  // The last entry carries no frame. It points back to the start of the same page, which closes
  // the single page into a ring.
  struct bnx2_tx_bd *chain = &txr->tx_desc_ring[BNX2_MAX_TX_DESC_CNT];
  chain->tx_bd_haddr_hi = (u32)((u64)txr->tx_desc_mapping >> 32);
  chain->tx_bd_haddr_lo = (u32)txr->tx_desc_mapping;
  // Software indexes restart at zero to match the chip, which bnx2_init_nic has just reset.
  txr->tx_prod = 0;
  txr->tx_prod_bseq = 0;
  txr->tx_cons = 0;
  txr->hw_tx_cons = 0;
  txr->tx_bidx_addr = BNX2_TX_DB_PROD;
  txr->tx_bseq_addr = BNX2_TX_DB_BSEQ;
  REG_WR(bp, BNX2_TX_RING_HI, (u32)((u64)txr->tx_desc_mapping >> 32));
  REG_WR(bp, BNX2_TX_RING_LO, (u32)txr->tx_desc_mapping);
}

static void bnx2_init_rx_ring(struct bnx2 *bp) {
  struct bnx2_rx_ring_info *rxr = &bp->bnx2_napi[0].rx_ring;
  for (int i = 0; i < BNX2_RX_PAGES; i++) {
    memset(rxr->rx_desc_ring[i], 0, BNX2_PAGE_BYTES);
    // Stops before the last entry of the page, which is reserved for the link to the next page.
    for (int j = 0; j < BNX2_MAX_RX_DESC_CNT; j++) {
      rxr->rx_desc_ring[i][j].rx_bd_len = bp->rx_buf_use_size;
      rxr->rx_desc_ring[i][j].rx_bd_flags = RX_BD_FLAGS_START | RX_BD_FLAGS_END;
    }
    // The modulo makes the last page link to the first, so the pages form one closed ring.
    dma_addr_t next = rxr->rx_desc_mapping[(i + 1) % BNX2_RX_PAGES];
    rxr->rx_desc_ring[i][BNX2_MAX_RX_DESC_CNT].rx_bd_haddr_hi = (u32)((u64)next >> 32);
    rxr->rx_desc_ring[i][BNX2_MAX_RX_DESC_CNT].rx_bd_haddr_lo = (u32)next;
  }
  rxr->rx_prod = 0;
  rxr->rx_cons = 0;
  rxr->rx_prod_bseq = 0;
  rxr->rx_bidx_addr = BNX2_MQ_BASE + GET_CID_ADDR(RX_CID) + BNX2_L2CTX_HOST_BDIDX;
  rxr->rx_bseq_addr = BNX2_MQ_BASE + GET_CID_ADDR(RX_CID) + BNX2_L2CTX_HOST_BSEQ;
  REG_WR(bp, BNX2_RX_RING_HI, (u32)((u64)rxr->rx_desc_mapping[0] >> 32));
  REG_WR(bp, BNX2_RX_RING_LO, (u32)rxr->rx_desc_mapping[0]);
  u16 prod = 0;
  for (int i = 0; i < bp->rx_ring_size; i++) {
    // Running out of memory is not fatal: the ring starts with the buffers it got, and only a
    // warning is logged.
    if (bnx2_alloc_rx_skb(bp, rxr, BNX2_RX_RING_IDX(prod))) {
      pr_warn("bnx2: %s: init'ed rx ring with %d/%d skbs only\n", bp->dev->name, i, bp->rx_ring_size);
      break;
    }
    prod = BNX2_NEXT_RX_BD(prod);
  }
  rxr->rx_prod = prod;
  // The chip learns of the buffers only here, after the descriptors are filled in. From then on
  // bnx2_rx_int moves the producer.
  REG_WR16(bp, rxr->rx_bidx_addr, rxr->rx_prod);
  REG_WR(bp, rxr->rx_bseq_addr, rxr->rx_prod_bseq);
}

// Resets the chip and programs the status block and the rings.
static int bnx2_init_nic(struct bnx2 *bp, int reset_phy) {
  (void)reset_phy;
  bp->init_nic_calls++;
  // The reset comes first so that the chip lets go of the old rings before their buffers are freed
  // and the descriptors rewritten.
  REG_WR(bp, BNX2_MISC_COMMAND, BNX2_MISC_COMMAND_SW_RESET);
  memset(bp->status_blk, 0, sizeof(struct status_block));
  // Cleared along with the status block, so the index comparison in bnx2_interrupt sees no news
  // until the chip writes its first update.
  bp->bnx2_napi[0].last_status_idx = 0;
  REG_WR(bp, BNX2_SBLK_HI, (u32)((u64)bp->status_blk_mapping >> 32));
  REG_WR(bp, BNX2_SBLK_LO, (u32)bp->status_blk_mapping);
  // On a second run the rings still hold buffers from the first. Filling the receive ring
  // overwrites the records, so without these two calls the old buffers would leak.
  bnx2_free_tx_skbs(bp);
  bnx2_free_rx_skbs(bp);
  bnx2_init_tx_ring(bp);
  bnx2_init_rx_ring(bp);
  // Receive and transmit are switched on last, when both rings are complete.
  REG_WR(bp, BNX2_MODE, BNX2_MODE_RX | BNX2_MODE_TX);
  return 0;
}

static irqreturn_t bnx2_msi(int irq, void *dev_instance) {
  (void)irq;
  struct bnx2_napi *bnapi = (struct bnx2_napi *)dev_instance;
  struct bnx2 *bp = bnapi->bp;
  bnapi->irqs++;
  // Masks the device until the poll has finished; bnx2_poll_done acknowledges the status index and
  // thereby unmasks it.
  bnx2_disable_int(bp);
  napi_schedule(&bnapi->napi);
  return IRQ_HANDLED;
}

// No mask write is needed here, unlike in bnx2_msi: a one-shot vector stays quiet after firing
// until the poll acknowledges a status index.
static irqreturn_t bnx2_msi_1shot(int irq, void *dev_instance) {
  (void)irq;
  struct bnx2_napi *bnapi = (struct bnx2_napi *)dev_instance;
  bnapi->irqs++;
  napi_schedule(&bnapi->napi);
  return IRQ_HANDLED;
}

// INTx: the line may be shared; an unchanged status index is not this device's interrupt.
static irqreturn_t bnx2_interrupt(int irq, void *dev_instance) {
  (void)irq;
  struct bnx2_napi *bnapi = (struct bnx2_napi *)dev_instance;
  struct bnx2 *bp = bnapi->bp;
  // Returning IRQ_NONE lets the kernel try the other devices on the line. The cast matches the
  // stored index to the 16-bit width of the one in the status block.
  if (READ_ONCE(bnapi->status_blk->status_idx) == (u16)bnapi->last_status_idx) return IRQ_NONE;
  bnapi->irqs++;
  bnx2_disable_int(bp);
  napi_schedule(&bnapi->napi);
  return IRQ_HANDLED;
}

// Declared early because bnx2_request_irq picks one of the two polls, while their bodies need the
// clean-up routines further down.
static int bnx2_poll(struct napi_struct *napi, int budget);
static int bnx2_poll_msix(struct napi_struct *napi, int budget);

// Tries MSI-X, then MSI, and otherwise stays with INTx. The outcome is kept in bp->irq and the
// mode flags, which bnx2_request_irq and bnx2_free_irq rely on, so this has to run before a
// request.
static void bnx2_setup_int_mode(struct bnx2 *bp, int dis_msi) {
  struct pci_dev *pdev = bp->pdev;
  bp->irq = pdev->irq;
  bp->flags &= ~(BNX2_FLAG_USING_MSI | BNX2_FLAG_USING_MSIX | BNX2_FLAG_ONE_SHOT_MSI);
  if (bp->flags & BNX2_FLAG_NO_MSI) dis_msi = 1;  // its self-test failed once
  if (!dis_msi && pdev->msix_vectors) {
    struct msix_entry e = {0, 0};
    // A failure here is not final: control falls through to the MSI attempt below.
    if (pci_enable_msix(pdev, &e, 1) == 0) {
      bp->flags |= BNX2_FLAG_USING_MSIX | BNX2_FLAG_ONE_SHOT_MSI;
      bp->irq = e.vector;
      return;
    }
  }
  if (!dis_msi && pdev->msi_capable && pci_enable_msi(pdev) == 0) {
    bp->flags |= BNX2_FLAG_USING_MSI;
    // Enabling MSI changes pdev->irq, so the number saved at the top is out of date and must be
    // read again.
    bp->irq = pdev->irq;
  }
}

static int bnx2_request_irq(struct bnx2 *bp) {
  struct bnx2_napi *bnapi = &bp->bnx2_napi[0];
  snprintf(bp->irq_name, sizeof(bp->irq_name), "%s", bp->dev->name);
  // Handler, sharing flag and poll routine all follow from the mode flags and have to agree: the
  // one-shot handler does not mask, and its poll must therefore acknowledge on every path that
  // ends polling.
  irq_handler_t fn = (bp->flags & BNX2_FLAG_USING_MSIX)  ? bnx2_msi_1shot
                     : (bp->flags & BNX2_FLAG_USING_MSI) ? bnx2_msi
                                                         : bnx2_interrupt;
  unsigned long flags = (bp->flags & (BNX2_FLAG_USING_MSI | BNX2_FLAG_USING_MSIX)) ? 0 : IRQF_SHARED;
  // The poll routine depends on the mode, so the NAPI context is registered afresh. It must be
  // disabled at this point, and the caller has to enable it afterwards.
  netif_napi_del(&bnapi->napi);
  netif_napi_add(bp->dev, &bnapi->napi, (bp->flags & BNX2_FLAG_USING_MSIX) ? bnx2_poll_msix : bnx2_poll, 64);
  // The bnapi pointer is both the handler's argument and the key that free_irq needs to find this
  // handler on a shared line.
  return request_irq(bp->irq, fn, flags, bp->irq_name, bnapi);
}

static void bnx2_free_irq(struct bnx2 *bp) {
  // The handler goes before MSI is turned off, as the PCI layer expects no handler left on a
  // vector it takes down.
  free_irq(bp->irq, &bp->bnx2_napi[0]);
  if (bp->flags & BNX2_FLAG_USING_MSI) pci_disable_msi(bp->pdev);
  if (bp->flags & BNX2_FLAG_USING_MSIX) pci_disable_msix(bp->pdev);
  bp->flags &= ~(BNX2_FLAG_USING_MSI | BNX2_FLAG_USING_MSIX | BNX2_FLAG_ONE_SHOT_MSI);
}

// Whether the handler has run since `before` (interrupts were enabled then, with an immediate
// status update); waits up to 100 ms.
static int bnx2_test_intr(struct bnx2 *bp, unsigned long before) {
  struct bnx2_napi *bnapi = &bp->bnx2_napi[0];
  // Ten rounds of 10 ms each. The count is compared before the first sleep, so a prompt interrupt
  // costs no delay.
  for (int i = 0; i < 10; i++) {
    // Under rtnl this context takes no interrupt: a message waiting at the controller counts.
    if (READ_ONCE(bnapi->irqs) != before || khost_irq_pending(bp->irq)) return 0;
    msleep(10);
  }
  return -ENODEV;
}

// Builds up in order: memory, interrupt mode and handler, NAPI, chip, timer, and interrupts last.
// A failure jumps to the label that undoes the steps done so far.
int bnx2_open(struct net_device *dev) {
  struct bnx2 *bp = (struct bnx2 *)netdev_priv(dev);
  struct bnx2_napi *bnapi = &bp->bnx2_napi[0];
  unsigned long irqs_before;
  netif_carrier_off(dev);
  bp->link_up = 0;
  int rc = bnx2_alloc_mem(bp);
  if (rc) return rc;
  bnx2_setup_int_mode(bp, disable_msi);
  rc = bnx2_request_irq(bp);
  if (rc) goto open_err;
  // NAPI has to be enabled before interrupts are, since the handlers do nothing but schedule it.
  napi_enable(&bnapi->napi);
  rc = bnx2_init_nic(bp, 1);
  if (rc) goto open_err_napi;
  /* zent: the rings take netmap buffers in netmap mode */
  bnx2_netmap_configure(bp);
  mod_timer(&bp->timer, jiffies + bp->current_interval);
  // Sampled before interrupts are enabled; taken later, it could already include the interrupt
  // that the self-test is looking for.
  irqs_before = READ_ONCE(bnapi->irqs);
  bnx2_enable_int(bp);
  // Only plain MSI is tested; MSI-X and INTx are taken as they are.
  if ((bp->flags & BNX2_FLAG_USING_MSI) && !(bp->flags & BNX2_FLAG_NO_MSI_TEST)) {
    if (bnx2_test_intr(bp, irqs_before)) {
      pr_warn(
          "bnx2: %s: No interrupt was generated using MSI, switching to INTx mode. Please report this failure to "
          "the PCI maintainer and include system chipset information.\n",
          dev->name);
      bp->msi_fallbacks++;
      // bnx2_setup_int_mode does not clear this flag, so later opens go straight to INTx without
      // repeating the failed test.
      bp->flags |= BNX2_FLAG_NO_MSI;
      bnx2_disable_int(bp);
      // NAPI is disabled before the switch because bnx2_request_irq deletes and re-adds the
      // context.
      napi_disable(&bnapi->napi);
      bnx2_free_irq(bp);
      bnx2_setup_int_mode(bp, 1);
      rc = bnx2_request_irq(bp);
      if (rc) {
        // The timer is already running at this stage, and the labels below do not stop it, so it
        // has to be stopped here before the memory goes.
        del_timer_sync(&bp->timer);
        goto open_err;
      }
      napi_enable(&bnapi->napi);
      rc = bnx2_init_nic(bp, 0);
      if (rc) {
        del_timer_sync(&bp->timer);
        goto open_err_napi;
      }
      bnx2_enable_int(bp);
    }
  }
  // Reports the link at once instead of leaving it to the first timer tick a second later.
  bnx2_set_link(bp);
  netif_tx_start_all_queues(dev);
  /* zent: the netmap rings go back to their users */
  netmap_enable_all_rings(dev);
  return 0;

// Falls through into open_err, so the steps are undone in reverse order.
open_err_napi:
  napi_disable(&bnapi->napi);
  bnx2_free_irq(bp);
open_err:
  // Needed when the INTx request fails after the fallback: the first bnx2_init_nic has already
  // filled the receive ring.
  bnx2_free_rx_skbs(bp);
  bnx2_free_tx_skbs(bp);
  bnx2_free_mem(bp);
  return rc;
}

int bnx2_close(struct net_device *dev) {
  struct bnx2 *bp = (struct bnx2 *)netdev_priv(dev);
  /* zent: netmap users leave the rings before they stop */
  netmap_disable_all_rings(dev);
  bnx2_disable_int(bp);
  // Waits for a poll in progress to end, so no clean-up is touching the rings when they are freed
  // further down.
  napi_disable(&bp->bnx2_napi[0].napi);
  netif_tx_disable(dev);
  del_timer_sync(&bp->timer);
  // The chip is stopped and reset before the buffers are unmapped, so it cannot write into memory
  // that has been given back.
  REG_WR(bp, BNX2_MODE, 0);
  REG_WR(bp, BNX2_MISC_COMMAND, BNX2_MISC_COMMAND_SW_RESET);
  bnx2_free_irq(bp);
  // Buffers first, then memory: bnx2_free_mem drops the records that the two buffer walks need.
  bnx2_free_tx_skbs(bp);
  bnx2_free_rx_skbs(bp);
  bnx2_free_mem(bp);
  netif_carrier_off(dev);
  bp->link_up = 0;
  return 0;
}

static netdev_tx_t bnx2_start_xmit(struct sk_buff *skb, struct net_device *dev) {
  struct bnx2 *bp = (struct bnx2 *)netdev_priv(dev);
  struct bnx2_tx_ring_info *txr = &bp->bnx2_napi[0].tx_ring;
  // A guard only, as the queue is normally stopped when the last descriptor is taken. With
  // NETDEV_TX_BUSY the stack keeps the buffer and tries again, so it must not be freed here.
  if (bnx2_tx_avail(bp, txr) < 1) {
    netif_stop_queue(dev);
    return NETDEV_TX_BUSY;
  }
  // Each frame gets a single descriptor marked both start and end, so its data must be in one
  // piece. If that fails the frame is dropped, and the return value still says it was consumed.
  if (skb_linearize(skb)) {
    dev_kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  // prod runs freely and is what the chip is told; ring_prod is the same position reduced to a
  // slot in the page.
  u16 prod = txr->tx_prod, ring_prod = BNX2_TX_RING_IDX(prod);
  dma_addr_t mapping = dma_map_single(&bp->pdev->dev, skb->data, skb->len, DMA_TO_DEVICE);
  struct bnx2_tx_bd *txbd = &txr->tx_desc_ring[ring_prod];
  txbd->tx_bd_haddr_hi = (u32)((u64)mapping >> 32);
  txbd->tx_bd_haddr_lo = (u32)mapping;
  txbd->tx_bd_mss_nbytes = skb->len;
  txbd->tx_bd_vlan_tag_flags = TX_BD_FLAGS_START | TX_BD_FLAGS_END;
  // Kept for bnx2_tx_int, which needs the mapping and the buffer to release them after
  // transmission.
  txr->tx_buf_ring[ring_prod] = {skb, mapping};
  // A running byte total, not a frame length: after frames of 60 and 1514 bytes it has grown by
  // 1574.
  txr->tx_prod_bseq += skb->len;
  txr->tx_prod = BNX2_NEXT_TX_BD(prod);
  dev->tx_bytes += skb->len;
  dev->tx_packets++;
  // The descriptor must be visible in memory before the register writes below let the chip fetch
  // it.
  wmb();
  REG_WR16(bp, txr->tx_bidx_addr, txr->tx_prod);
  REG_WR(bp, txr->tx_bseq_addr, txr->tx_prod_bseq);
  // Stops the queue as soon as the ring is full, so the next frame is held by the stack.
  // bnx2_tx_int wakes it when descriptors are free again.
  if (bnx2_tx_avail(bp, txr) < 1) netif_stop_queue(dev);
  return NETDEV_TX_OK;
}

// Releases the frames between the software index and a single snapshot of the chip's index.
// Completions that arrive during the walk are left to the next round, which bnx2_has_fast_work
// asks for.
static int bnx2_tx_int(struct bnx2 *bp, struct bnx2_napi *bnapi, int budget) {
  (void)budget;
  struct bnx2_tx_ring_info *txr = &bnapi->tx_ring;
  u16 hw_cons = bnx2_get_hw_tx_cons(bnapi), sw_cons = txr->tx_cons;
  int tx_pkt = 0;
  /* zent: transmit clean-up trace at the start */
  if (bnx2_verbose & 0x2) pr_info("bnx2: bnx2_tx_int txr->tx_cons %d *bnapi->hw_tx_cons_ptr %d\n", sw_cons, hw_cons);
  while (sw_cons != hw_cons) {
    struct bnx2_sw_bd *b = &txr->tx_buf_ring[BNX2_TX_RING_IDX(sw_cons)];
    if (b->skb) {
      dma_unmap_single(&bp->pdev->dev, b->mapping, b->skb->len, DMA_TO_DEVICE);
      dev_kfree_skb(b->skb);
      b->skb = nullptr;
    }
    sw_cons = BNX2_NEXT_TX_BD(sw_cons);
    tx_pkt++;
  }
  // Remembers the chip index that was handled; bnx2_poll_work and bnx2_has_fast_work compare
  // against it to detect new completions.
  txr->hw_tx_cons = hw_cons;
  txr->tx_cons = sw_cons;
  /* zent: transmit clean-up trace at the end */
  if (bnx2_verbose & 0x2) pr_info("bnx2: bnx2_tx_int txr->hw_tx_cons %d txr->tx_cons %d\n", txr->hw_tx_cons, sw_cons);
  // Has to follow the update of tx_cons, from which bnx2_tx_avail works out the free space.
  if (netif_queue_stopped(bp->dev) && bnx2_tx_avail(bp, txr) > 0) netif_wake_queue(bp->dev);
  return tx_pkt;
}

// The buffer at cons goes back to the chip at prod.
static void bnx2_reuse_rx_skb(struct bnx2 *bp, struct bnx2_rx_ring_info *rxr, u16 cons, u16 prod) {
  struct bnx2_sw_bd *cons_rx_buf = &rxr->rx_buf_ring[cons], *prod_rx_buf = &rxr->rx_buf_ring[prod];
  // Counted even when the buffer stays in its slot, because it is being offered to the chip once
  // more.
  rxr->rx_prod_bseq += bp->rx_buf_use_size;
  /* zent: buffer-reuse trace with the indexes */
  if (bnx2_verbose & 0x2) pr_info("bnx2: prod  %d cons %d\n", prod, cons);
  if (cons == prod) return;
  *prod_rx_buf = *cons_rx_buf;
  // The buffer now belongs to the producer slot. Left in both records, it would be unmapped and
  // freed twice by bnx2_free_rx_skbs.
  cons_rx_buf->skb = nullptr;
  struct bnx2_rx_bd *cons_bd = &rxr->rx_desc_ring[BNX2_RX_RING(cons)][BNX2_RX_IDX(cons)];
  struct bnx2_rx_bd *prod_bd = &rxr->rx_desc_ring[BNX2_RX_RING(prod)][BNX2_RX_IDX(prod)];
  // Only the address moves. The buffer stays mapped throughout, and length and flags were set for
  // every slot when the ring was built.
  prod_bd->rx_bd_haddr_hi = cons_bd->rx_bd_haddr_hi;
  prod_bd->rx_bd_haddr_lo = cons_bd->rx_bd_haddr_lo;
  /* zent: buffer-reuse trace with the descriptor words */
  if (bnx2_verbose & 0x2)
    pr_info("bnx2: prod rx_bd_haddr_hi %p prod rx_bd_haddr_lo %p\n", (void *)&prod_bd->rx_bd_haddr_hi,
            (void *)&prod_bd->rx_bd_haddr_lo);
}

// Handles up to budget frames. Each good frame is copied into a new buffer of its own size, and
// the original goes straight back to the chip, so a memory shortage costs frames but does not
// drain the ring.
static int bnx2_rx_int(struct bnx2 *bp, struct bnx2_napi *bnapi, int budget) {
  struct bnx2_rx_ring_info *rxr = &bnapi->rx_ring;
  u16 hw_cons = bnx2_get_hw_rx_cons(bnapi), sw_cons = rxr->rx_cons, sw_prod = rxr->rx_prod;
  int rx_pkt = 0;
  /* zent: receive clean-up trace at the start */
  if (bnx2_verbose & 0x2) pr_info("bnx2: rxr->rx_prod %d\n", sw_prod);
  // Keeps the reads of frame data from being moved ahead of the read of the index that announces
  // them.
  rmb();
  while (sw_cons != hw_cons && rx_pkt < budget) {
    u16 sw_ring_cons = BNX2_RX_RING_IDX(sw_cons), sw_ring_prod = BNX2_RX_RING_IDX(sw_prod);
    struct bnx2_sw_bd *rx_buf = &rxr->rx_buf_ring[sw_ring_cons];
    struct sk_buff *skb = rx_buf->skb;
    if (skb) {
      u16 hdr_len;
      memcpy(&hdr_len, skb->data + BNX2_L2FHDR_PKT_LEN, 2);
      // The reported length includes the 4-byte Ethernet checksum, so 64 becomes 60. A value below
      // 4 gives 0 instead of wrapping to a huge number.
      unsigned int len = hdr_len >= 4 ? hdr_len - 4u : 0;
      // Rejects frames shorter than an Ethernet header and lengths that would make the copy read
      // past the end of the buffer. Such frames are recycled without being counted.
      if (len >= ETH_HLEN && len + BNX2_RX_OFFSET <= bp->rx_buf_use_size) {
        struct sk_buff *copy = netdev_alloc_skb(bp->dev, len + NET_IP_ALIGN);
        if (copy) {
          // Two spare bytes in front of the 14-byte Ethernet header put the IP header on a 16-byte
          // offset on platforms where NET_IP_ALIGN is 2.
          skb_reserve(copy, NET_IP_ALIGN);
          memcpy(skb_put(copy, len), skb->data + BNX2_RX_OFFSET, len);
          copy->protocol = eth_type_trans(copy, bp->dev);
          bp->dev->rx_packets++;
          bp->dev->rx_bytes += len;
          napi_gro_receive(&bnapi->napi, copy);
        } else {
          bp->dev->rx_dropped++;
        }
      }
      bnx2_reuse_rx_skb(bp, rxr, sw_ring_cons, sw_ring_prod);
    }
    // Both indexes advance even for a slot without a buffer, so the distance between consumer and
    // producer stays constant.
    sw_cons = BNX2_NEXT_RX_BD(sw_cons);
    sw_prod = BNX2_NEXT_RX_BD(sw_prod);
    rx_pkt++;
    // Looks again once caught up, so frames that arrived during the loop are taken in this round
    // while budget remains.
    if (sw_cons == hw_cons) hw_cons = bnx2_get_hw_rx_cons(bnapi);
  }
  rxr->rx_cons = sw_cons;
  rxr->rx_prod = sw_prod;
  // Returns the recycled slots to the chip in one go after the loop, instead of writing registers
  // for each frame.
  REG_WR16(bp, rxr->rx_bidx_addr, sw_prod);
  REG_WR(bp, rxr->rx_bseq_addr, rxr->rx_prod_bseq);
  /* zent: receive clean-up trace at the end */
  if (bnx2_verbose & 0x4) pr_info("bnx2: Testing sw_prod %d *bnapi->hw_rx_cons_ptr %d\n", sw_prod, hw_cons);
  return rx_pkt;
}

static bool bnx2_has_fast_work(struct bnx2_napi *bnapi) {
  return bnx2_get_hw_tx_cons(bnapi) != bnapi->tx_ring.hw_tx_cons ||
         bnx2_get_hw_rx_cons(bnapi) != bnapi->rx_ring.rx_cons;
}

// Both clean-ups go to netmap first; in netmap mode the routine may complete NAPI itself.
/* zent: the work routine takes the NAPI context and hands its clean-ups to netmap */
int bnx2_poll_work(struct bnx2 *bp, struct bnx2_napi *bnapi, int work_done, int budget, struct napi_struct *napi) {
  struct bnx2_tx_ring_info *txr = &bnapi->tx_ring;
  struct bnx2_rx_ring_info *rxr = &bnapi->rx_ring;
  if (bnx2_get_hw_tx_cons(bnapi) != txr->hw_tx_cons) {
    // A nonzero result means netmap took the event; only otherwise does the driver clean up the
    // ring itself.
    if (!netmap_rx_irq(bp->dev, 0, nullptr)) bnx2_tx_int(bp, bnapi, 0);
  }
  if (bnx2_verbose & 0x4)
    pr_info("bnx2: Testing work_done %d *bnapi->hw_rx_cons_ptr %d\n", work_done, bnx2_get_hw_rx_cons(bnapi));
  if (bnx2_get_hw_rx_cons(bnapi) != rxr->rx_cons) {
    if (netmap_mode(bp->dev)) {
      int count = work_done;
      if (netmap_rx_irq(bp->dev, 0, &count)) {
        if (count && napi->state) {
          if (bnx2_verbose & 0x4)
            pr_info("bnx2: bnx2_rx_int hw_cons %d sw_cons %d dev->name%s napi->state %ld", 0, 0, bp->dev->name,
                    (long)napi->state);
          // Ends polling from inside the work routine. The callers notice through NAPI_STATE_SCHED
          // and must not complete a second time.
          napi_complete(napi);
        }
        return work_done + 1;
      }
    }
    // Passes on only the remaining budget, so several rounds of one poll together stay within the
    // limit.
    work_done += bnx2_rx_int(bp, bnapi, budget - work_done);
  }
  return work_done;
}
/* zent end */

static void bnx2_ack(struct bnx2 *bp, struct bnx2_napi *bnapi) {
  // The index goes out without the mask bit, so this also undoes bnx2_disable_int.
  REG_WR(bp, BNX2_PCICFG_INT_ACK_CMD, bnapi->last_status_idx);
}

// The end of a poll round: NAPI completed unless the work routine did, the index acknowledged.
/* zent: the end of a poll round, more rounds only outside netmap mode */
static bool bnx2_poll_done(struct bnx2 *bp, struct bnx2_napi *bnapi, struct napi_struct *napi) {
  // The index is noted before looking for work. Anything the chip reports afterwards carries a
  // newer index than the one acknowledged, so it is not lost between the check and the
  // acknowledgement.
  bnapi->last_status_idx = READ_ONCE(bnapi->status_blk->status_idx);
  rmb();
  if (!netmap_mode(bp->dev) && bnx2_has_fast_work(bnapi)) return false;
  // Completion comes before the acknowledgement: an interrupt let through while NAPI was still
  // marked scheduled could not schedule a new poll.
  if (test_bit(NAPI_STATE_SCHED, &napi->state)) napi_complete(napi);
  bnx2_ack(bp, bnapi);
  return true;
}
/* zent end */

/* zent: INTx and MSI poll: more rounds only outside netmap mode; NAPI completes once */
static int bnx2_poll(struct napi_struct *napi, int budget) {
  struct bnx2_napi *bnapi = container_of(napi, struct bnx2_napi, napi);
  struct bnx2 *bp = bnapi->bp;
  int work_done = 0;
  if (bnx2_verbose & 0x2) pr_info("bnx2: Poll bnapi->int_num %d\n", bnapi->int_num);
  while (1) {
    // Skipped when an earlier step already completed NAPI; work_done then keeps its value.
    if (test_bit(NAPI_STATE_SCHED, &napi->state)) work_done = bnx2_poll_work(bp, bnapi, work_done, budget, napi);
    if (bnx2_verbose & 0x2)
      pr_info("bnx2: bnapi->last_status_idx %d *bnapi->hw_rx_cons_ptr %d\n", bnapi->last_status_idx,
              bnx2_get_hw_rx_cons(bnapi));
    // With the budget used up, bnx2_poll_done is not called: NAPI stays scheduled, the interrupt
    // stays masked, and the core polls again.
    if (work_done >= budget || bnx2_poll_done(bp, bnapi, napi)) break;
  }
  if (bnx2_verbose & 0x2)
    pr_info("bnx2: bnx2_rx_int work_done %d *bnapi->hw_rx_cons_ptr %d\n", work_done, bnx2_get_hw_rx_cons(bnapi));
  return work_done;
}
/* zent end */

/* zent: MSI-X poll: when the work routine completed NAPI, acknowledge before returning */
static int bnx2_poll_msix(struct napi_struct *napi, int budget) {
  struct bnx2_napi *bnapi = container_of(napi, struct bnx2_napi, napi);
  struct bnx2 *bp = bnapi->bp;
  int work_done = 0;
  while (1) {
    if (bnx2_verbose & 0x2) pr_info("bnx2: Poll Msixbnapi->int_num %d\n", bnapi->int_num);
    work_done = bnx2_poll_work(bp, bnapi, work_done, budget, napi);
    // Leaving without an acknowledgement keeps the vector quiet, which is right as NAPI is still
    // scheduled and will poll again.
    if (work_done >= budget) break;
    if (!test_bit(NAPI_STATE_SCHED, &napi->state)) {
      // The vector re-arms only at an acknowledgement.
      bnapi->last_status_idx = READ_ONCE(bnapi->status_blk->status_idx);
      bnx2_ack(bp, bnapi);
      break;
    }
    if (bnx2_poll_done(bp, bnapi, napi)) break;
  }
  return work_done;
}
/* zent end */

static const struct net_device_ops bnx2_netdev_ops = {
    .ndo_open = bnx2_open,
    .ndo_stop = bnx2_close,
    .ndo_start_xmit = bnx2_start_xmit,
};

// Sets up everything that open needs but allocates no rings and requests no interrupt; both wait
// for bnx2_open.
static int bnx2_init_one(struct pci_dev *pdev, const struct pci_device_id *ent) {
  (void)ent;
  struct net_device *dev = alloc_etherdev(sizeof(struct bnx2));
  if (!dev) return -ENOMEM;
  struct bnx2 *bp = (struct bnx2 *)netdev_priv(dev);
  // Null pointers and clear flags are the starting state that bnx2_free_mem and
  // bnx2_setup_int_mode build on.
  memset(bp, 0, sizeof(*bp));
  bp->dev = dev;
  bp->pdev = pdev;
  int rc = pci_enable_device(pdev);
  if (rc) goto err_free;
  rc = pci_request_regions(pdev, "bnx2");
  if (rc) goto err_disable;
  pci_set_master(pdev);
  bp->regview = pci_ioremap_bar(pdev, 0);
  if (!bp->regview) {
    rc = -ENOMEM;
    goto err_release;
  }
  SET_NETDEV_DEV(dev, &pdev->dev);
  bp->chip_id = CHIP_ID_5709_A0;
  bp->tx_ring_size = BNX2_MAX_TX_DESC_CNT;
  bp->rx_max_ring = BNX2_RX_PAGES;
  // One slot fewer than the pages can hold stays unfilled, so a full ring can be told from an
  // empty one.
  bp->rx_ring_size = BNX2_MAX_RX_DESC_CNT * BNX2_RX_PAGES - 1;
  // With an MTU of 1500 this is 1500 + 14 + 4 + 4 = 1522 plus BNX2_RX_OFFSET, the space in front
  // of the frame data where bnx2_rx_int finds the length.
  bp->rx_buf_use_size = dev->mtu + ETH_HLEN + 4 + 4 + BNX2_RX_OFFSET;
  bp->rx_buf_size = bp->rx_buf_use_size;
  bp->current_interval = HZ;
  bp->duplex = BNX2_DUPLEX_FULL;
  bp->autoneg = AUTONEG_SPEED | AUTONEG_FLOW_CTRL;
  bp->bnx2_napi[0].bp = bp;
  setup_timer(&bp->timer, bnx2_timer, (unsigned long)bp);
  {
    // The high register holds the first two bytes in its lower half and the low register the other
    // four: 0x0102 and 0x03040506 give the bytes 1 to 6 in order.
    u32 hi = REG_RD(bp, BNX2_MAC_HI), lo = REG_RD(bp, BNX2_MAC_LO);
    u8 mac[ETH_ALEN] = {(u8)(hi >> 8), (u8)hi, (u8)(lo >> 24), (u8)(lo >> 16), (u8)(lo >> 8), (u8)lo};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    memcpy(dev->perm_addr, mac, ETH_ALEN);
  }
  dev->netdev_ops = &bnx2_netdev_ops;
  dev->mem_start = (unsigned long)pci_resource_start(pdev, 0);
  dev->mem_end = dev->mem_start + (unsigned long)pci_resource_len(pdev, 0);
  dev->irq = (int)pdev->irq;
  // A first registration with the INTx and MSI poll. It gives the error path and bnx2_remove_one a
  // context to delete even if the interface is never opened.
  netif_napi_add(dev, &bp->bnx2_napi[0].napi, bnx2_poll, 64);
  pci_set_drvdata(pdev, dev);
  // The interface can be opened as soon as this succeeds, so the operations, the address and the
  // ring sizes have to be set before it.
  rc = register_netdev(dev);
  if (rc) goto err_unmap;
  // The revision is a letter and a number taken from the chip id: a top nibble of 0 prints as A, 1
  // as B.
  pr_info("%s (%c%d) %s found at mem %lx, IRQ %d, node addr %pM\n", bnx2_board_name,
          (int)((bp->chip_id & 0xf000) >> 12) + 'A', (int)((bp->chip_id & 0x0ff0) >> 4), "PCI Express", dev->mem_start,
          (int)pdev->irq, dev->dev_addr);
  /* zent: the MSI line and the netmap adapter */
  pr_err("bnx2: Chip MSI Mode\n");
  bnx2_netmap_attach(bp, 1);
  /* zent end */
  netif_carrier_off(dev);
  return 0;

// Each label falls through to the next, releasing in the reverse order of the setup above.
err_unmap:
  netif_napi_del(&bp->bnx2_napi[0].napi);
  iounmap(bp->regview);
err_release:
  pci_release_regions(pdev);
err_disable:
  pci_disable_device(pdev);
err_free:
  free_netdev(dev);
  return rc;
}

static void bnx2_remove_one(struct pci_dev *pdev) {
  struct net_device *dev = (struct net_device *)pci_get_drvdata(pdev);
  struct bnx2 *bp = (struct bnx2 *)netdev_priv(dev);
  // Closes the interface if it is still up, so bnx2_close runs while the registers are mapped and
  // bp is valid.
  unregister_netdev(dev);
  /* zent: the netmap adapter goes with the device */
  netmap_detach(dev);
  del_timer_sync(&bp->timer);
  netif_napi_del(&bp->bnx2_napi[0].napi);
  // bp lives inside the net_device, so the mapping has to be released before free_netdev; after
  // that only pdev is used.
  iounmap(bp->regview);
  free_netdev(dev);
  pci_release_regions(pdev);
  pci_disable_device(pdev);
  pci_set_drvdata(pdev, nullptr);
}

static const struct pci_device_id bnx2_pci_tbl[] = {
    {PCI_DEVICE(PCI_VENDOR_ID_BROADCOM, 0x1639), .driver_data = 0},
    {PCI_DEVICE(PCI_VENDOR_ID_BROADCOM, 0x163a), .driver_data = 0},
    {},
};

struct pci_driver bnx2_pci_driver = {
    .name = "bnx2",
    .id_table = bnx2_pci_tbl,
    .probe = bnx2_init_one,
    .remove = bnx2_remove_one,
    .shutdown = nullptr,
    .node = {},
};

// Pulses the line before registering, because registration may probe the device at once and the
// probe already reads its registers.
int bnx2_init(void) {
  /* zent: pulse the 5709 reset line before the driver registers */
  u8 val = inb(0xF02);
  pr_info("bnx2: bnx2: 5709 GPIO Register value before reset: %x\n", val);
  // 0xDB and 0xDF differ only in bit 2 (0x04), which is the line being pulsed. The whole byte is
  // written, so the other bits of the port get fixed values too.
  outb(0xDB, 0xF02);
  msleep(100);
  val = inb(0xF02);
  pr_info("bnx2: bnx2: 5709 GPIO Register set to LOW: %x\n", val);
  outb(0xDF, 0xF02);
  // Leaves 150 ms after the line is released before the driver registers and touches the chip.
  msleep(150);
  val = inb(0xF02);
  pr_info("bnx2: bnx2: 5709 GPIO Register set to Normal OP: %x\n", val);
  /* zent end */
  return pci_register_driver(&bnx2_pci_driver);
}

// Unregistering also calls bnx2_remove_one for each device still bound to the driver.
void bnx2_cleanup(void) { pci_unregister_driver(&bnx2_pci_driver); }

module_init(bnx2_init);
module_exit(bnx2_cleanup);
