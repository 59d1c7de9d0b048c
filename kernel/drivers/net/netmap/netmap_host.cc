// The host rings: packets the stack sends on an interface in netmap mode go to the host
// receive ring; packets user space writes into the host transmit ring go up the stack as
// received on the interface. Every packet is copied.
#define KBUILD_MODNAME "netmap"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/poll.h"
#include "linux/printk.h"
#include "linux/skbuff.h"
#include "linux/string.h"
#include "netmap_kern.h"

static u32 nm_next(u32 i, u32 lim) { return i == lim ? 0 : i + 1; }

// The stack's transmit operation in netmap mode: the packet goes to the host receive ring and
// the stack is told it was sent, dropped or not.
netdev_tx_t netmap_start_linux(struct sk_buff *skb, struct net_device *ifp) {
  netmap_start(ifp, skb);
  return NETDEV_TX_OK;
}

int netmap_start(struct net_device *ifp, struct sk_buff *skb) {
  struct netmap_adapter *na = NA(ifp);
  struct netmap_kring *kring = na->rx_rings + na->num_rx_rings;
  struct netmap_ring *ring = kring->ring;
  u32 lim = kring->nkr_num_slots - 1;
  u32 len = skb->len;
  u32 bsize = (u32)netmap_buf_size;
  int error = EBUSY;
  if (netmap_verbose & 0x2)
    D("%s packet %d len %d from the stack", ifp->name, kring->nr_hwcur + kring->nr_hwavail, len);
  na->nm_lock(ifp, NETMAP_CORE_LOCK, 0);
  if (!ring) goto done;  // the rings went with the last binding
  if (kring->nr_hwavail + 1 + netmap_max_pkt_size / netmap_buf_size >= (int)lim) {
    printk_ratelimited(KERN_ERR "stack ring %s full\n", ifp->name);
    goto done;
  }
  if (len > (u32)netmap_max_pkt_size) {
    D("Invalid mbuf len %d", len);
    goto done;
  }
  {
    u32 j = kring->nr_hwcur + (u32)kring->nr_hwavail;
    if (j > lim) j -= lim + 1;
    u32 copied = 0;
    int used = 0;
    struct netmap_slot *slot;
    do {
      u32 chunk = min(len - copied, bsize);
      slot = ring->slot + j;
      skb_copy_bits(skb, (int)copied, NMB(slot), (int)chunk);
      slot->len = (u16)chunk;
      slot->offset = 0;
      slot->ext_flags = 0;
      copied += chunk;
      used++;
      j = nm_next(j, lim);
    } while (copied < len);
    slot->ext_flags = NS_EXT_RX_LAST;
    kring->nr_hwavail += used;
  }
  if (netmap_verbose & 0x2) D("wake up host ring %s %d", ifp->name, na->num_rx_rings);
  wake_up(&kring->si);
  error = 0;
done:
  na->nm_lock(ifp, NETMAP_CORE_UNLOCK, 0);
  dev_kfree_skb_any(skb);
  return error;
}

void netmap_sync_from_host(struct netmap_adapter *na, struct file *wait_file, struct poll_table_struct *pwait) {
  struct net_device *ifp = na->ifp;
  struct netmap_kring *kring = na->rx_rings + na->num_rx_rings;
  struct netmap_ring *ring = kring->ring;
  u32 n = kring->nkr_num_slots;
  u32 k = READ_ONCE(ring->cur);
  u32 resvd = READ_ONCE(ring->reserved);
  if (READ_ONCE(kring->nr_stopped)) {
    printk_ratelimited(KERN_ERR "ring %p stopped for %s\n", (void *)kring, ifp->name);
    return;
  }
  // Hooked before the look, so a packet from the stack in between wakes the caller.
  if (wait_file) poll_wait(wait_file, &kring->si, pwait);
  na->nm_lock(ifp, NETMAP_CORE_LOCK, 0);
  if (READ_ONCE(kring->nr_stopped)) {
    na->nm_lock(ifp, NETMAP_CORE_UNLOCK, 0);
    return;
  }
  if (k >= n) {
    netmap_ring_reinit(kring);
    na->nm_lock(ifp, NETMAP_CORE_UNLOCK, 0);
    return;
  }
  if (resvd > 0) {
    u32 avail = READ_ONCE(ring->avail);
    if ((u64)resvd + avail >= (u64)n + 1) {
      D("XXX invalid reserve/avail %d %d", resvd, avail);
      ring->reserved = resvd = 0;
    } else {
      k = k >= resvd ? k - resvd : k + n - resvd;
    }
  }
  if (k != kring->nr_hwcur) {
    u32 given = k >= kring->nr_hwcur ? k - kring->nr_hwcur : k + n - kring->nr_hwcur;
    if ((int)given > kring->nr_hwavail) {
      // More than user space was given: nothing is taken back and cur is put back.
      ring->cur = kring->nr_hwcur;
    } else {
      kring->nr_hwavail -= (int)given;
      kring->nr_hwcur = k;
    }
  }
  int avail = kring->nr_hwavail - (int)resvd;
  ring->avail = avail > 0 ? (u32)avail : 0;
  na->nm_lock(ifp, NETMAP_CORE_UNLOCK, 0);
  if (avail > 0 && (netmap_verbose & 0x2)) D("%d pkts from stack", avail);
}

// Appends the slots that continue a packet of `total` bytes, from k on; false drops it.
static bool nm_host_gather(struct netmap_ring *ring, struct sk_buff *skb, u32 total, u32 *k, u32 cur, u32 lim) {
  u32 bsize = (u32)netmap_buf_size;
  while (skb->len < total && *k != cur) {
    struct netmap_slot *slot = ring->slot + *k;
    u32 len = READ_ONCE(slot->len), off = READ_ONCE(slot->offset);
    void *buf = NMB(slot);
    *k = nm_next(*k, lim);
    if (off + len > bsize || len > total - skb->len) return false;
    memcpy(skb_put(skb, len), (char *)buf + off, len);
  }
  return skb->len == total;
}

int netmap_sync_to_host(struct netmap_adapter *na) {
  struct net_device *ifp = na->ifp;
  struct netmap_kring *kring = na->tx_rings + na->num_tx_rings;
  struct netmap_ring *ring = kring->ring;
  u32 lim = kring->nkr_num_slots - 1;
  u32 bsize = (u32)netmap_buf_size;
  int busy = nm_kr_tryget(kring);
  if (busy) {
    printk_ratelimited(KERN_ERR "ring %p busy (user error %d) for %s\n", (void *)kring, busy, ifp->name);
    return busy == 1 ? EBUSY : ENETDOWN;
  }
  u32 cur = READ_ONCE(ring->cur);
  if (cur > lim) {
    netmap_ring_reinit(kring);
    nm_kr_put(kring);
    return 0;
  }
  struct sk_buff_head q;
  __skb_queue_head_init(&q);
  for (u32 k = kring->nr_hwcur; k != cur;) {
    struct netmap_slot *slot = ring->slot + k;
    u32 len = READ_ONCE(slot->len), off = READ_ONCE(slot->offset), pkt_len = READ_ONCE(slot->pkt_len);
    void *buf = NMB(slot);
    k = nm_next(k, lim);
    u32 total = pkt_len > bsize ? pkt_len : len;
    if (len <= 13 || off + len > bsize) {
      D("bad pkt at %d len %d", k, len);
      continue;
    }
    if (total > (u32)netmap_max_pkt_size) {
      D("bad pkt len at %d len %d", k, pkt_len);
      continue;
    }
    struct sk_buff *skb = __netdev_alloc_skb(ifp, total, GFP_ATOMIC);
    if (!skb) {
      D("no mbuf for slot %d pkt_len %d len %d", k, total, pkt_len);
      break;
    }
    memcpy(skb_put(skb, len), (char *)buf + off, len);
    if (total > bsize) {
      if (k == cur) {
        D("more slots expected but none available");
        kfree_skb(skb);
        break;
      }
      if (!nm_host_gather(ring, skb, total, &k, cur, lim)) {
        kfree_skb(skb);
        continue;
      }
    }
    skb->protocol = eth_type_trans(skb, ifp);
    __skb_queue_tail(&q, skb);
  }
  kring->nr_hwcur = cur;
  kring->nr_hwavail = (int)lim;
  ring->avail = lim;
  nm_kr_put(kring);
  while (struct sk_buff *skb = __skb_dequeue(&q)) {
    if (netmap_verbose & 0x2) D("sending up pkt %p size %d", (void *)skb, skb->len);
    netif_rx_ni(skb);
  }
  return 0;
}
