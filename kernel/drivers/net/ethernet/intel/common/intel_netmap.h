#pragma once
// The Intel adapters' register operation and sync routines, written once over a traits type
// that holds what differs per family:
//   adapter_t, adapter(ifp), tx_ring(a, r), rx_ring(a, r), down(a), up(a)
//   reset_word(a), kResetBit, kResetSleepMaxUs: the driver's resetting bit and the sleep between tries
//   kRegName, kTxName, kRxName: routine names in the diagnostic lines
//   kCarrierCheck: the syncs do nothing without carrier
//   tx_write(a, d, paddr, slot fields, j, n): one transmit descriptor; returns the slot flags to clear
//   kReclaim: when transmit reclaim runs; tx_head(a, ring): the head register (HEAD reclaims)
//   kHwavailRepair: an inconsistent nr_hwavail repairs the ring in place of the line
//   rx_done(d, &len, &eop), rx_len(a, len, eop), kHoldUnfinished, kStatsHeldBytes,
//   rx_stats(a, ring, bytes, packets, slots)
//   rx_give(d, paddr, write_addr), kRxAddrAlways
#include <cstring>

#include "drivers/net/netmap/netmap_kern.h"
#include "host/drivers/net/ethernet/intel/common/intel_skel.h"
#include "linux/bitops.h"
#include "linux/bug.h"
#include "linux/delay.h"
#include "linux/errno.h"
#include "linux/io.h"
#include "linux/sched.h"

namespace intel_netmap {

enum class Reclaim {
  DoneAtCleanAndLow,  // the descriptor at next-to-clean is done and nr_hwavail is below the watermark
  NoneSentOrLow,      // nothing was sent in this call, or below the watermark
  Low,                // below the watermark
};
enum class ReclaimBy { Head, BackWalk };

// What a sync reads of one slot, each field once.
struct slot_view {
  u32 buf_idx;
  u16 len, flags, offset, ext_flags, pkt_len;
};
inline slot_view read_slot(const struct netmap_slot *s) {
  return {READ_ONCE(s->buf_idx), READ_ONCE(s->len),       READ_ONCE(s->flags),
          READ_ONCE(s->offset),  READ_ONCE(s->ext_flags), READ_ONCE(s->pkt_len)};
}
// The buffer of a slot, or null for a bad one (buffer 0 is what PNMB gives for a bad index).
inline void *slot_buffer(const slot_view &v, u64 *paddr) {
  struct netmap_slot s = {};
  s.buf_idx = v.buf_idx;
  void *addr = PNMB(&s, paddr);
  return addr == netmap_buffer_base ? nullptr : addr;
}
inline u32 ring_dist(u32 from, u32 to, u32 n) { return to >= from ? to - from : to + n - from; }
// A receive descriptor given its packet address, the upper half cleared.
inline void rx_write_addr(u8 *d, u64 paddr) {
  memcpy(d, &paddr, 8);
  memset(d + 8, 0, 8);
}

// The legacy transmit descriptor of e1000 and e1000e: the address only when the buffer
// changed, the length with the driver's command and a status report, end of packet only for
// the slot that ends one; the upper word 0.
inline u16 legacy_tx_write(u8 *d, u64 paddr, const slot_view &v, u32 txd_cmd) {
  constexpr u32 EOP = 0x01000000, RS = 0x08000000;
  if (v.flags & NS_BUF_CHANGED) memcpy(d, &paddr, 8);
  u32 cmd = v.len | txd_cmd | RS;
  if (!(v.ext_flags & NS_EXT_TX_LAST)) cmd &= ~EOP;
  memcpy(d + 8, &cmd, 4);
  memset(d + 12, 0, 4);
  return NS_BUF_CHANGED;
}
inline bool legacy_tx_done(const u8 *d) { return READ_ONCE(d[12]) & 0x1; }
// The extended and advanced receive write-back: status word at 8 (done, end of packet), length
// at 12.
inline bool ext_rx_done(const u8 *d, u32 *len, bool *eop) {
  u32 status;
  memcpy(&status, d + 8, 4);
  if (!(status & 0x1)) return false;
  rmb();
  u16 l;
  memcpy(&l, d + 12, 2);
  *len = l;
  *eop = status & 0x2;
  return true;
}
// The length of the slot: the FCS (fcs bytes) comes off the descriptor that ends the packet; a
// last piece shorter than the FCS leaves 0.
inline u32 strip_fcs(u32 len, bool eop, u32 fcs) { return !eop ? len : len > fcs ? len - fcs : 0; }

// What the one-ring legacy-transmit families (e1000, e1000e) share: the driver's private data
// is the adapter A with tx_ring, rx_ring and txd_cmd; the head register reclaims; 1 ms sleeps.
template <class A>
struct legacy_traits {
  using adapter_t = A;
  static A *adapter(struct net_device *ifp) { return (A *)netdev_priv(ifp); }
  static struct intel_ring *tx_ring(A *a, u32 r) { return &a->tx_ring[r]; }
  static struct intel_ring *rx_ring(A *a, u32 r) { return &a->rx_ring[r]; }
  static constexpr unsigned long kResetSleepMaxUs = 1000;
  static constexpr const char *kRegName = "e1000_netmap_reg";
  static constexpr const char *kTxName = "e1000_netmap_txsync";
  static constexpr const char *kRxName = "e1000_netmap_rxsync";
  static constexpr bool kCarrierCheck = false;
  static constexpr auto kReclaim = Reclaim::DoneAtCleanAndLow;
  static constexpr auto kReclaimBy = ReclaimBy::Head;
  static u16 tx_write(A *a, u8 *d, u64 paddr, const slot_view &v, u32, u32) {
    return legacy_tx_write(d, paddr, v, a->txd_cmd);
  }
  static bool tx_done(const u8 *d) { return legacy_tx_done(d); }
  static u32 tx_head(A *, struct intel_ring *r) { return readl(r->head); }
};

// The advanced receive write-back of igb, ixgbe and ixgbevf: the length as written, the
// ring's and its vector's totals; a give-back writes the packet address and clears the upper
// half (the read format's header address, the write-back's status word).
template <class A>
struct adv_rx_traits {
  static bool rx_done(const u8 *d, u32 *len, bool *eop) { return ext_rx_done(d, len, eop); }
  static u32 rx_len(A *, u32 len, bool) { return len; }
  static void rx_stats(A *a, struct intel_ring *r, unsigned long bytes, unsigned long packets, u32) {
    r->bytes += bytes;
    r->packets += packets;
    a->vector_rx_bytes += bytes;
    a->vector_rx_packets += packets;
  }
  static void rx_give(u8 *d, u64 paddr, bool) { rx_write_addr(d, paddr); }
};

// What ixgbe and ixgbevf share (ixgbevf builds the ixgbe adapter against its own records A,
// which have the same fields): a ring per queue, bit 1 of the state word, no sync without
// carrier; transmit writes address, command and status word of every descriptor and reclaims
// by walking back to the newest done descriptor; receive holds back unfinished packets and
// counts their bytes.
template <class A>
struct ixgbe_traits : adv_rx_traits<A> {
  using adapter_t = A;
  static A *adapter(struct net_device *ifp) { return (A *)netdev_priv(ifp); }
  static struct intel_ring *tx_ring(A *a, u32 r) { return a->tx_ring[r]; }
  static struct intel_ring *rx_ring(A *a, u32 r) { return a->rx_ring[r]; }
  static unsigned long *reset_word(A *a) { return &a->state; }
  static constexpr int kResetBit = 1;
  static constexpr unsigned long kResetSleepMaxUs = 2000;
  static constexpr const char *kRegName = "ixgbe_netmap_reg";
  static constexpr const char *kTxName = "ixgbe_netmap_txsync";
  static constexpr const char *kRxName = "ixgbe_netmap_rxsync";
  static constexpr bool kCarrierCheck = true, kHwavailRepair = false;
  static constexpr auto kReclaim = Reclaim::Low;
  static constexpr auto kReclaimBy = ReclaimBy::BackWalk;
  static constexpr bool kHoldUnfinished = true, kStatsHeldBytes = true, kRxAddrAlways = true;

  // The address always; a status word of 0 unless the slot carries the packet length, so that
  // no done bit of an earlier lap remains for the back-walk to find.
  static u16 tx_write(A *, u8 *d, u64 paddr, const slot_view &v, u32, u32) {
    constexpr u32 IFCS = 0x02000000, RS = 0x08000000, EOP = 0x01000000;
    u32 cmd = v.len | IFCS | RS | ((v.ext_flags & NS_EXT_TX_LAST) ? EOP : 0);
    u32 status = (v.ext_flags & NS_EXT_PKT_LEN) ? (u32)v.pkt_len << 14 : 0;
    memcpy(d, &paddr, 8);
    memcpy(d + 8, &cmd, 4);
    memcpy(d + 12, &status, 4);
    return NS_BUF_CHANGED;
  }
  static bool tx_done(const u8 *d) { return READ_ONCE(d[12]) & 0x1; }
};

template <class T>
int reg(struct net_device *ifp, int onoff) {
  struct netmap_adapter *na = NA(ifp);
  if (!na) return -EINVAL;
  auto *a = T::adapter(ifp);
  if (!(ifp->flags & IFF_UP)) {
    DN(T::kRegName, "Interface is down!");
    return -EINVAL;
  }
  while (test_and_set_bit(T::kResetBit, T::reset_word(a))) usleep_range(1000, T::kResetSleepMaxUs);
  T::down(a);
  if (onoff) {
    na->saved_ops = ifp->netdev_ops;
    ifp->priv_flags |= IFF_NETMAP;
    ifp->netdev_ops = &na->nm_ndo;
  } else {
    ifp->priv_flags &= ~IFF_NETMAP;
    if (na->saved_ops) ifp->netdev_ops = na->saved_ops;
  }
  T::up(a);
  clear_bit(T::kResetBit, T::reset_word(a));
  return 0;
}

template <class T>
int txsync(struct net_device *ifp, u32 ring_nr, int do_lock) {
  auto *a = T::adapter(ifp);
  struct netmap_adapter *na = NA(ifp);
  struct netmap_kring *kring = &na->tx_rings[ring_nr];
  struct netmap_ring *ring = kring->ring;
  struct intel_ring *txr = T::tx_ring(a, ring_nr);
  u32 n = kring->nkr_num_slots, lim = n - 1;
  if constexpr (T::kCarrierCheck) {
    if (!netif_carrier_ok(ifp)) return 0;
  }
  u32 cur = READ_ONCE(ring->cur);
  if (cur > lim) return netmap_ring_reinit(kring);
  if (do_lock) na->nm_lock(ifp, NETMAP_TX_LOCK, ring_nr);
  auto unlock = [&] {
    if (do_lock) na->nm_lock(ifp, NETMAP_TX_UNLOCK, ring_nr);
  };
  u32 j = kring->nr_hwcur, before = j;
  u32 sent = 0;
  if (j != cur) {
    u32 l = (u32)netmap_idx_k2n(kring, (int)j);
    for (; j != cur; sent++) {
      struct netmap_slot *slot = &ring->slot[j];
      slot_view v = read_slot(slot);
      u64 paddr;
      if (!slot_buffer(v, &paddr) || (u32)v.offset + v.len > (u32)netmap_buf_size) {
        unlock();
        return netmap_ring_reinit(kring);
      }
      u16 clear = T::tx_write(a, intel_desc(txr, l), paddr + v.offset, v, j, n);
      if (clear) WRITE_ONCE(slot->flags, (u16)(v.flags & ~clear));
      j = j == lim ? 0 : j + 1;
      l = l == lim ? 0 : l + 1;
    }
    kring->nr_hwavail -= (int)sent;
    kring->nr_hwcur = cur;
    wmb();
    txr->next_to_use = l;
    writel(l, txr->tail);
  }
  if (kring->nr_hwavail < 0 || kring->nr_hwavail > (int)lim) {
    if constexpr (T::kHwavailRepair) {
      DN(T::kTxName, "%s netmap TX hwavail error %d. l %d, txr->next_to_clean %u", ifp->name, kring->nr_hwavail,
         (int)txr->next_to_use, txr->next_to_clean);
      unlock();
      return netmap_ring_reinit(kring);
    } else {
      DN(T::kTxName, "ouch, hwavail %d", kring->nr_hwavail);
    }
  }
  bool low = kring->nr_hwavail < netmap_low_watermark;
  bool due = false;
  if constexpr (T::kReclaim == Reclaim::DoneAtCleanAndLow)
    due = low && T::tx_done(intel_desc(txr, txr->next_to_clean));
  else if constexpr (T::kReclaim == Reclaim::NoneSentOrLow)
    due = sent == 0 || low;
  else
    due = low;
  if (due) {
    if constexpr (T::kReclaimBy == ReclaimBy::Head) {
      u32 h = T::tx_head(a, txr);
      if (h >= n) {
        DN(T::kTxName, "TDH wrap %d", (int)h);
        h -= n;
      }
      kring->nr_hwavail += (int)ring_dist(txr->next_to_clean, h, n);
      txr->next_to_clean = txr->next_to_use = h;
    } else {
      // Back from the descriptor before the kernel's position at entry to the newest done one.
      u32 k = (u32)netmap_idx_k2n(kring, (int)before);
      k = k == 0 ? lim : k - 1;
      for (u32 steps = 0; steps < n && k != txr->next_to_clean; steps++) {
        if (T::tx_done(intel_desc(txr, k))) break;
        k = k == 0 ? lim : k - 1;
      }
      if (k != txr->next_to_clean && T::tx_done(intel_desc(txr, k))) {
        kring->nr_hwavail += (int)ring_dist(txr->next_to_clean, k, n);
        txr->next_to_clean = k;
      }
      if (kring->nr_hwavail > (int)lim) {
        unlock();
        return netmap_ring_reinit(kring);
      }
    }
  }
  ring->avail = (u32)kring->nr_hwavail;
  unlock();
  return 0;
}

template <class T>
int rxsync(struct net_device *ifp, u32 ring_nr, int do_lock) {
  auto *a = T::adapter(ifp);
  struct netmap_adapter *na = NA(ifp);
  struct netmap_kring *kring = &na->rx_rings[ring_nr];
  struct netmap_ring *ring = kring->ring;
  struct intel_ring *rxr = T::rx_ring(a, ring_nr);
  u32 n = kring->nkr_num_slots, lim = n - 1;
  int force = do_lock || (kring->nr_kflags & NKR_PENDINTR);
  if constexpr (T::kCarrierCheck) {
    if (!netif_carrier_ok(ifp)) return 0;
  }
  u32 cur = READ_ONCE(ring->cur);
  if (cur > lim) return netmap_ring_reinit(kring);
  if (do_lock) na->nm_lock(ifp, NETMAP_RX_LOCK, ring_nr);
  auto unlock = [&] {
    if (do_lock) na->nm_lock(ifp, NETMAP_RX_UNLOCK, ring_nr);
  };
  if (netmap_no_pendintr || force) {
    u32 l = rxr->next_to_clean, j = (u32)netmap_idx_n2k(kring, (int)l);
    u32 count = 0, since_eop = 0;
    unsigned long bytes = 0, held_bytes = 0, packets = 0;
    u32 len;
    bool eop;
    // At most the slots the kernel holds: user space keeps the others.
    while (count < lim - (u32)kring->nr_hwavail && T::rx_done(intel_desc(rxr, l), &len, &eop)) {
      struct netmap_slot *slot = &ring->slot[j];
      u16 slot_len = (u16)T::rx_len(a, len, eop);
      WRITE_ONCE(slot->len, slot_len);
      WRITE_ONCE(slot->ext_flags, (u16)(eop ? NS_EXT_RX_LAST : 0));
      held_bytes += slot_len;
      since_eop++;
      if (eop) {
        bytes += held_bytes;
        held_bytes = 0;
        since_eop = 0;
        packets++;
      }
      j = j == lim ? 0 : j + 1;
      l = l == lim ? 0 : l + 1;
      count++;
    }
    if constexpr (T::kHoldUnfinished) {
      // The descriptors of a packet whose end has not arrived wait for the next call.
      count -= since_eop;
      l = (l + n - since_eop) % n;
      if (T::kStatsHeldBytes) bytes += held_bytes;
    } else {
      packets += since_eop;
      bytes += held_bytes;
    }
    if (count) {
      rxr->next_to_clean = l;
      kring->nr_hwavail += (int)count;
      T::rx_stats(a, rxr, bytes, packets, count);
    }
    kring->nr_kflags &= ~NKR_PENDINTR;
  }
  u32 resvd = READ_ONCE(ring->reserved), k = cur;
  if (resvd > 0) {
    u32 avail = READ_ONCE(ring->avail);
    if ((u64)resvd + avail >= n) {
      DN(T::kRxName, "XXX invalid reserve/avail %d %d", (int)resvd, (int)avail);
      WRITE_ONCE(ring->reserved, 0u);
      resvd = 0;
    } else {
      k = k >= resvd ? k - resvd : k + n - resvd;
    }
  }
  u32 j = kring->nr_hwcur;
  if (j != k) {
    // Only slots the kernel gave out come back: more would let the NIC fill slots user space
    // still reads.
    u32 given = ring_dist(j, k, n);
    if ((int)given > kring->nr_hwavail) {
      unlock();
      return netmap_ring_reinit(kring);
    }
    u32 l = (u32)netmap_idx_k2n(kring, (int)j);
    for (u32 i = 0; i < given; i++) {
      struct netmap_slot *slot = &ring->slot[j];
      slot_view v = read_slot(slot);
      u64 paddr;
      if (!slot_buffer(v, &paddr)) {
        unlock();
        return netmap_ring_reinit(kring);
      }
      bool changed = v.flags & NS_BUF_CHANGED;
      T::rx_give(intel_desc(rxr, l), paddr, T::kRxAddrAlways || changed);
      if (changed) WRITE_ONCE(slot->flags, (u16)(v.flags & ~NS_BUF_CHANGED));
      j = j == lim ? 0 : j + 1;
      l = l == lim ? 0 : l + 1;
    }
    kring->nr_hwavail -= (int)given;
    kring->nr_hwcur = k;
    rxr->next_to_use = l;
    wmb();
    writel(l == 0 ? lim : l - 1, rxr->tail);
  }
  int avail = kring->nr_hwavail - (int)resvd;
  ring->avail = avail > 0 ? (u32)avail : 0;
  unlock();
  return 0;
}

// Receive ring set-up: descriptor i gets the buffer of slot netmap_idx_n2k(i); the driver's
// next-to-use is 0 (the caller writes the tail, leaving the slots user space holds).
template <class WriteDesc>
void load_rx_ring(struct netmap_adapter *na, int ring_nr, struct netmap_slot *slot, struct intel_ring *r, u32 count,
                  const char *name, WriteDesc write_desc) {
  struct netmap_kring *kring = &na->rx_rings[ring_nr];
  for (u32 i = 0; i < count; i++) {
    if (r->buffer_info && r->buffer_info[i].skb) {
      DN(name, "rx buf %d was set", (int)i);
    }
    if (r->buffer_info) r->buffer_info[i].skb = nullptr;
    u64 paddr;
    PNMB(slot + netmap_idx_n2k(kring, (int)i), &paddr);
    write_desc(intel_desc(r, i), paddr);
  }
  r->next_to_use = 0;
}

// ixgbe's receive ring set-up for ring ring_nr (its register index), rxr: the packet address
// of every one of the adapter's num_rx_desc descriptors, the tail below the slots user space
// holds. 0 when the ring is not netmap's.
inline int ixgbe_rx_ring_setup(struct net_device *ifp, struct intel_ring *rxr, int ring_nr, const char *name) {
  struct netmap_adapter *na = NA(ifp);
  struct netmap_slot *slot = netmap_reset(na, 0, ring_nr, 0);
  if (!slot) return 0;
  BUG_ON(rxr->reg_idx != rxr->queue_index);  // queue i on register i
  BUG_ON(na->num_rx_desc > rxr->count);
  load_rx_ring(na, ring_nr, slot, rxr, na->num_rx_desc, name, [](u8 *d, u64 paddr) { memcpy(d, &paddr, 8); });
  writel(na->num_rx_desc - 1 - (u32)na->rx_rings[ring_nr].nr_hwavail, rxr->tail);
  return 1;
}

// Transmit ring set-up: descriptor i gets the buffer address of slot netmap_idx_n2k(i).
inline void load_tx_ring(struct netmap_adapter *na, int ring_nr, struct netmap_slot *slot, struct intel_ring *r,
                         u32 count) {
  struct netmap_kring *kring = &na->tx_rings[ring_nr];
  for (u32 i = 0; i < count; i++) {
    u64 paddr;
    PNMB(slot + netmap_idx_n2k(kring, (int)i), &paddr);
    memcpy(intel_desc(r, i), &paddr, 8);
  }
}

// Registers the adapter of T for ifp (the result is not used by the drivers).
template <class T>
void attach(struct net_device *ifp, u32 tx_desc, u32 rx_desc, u32 queues, u32 tx_rings = 0) {
  struct netmap_adapter na;
  memset(static_cast<void *>(&na), 0, sizeof(na));
  na.ifp = ifp;
  na.num_tx_desc = tx_desc;
  na.num_rx_desc = rx_desc;
  na.num_tx_rings = tx_rings;
  na.nm_register = reg<T>;
  na.nm_txsync = txsync<T>;
  na.nm_rxsync = rxsync<T>;
  netmap_attach(&na, queues);
}

}  // namespace intel_netmap
