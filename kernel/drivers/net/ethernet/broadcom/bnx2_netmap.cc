// The bnx2 netmap adapter. The receive ring keeps one slot per descriptor, the page-chain
// descriptors included: those slots carry NS_EXT_SKIP, count in avail and never reach a
// descriptor. Received buffers start with the chip's 16-byte frame header, so the frame sits at
// offset 18. Slot s maps to NIC descriptor netmap_idx_k2n(s) in both directions.
#include "drivers/net/ethernet/broadcom/bnx2_netmap.h"

#include <cstring>

#include "bnx2.h"
#include "drivers/net/netmap/netmap_kern.h"
#include "linux/bitops.h"
#include "linux/delay.h"
#include "linux/io.h"
#include "linux/printk.h"

namespace {

constexpr int kStateResetting = 0;  // bit of bp->state

inline struct bnx2 *bnx2_of(struct net_device *ifp) { return (struct bnx2 *)netdev_priv(ifp); }
// The 16-bit value is widened, since the register is written as a whole 32-bit word.
inline void db_write16(struct bnx2 *bp, u32 off, u16 v) { writel(v, (u8 __iomem *)bp->regview + off); }
inline void db_write32(struct bnx2 *bp, u32 off, u32 v) { writel(v, (u8 __iomem *)bp->regview + off); }

// Whether NIC descriptor d (a ring position) is a page-chain entry.
inline bool chain_entry(u32 d) { return (d & 0xFF) == 0xFF; }

// Buffer 0 never counts as a valid packet buffer here, so a slot that resolves to index 0 is
// refused.
inline bool bad_buffer(const struct netmap_slot *slot) { return netmap_buf_index(READ_ONCE(slot->buf_idx)) == 0; }

inline void set_desc_addr(u32 *hi, u32 *lo, u64 addr) {
  *hi = (u32)(addr >> 32);
  *lo = (u32)addr;
}

// Switches between the driver's own mode and netmap's by closing the interface, exchanging
// netdev_ops and the IFF_NETMAP flag, and opening it again. The exchange happens while the
// interface is closed, so the reopened one starts in the new mode. The resetting bit is held
// throughout, and a second caller sleeps until it clears.
int bnx2_netmap_reg(struct net_device *ifp, int onoff) {
  struct netmap_adapter *na = NA(ifp);
  struct bnx2 *bp = bnx2_of(ifp);
  if (bnx2_verbose & 0x2) pr_info("bnx2: In %s:%d %s onoff=%d\n", __func__, __LINE__, ifp->name, onoff);
  if (!na) return -EINVAL;
  if (!(ifp->flags & IFF_UP)) {
    pr_info("bnx2: %s:%d Interface is down ifp->flags = %d\n", __func__, __LINE__, (int)ifp->flags);
    return -EINVAL;
  }
  while (test_and_set_bit(kStateResetting, &bp->state)) msleep(1);
  bnx2_close(ifp);
  if (onoff) {
    na->saved_ops = ifp->netdev_ops;
    ifp->priv_flags |= IFF_NETMAP;
    ifp->netdev_ops = &na->nm_ndo;
  } else {
    ifp->priv_flags &= ~IFF_NETMAP;
    // saved_ops is null if netmap was never switched on, and then there is nothing to restore.
    if (na->saved_ops) ifp->netdev_ops = na->saved_ops;
  }
  int rc = bnx2_open(ifp);
  if (rc) pr_err("bnx2: %s: open failed (%d) after a netmap mode change\n", ifp->name, rc);
  clear_bit(kStateResetting, &bp->state);
  if (bnx2_verbose & 0x2) pr_info("bnx2: %s:%d Registation Sucessfull\n", __func__, __LINE__);
  return 0;
}

// One checked slot, with the offset already added to the address.
struct tx_item {
  u64 paddr;
  u16 len;
};

// Sends the slots from nr_hwcur up to the user's cur, then takes back the descriptors the chip has
// finished and publishes the new avail. The ring is shared with user space, so cur is read once
// and that copy is used throughout.
int bnx2_netmap_txsync(struct net_device *ifp, u32 ring_nr, int do_lock) {
  struct bnx2 *bp = bnx2_of(ifp);
  struct netmap_adapter *na = NA(ifp);
  struct netmap_kring *kring = &na->tx_rings[ring_nr];
  struct netmap_ring *ring = kring->ring;
  struct bnx2_napi *bnapi = &bp->bnx2_napi[0];
  struct bnx2_tx_ring_info *txr = &bnapi->tx_ring;
  u32 n = kring->nkr_num_slots, lim = n - 1;

  if (!netif_carrier_ok(ifp)) return 0;
  u32 cur = READ_ONCE(ring->cur);
  // With 256 slots, valid positions are 0 to 255. The check comes before the lock, so this exit
  // has nothing to release.
  if (cur > lim) {
    if (bnx2_verbose & 0x8000) pr_info("bnx2: q %dCurrent is invalid, reinitialise ring  %d", ring_nr, cur);
    return netmap_ring_reinit(kring);
  }
  if (do_lock) na->nm_lock(ifp, NETMAP_TX_LOCK, ring_nr);

  // Every slot is read once and checked before the first descriptor is written: a bad one
  // repairs the ring and nothing is sent.
  tx_item items[BNX2_TX_DESC_CNT];
  u32 count = 0;
  // Stops short of cur and wraps at lim: with 256 slots, nr_hwcur 254 and cur 1 it visits 254, 255
  // and 0. Equal positions mean nothing to send.
  for (u32 j = kring->nr_hwcur; j != cur; j = j == lim ? 0 : j + 1) {
    struct netmap_slot *slot = &ring->slot[j];
    u32 off = READ_ONCE(slot->offset), len = READ_ONCE(slot->len);
    u64 paddr;
    PNMB(slot, &paddr);
    if (bad_buffer(slot) || off + len > (u32)netmap_buf_size) {
      if (do_lock) na->nm_lock(ifp, NETMAP_TX_UNLOCK, ring_nr);
      pr_info("bnx2: ring  error resetting %s:%d\n", __func__, __LINE__);
      return netmap_ring_reinit(kring);
    }
    // NS_BUF_CHANGED needs no further handling on transmit, because each frame's descriptor gets
    // its address written afresh below.
    WRITE_ONCE(slot->flags, (u16)(READ_ONCE(slot->flags) & ~(NS_REPORT | NS_BUF_CHANGED)));
    items[count++] = {paddr + off, (u16)len};
  }
  for (u32 i = 0; i < count; i++) {
    struct bnx2_tx_bd *txbd = &txr->tx_desc_ring[BNX2_TX_RING_IDX(txr->tx_prod)];
    // The chip is told a running byte total alongside the producer index, so both must move for
    // each frame.
    txr->tx_prod_bseq += items[i].len;
    set_desc_addr(&txbd->tx_bd_haddr_hi, &txbd->tx_bd_haddr_lo, items[i].paddr);
    txbd->tx_bd_mss_nbytes = items[i].len;
    txbd->tx_bd_vlan_tag_flags = TX_BD_FLAGS_START | TX_BD_FLAGS_END;
    txr->tx_prod = BNX2_NEXT_TX_BD(txr->tx_prod);
    // The descriptor has to be visible in memory before the doorbell, or the chip could fetch a
    // stale one.
    wmb();
    db_write16(bp, txr->tx_bidx_addr, txr->tx_prod);
    db_write32(bp, txr->tx_bseq_addr, txr->tx_prod_bseq);
  }
  if (count && (bnx2_verbose & 0x1))
    pr_info("bnx2: txsync %s sent %u prod %d bseq %u\n", ifp->name, count, txr->tx_prod, txr->tx_prod_bseq);
  kring->nr_hwavail -= (int)count;
  kring->nr_hwcur = cur;

  // Reclaim up to the chip's consumer index.
  u16 sw_cons = txr->tx_cons, hw_cons = READ_ONCE(*bnapi->hw_tx_cons_ptr);
  while (sw_cons != hw_cons) {
    sw_cons = BNX2_NEXT_TX_BD(sw_cons);
    kring->nr_hwavail++;
    // Once caught up, the index is read again to pick up frames completed in the meantime.
    if (sw_cons == hw_cons) hw_cons = READ_ONCE(*bnapi->hw_tx_cons_ptr);
  }
  txr->tx_cons = sw_cons;
  txr->hw_tx_cons = sw_cons;
  ring->avail = (u32)kring->nr_hwavail;
  if (kring->nr_hwavail < 0 || kring->nr_hwavail > (int)n) pr_info("TX Bnx2 ouch, hwavail %d", kring->nr_hwavail);
  if (bnx2_verbose & 0x1) pr_info("bnx2: txsync %s cons %d hwavail %d\n", ifp->name, txr->tx_cons, kring->nr_hwavail);
  if (do_lock) na->nm_lock(ifp, NETMAP_TX_UNLOCK, ring_nr);
  return 0;
}

// First collects received frames into slots and raises nr_hwavail, then hands the slots the user
// has released back to the chip and lowers it. The count starts at nr_hwcur, so it includes chain
// slots and those the user still reserves.
int bnx2_netmap_rxsync(struct net_device *ifp, u32 ring_nr, int do_lock) {
  struct bnx2 *bp = bnx2_of(ifp);
  struct netmap_adapter *na = NA(ifp);
  struct netmap_kring *kring = &na->rx_rings[ring_nr];
  struct netmap_ring *ring = kring->ring;
  struct bnx2_napi *bnapi = &bp->bnx2_napi[0];
  struct bnx2_rx_ring_info *rxr = &bnapi->rx_ring;
  u32 n = kring->nkr_num_slots, lim = n - 1;
  int force = do_lock || (kring->nr_kflags & NKR_PENDINTR);

  if (!netif_carrier_ok(ifp)) return 0;
  u32 cur = READ_ONCE(ring->cur);
  if (cur > lim) return netmap_ring_reinit(kring);
  if (do_lock) na->nm_lock(ifp, NETMAP_RX_LOCK, ring_nr);

  // Collect what the chip has written.
  if (netmap_no_pendintr || force) {
    u16 sw_cons = rxr->rx_cons, hw_cons = READ_ONCE(*bnapi->hw_rx_cons_ptr);
    u32 j = (u32)netmap_idx_n2k(kring, BNX2_RX_RING_IDX(sw_cons));
    u32 got = 0;
    while (sw_cons != hw_cons) {
      struct netmap_slot *slot = &ring->slot[j];
      if (bad_buffer(slot)) {
        if (bnx2_verbose & 0x8000) pr_info("bnx2: Virtuaddress Failed In The Rx Header Assigment\n");
        // rx_cons stays at this frame, so the next sync that collects starts with it again.
        break;
      }
      const u8 *hdr = (const u8 *)NMB(slot);
      u16 pkt_len;
      memcpy(&pkt_len, hdr + BNX2_L2FHDR_PKT_LEN, 2);
      // The chip's length includes the 4-byte frame check sequence: 64 becomes 60, and a value
      // under 4 becomes 0 instead of wrapping.
      u32 len = pkt_len >= 4 ? pkt_len - 4u : 0;
      // Keeps offset plus length within the buffer: with 2048-byte buffers the limit is 2048 - 18
      // = 2030.
      if (len + BNX2_RX_OFFSET > (u32)netmap_buf_size) len = (u32)netmap_buf_size - BNX2_RX_OFFSET;
      slot->offset = BNX2_RX_OFFSET;
      slot->ext_flags = NS_EXT_RX_LAST;
      slot->len = (u16)len;
      kring->nr_hwavail++;
      got++;
      sw_cons = BNX2_NEXT_RX_BD(sw_cons);
      j = j == lim ? 0 : j + 1;
      // The consumer index jumps over a chain entry while j moves by one slot: after descriptor
      // 254 the index is at 256 but j stands at the slot of 255. That slot is marked and counted,
      // so avail still describes an unbroken run of slots.
      if (j != (u32)netmap_idx_n2k(kring, BNX2_RX_RING_IDX(sw_cons))) {  // a page-chain slot
        ring->slot[j].ext_flags = NS_EXT_SKIP;
        ring->slot[j].len = 0;
        j = j == lim ? 0 : j + 1;
        kring->nr_hwavail++;
      }
      if (sw_cons == hw_cons) hw_cons = READ_ONCE(*bnapi->hw_rx_cons_ptr);
    }
    rxr->rx_cons = sw_cons;
    kring->nr_kflags &= ~NKR_PENDINTR;
    if (got && (bnx2_verbose & 0x4))
      pr_info("bnx2: rxsync %s got %u cons %d hwavail %d\n", ifp->name, got, sw_cons, kring->nr_hwavail);
  }

  // Give back what the user has released. A slot is a chain slot by its position, whatever
  // its flags say, so no sync ever writes a chain entry.
  u32 resvd = READ_ONCE(ring->reserved), k = cur;
  u32 avail = READ_ONCE(ring->avail);
  if (resvd > 0) {
    // Reserved and available slots together can't fill the ring, so such a claim is dropped, in
    // the shared ring as well as here.
    if (resvd + avail >= n) {
      pr_info("XXX invalid reserve/avail %d %d", resvd, avail);
      ring->reserved = resvd = 0;
    } else {
      // Steps back from cur with wrap-around: with 512 slots, cur 2 and 5 reserved, k is 2 + 512 -
      // 5 = 509.
      k = k >= resvd ? k - resvd : k + n - resvd;
    }
  }
  u32 j = kring->nr_hwcur;
  if (j != k) {
    // Check first: a bad buffer repairs the ring before any descriptor changes.
    for (u32 i = j; i != k; i = i == lim ? 0 : i + 1)
      if (!chain_entry((u32)netmap_idx_k2n(kring, (int)i)) && bad_buffer(&ring->slot[i])) {
        if (do_lock) na->nm_lock(ifp, NETMAP_RX_UNLOCK, ring_nr);
        return netmap_ring_reinit(kring);
      }
    for (; j != k; j = j == lim ? 0 : j + 1) {
      struct netmap_slot *slot = &ring->slot[j];
      u32 d = (u32)netmap_idx_k2n(kring, (int)j);
      u16 flags = READ_ONCE(slot->flags);
      kring->nr_hwavail--;
      // A chain slot was counted in nr_hwavail when collected, so it is taken off above, but it
      // has no buffer to post and leaves rx_prod and the byte total alone.
      if (chain_entry(d)) {
        WRITE_ONCE(slot->flags, (u16)(flags & ~NS_BUF_CHANGED));
        continue;
      }
      if (flags & NS_BUF_CHANGED) {
        u64 paddr;
        PNMB(slot, &paddr);  // buffer 0 (inside the pool) if the index changed under us
        struct bnx2_rx_bd *rxbd = &rxr->rx_desc_ring[BNX2_RX_RING(d)][BNX2_RX_IDX(d)];
        set_desc_addr(&rxbd->rx_bd_haddr_hi, &rxbd->rx_bd_haddr_lo, paddr);
        WRITE_ONCE(slot->flags, (u16)(flags & ~NS_BUF_CHANGED));
      }
      // A slot whose buffer is unchanged keeps its descriptor address but is still posted again,
      // at the full size set in rx_bd_len.
      rxr->rx_prod_bseq += (u32)netmap_buf_size;
      rxr->rx_prod = BNX2_NEXT_RX_BD(rxr->rx_prod);
    }
    kring->nr_hwcur = k;
  }
  wmb();
  db_write16(bp, rxr->rx_bidx_addr, rxr->rx_prod);
  db_write32(bp, rxr->rx_bseq_addr, rxr->rx_prod_bseq);
  // The user's view starts at cur, past the reserved slots: a count of 10 with 3 reserved gives 7.
  ring->avail = (u32)kring->nr_hwavail - resvd;
  if (kring->nr_hwavail < 0 || kring->nr_hwavail > bp->rx_ring_size + bp->rx_max_ring)
    pr_info("Bnx2 ouch, hwavail %d", kring->nr_hwavail);
  if (bnx2_verbose & 0x4)
    pr_info("bnx2: rxsync %s prod %d bseq %u hwcur %u\n", ifp->name, rxr->rx_prod, rxr->rx_prod_bseq, kring->nr_hwcur);
  if (do_lock) na->nm_lock(ifp, NETMAP_RX_UNLOCK, ring_nr);
  return 0;
}

}  // namespace

void bnx2_netmap_attach(struct bnx2 *bp, int num_queues) {
  struct netmap_adapter na = {};
  na.ifp = bp->dev;
  na.num_tx_desc = (u32)bp->tx_ring_size;
  // Chain entries count as slots here: two pages of 256 descriptors give 512.
  na.num_rx_desc = (u32)bp->rx_max_ring * BNX2_RX_DESC_CNT;
  na.nm_register = bnx2_netmap_reg;
  na.nm_txsync = bnx2_netmap_txsync;
  na.nm_rxsync = bnx2_netmap_rxsync;
  if (bnx2_verbose & 0x2) {
    pr_info("bnx2: bnx2 netmap attach%d queues, tx: %d rx %d slots", num_queues, na.num_tx_desc, na.num_rx_desc);
    pr_info("bnx2: num_tx_rings %d bnx2_rx_ringsize, num_rx_rings: %d rx %d slots", num_queues, num_queues,
            na.num_rx_desc);
  }
  netmap_attach(&na, (u32)num_queues);
}

// Points the descriptors at netmap's buffers and rings the receive doorbells. Returns 0 if the
// interface is not in netmap mode or a receive ring yields no slots; a transmit ring without slots
// is passed over and the result is still 1.
int bnx2_netmap_configure(struct bnx2 *bp) {
  struct net_device *ifp = bp->dev;
  struct netmap_adapter *na = NA(ifp);
  if (!na || !netmap_mode(ifp)) {
    if (bnx2_verbose & 0x8000) pr_info("bnx2: Entered bnx2_netmap_configure... %s:%d\n", __func__, __LINE__);
    return 0;
  }
  struct bnx2_napi *bnapi = &bp->bnx2_napi[0];
  for (u32 q = 0; q < na->num_rx_rings; q++) {
    struct netmap_slot *slot = netmap_reset(na, 0, (int)q, 0);
    if (!slot) {
      if (bnx2_verbose & 0x8000) pr_info("bnx2: Slot Value Has returned Zero\n");
      return 0;
    }
    struct netmap_kring *kring = &na->rx_rings[q];
    struct bnx2_rx_ring_info *rxr = &bnapi->rx_ring;
    u32 n = kring->nkr_num_slots;
    rxr->rx_prod_bseq = 0;
    // Steps from 0xFE to 0x100, so the chain descriptors that link the pages keep their contents.
    for (u32 i = 0; i < n; i = (i & 0xFF) == 0xFE ? i + 2 : i + 1) {
      struct bnx2_sw_bd *b = &rxr->rx_buf_ring[i];
      if (b->skb) {  // the driver's own buffer goes back before netmap's takes its place
        dma_unmap_single(&bp->pdev->dev, b->mapping, bp->rx_buf_use_size, DMA_FROM_DEVICE);
        dev_kfree_skb(b->skb);
      }
      b->skb = nullptr;
      u64 paddr;
      PNMB(slot + netmap_idx_n2k(kring, (int)i), &paddr);
      struct bnx2_rx_bd *rxbd = &rxr->rx_desc_ring[BNX2_RX_RING(i)][BNX2_RX_IDX(i)];
      rxbd->rx_bd_len = (u32)netmap_buf_size;
      rxbd->rx_bd_flags = RX_BD_FLAGS_START | RX_BD_FLAGS_END;
      set_desc_addr(&rxbd->rx_bd_haddr_hi, &rxbd->rx_bd_haddr_lo, paddr);
      rxr->rx_prod_bseq += (u32)netmap_buf_size;
    }
    for (u32 i = 0xFF; i < n; i += 0x100) slot[netmap_idx_n2k(kring, (int)i)].ext_flags = NS_EXT_SKIP;
    // The chip gets the descriptors of the slots the kernel holds, one short of the user's
    // first: a full ring stays distinct from an empty one.
    u32 posted = n - 1 - (u32)kring->nr_hwavail;
    // With 512 slots and nr_hwavail 0, posted is 511, a chain entry, so the producer index becomes
    // 510.
    if (chain_entry(posted)) posted--;
    rxr->rx_prod = (u16)posted;
    u32 cid = q == 0 ? 0 : q + 3;
    rxr->rx_bidx_addr = BNX2_MQ_BASE + GET_CID_ADDR(cid) + BNX2_L2CTX_HOST_BDIDX;
    rxr->rx_bseq_addr = BNX2_MQ_BASE + GET_CID_ADDR(cid) + BNX2_L2CTX_HOST_BSEQ;
    db_write16(bp, rxr->rx_bidx_addr, rxr->rx_prod);
    db_write32(bp, rxr->rx_bseq_addr, rxr->rx_prod_bseq);
    if (bnx2_verbose & 0x8000)
      pr_info("bnx2: rx ring %u: %u slots, prod %d bseq %u\n", q, n, rxr->rx_prod, rxr->rx_prod_bseq);
  }
  struct netmap_slot *slot = netmap_reset(na, 1, 0, 0);
  if (slot) {
    struct netmap_kring *kring = &na->tx_rings[0];
    struct bnx2_tx_ring_info *txr = &bnapi->tx_ring;
    // These are only starting addresses: txsync writes the address again for each frame it sends.
    for (u32 i = 0; i < kring->nkr_num_slots; i++) {
      u64 paddr;
      PNMB(slot + netmap_idx_n2k(kring, (int)i), &paddr);
      struct bnx2_tx_bd *txbd = &txr->tx_desc_ring[i];
      set_desc_addr(&txbd->tx_bd_haddr_hi, &txbd->tx_bd_haddr_lo, paddr);
    }
    // txsync rings its doorbells through these two offsets, so they must be set before the first
    // send.
    txr->tx_bidx_addr = BNX2_TX_DB_PROD;
    txr->tx_bseq_addr = BNX2_TX_DB_BSEQ;
    if (bnx2_verbose & 0x8000) pr_info("bnx2: tx ring 0: %u slots\n", kring->nkr_num_slots);
  }
  return 1;
}
