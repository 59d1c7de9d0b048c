// The netmap core: adapters hung on network devices, ring stop and start, ring repair, the
// interrupt hand-off and the parameters.
#define KBUILD_MODNAME "netmap"
#include "netmap_kern.h"

#include "linux/bitops.h"
#include "linux/delay.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/moduleparam.h"
#include "linux/printk.h"
#include "linux/skbuff.h"
#include "linux/slab.h"
#include "linux/string.h"

// Keeps the per-device state that lets a network card's rings be driven from user space.
// netmap_attach copies a driver's template into one block holding the adapter and its krings and
// hangs it on the device until netmap_detach frees it. In netmap mode, netmap_rx_irq turns
// interrupts into wake-ups, netmap_reset realigns a ring with the hardware, and netmap_ring_reinit
// repairs one that user space has spoilt. nm_kr_tryget and nm_kr_put mark a kring busy around a
// sync, which lets the disable calls wait for users to leave before a ring counts as stopped.
int netmap_verbose;
int netmap_no_timestamp;
int netmap_mitigate = 1;
int netmap_no_pendintr = 1;
int netmap_intr_count;
int netmap_low_watermark = 64;
int netmap_max_pkt_size = 9216;
module_param_named(verbose, netmap_verbose, int, 0644);
module_param_named(no_timestamp, netmap_no_timestamp, int, 0644);
// Read-only at run time, unlike the other parameters: adapters and rings take copies of this size
// when they are set up, and a later change would leave those behind.
module_param_named(buf_size, netmap_buf_size, int, 0444);
module_param_named(mitigate, netmap_mitigate, int, 0644);
module_param_named(no_pendintr, netmap_no_pendintr, int, 0644);
module_param_named(intr_count, netmap_intr_count, int, 0644);
module_param_named(low_watermark, netmap_low_watermark, int, 0644);
module_param_named(max_pkt_size, netmap_max_pkt_size, int, 0644);

// The nm_lock that netmap_attach installs when the driver brings none. Lock and unlock are
// separate calls, so the saved interrupt flags live beside each lock instead of on the caller's
// stack. queueid matters only to the ring locks.
void netmap_lock_wrapper(struct net_device *ifp, int what, u32 queueid) {
  struct netmap_adapter *na = NA(ifp);
  switch (what) {
    case NETMAP_CORE_LOCK:
      spin_lock_irqsave(&na->core_lock, na->core_flags);
      break;
    case NETMAP_CORE_UNLOCK:
      spin_unlock_irqrestore(&na->core_lock, na->core_flags);
      break;
    case NETMAP_TX_LOCK:
    case NETMAP_RX_LOCK: {
      struct netmap_kring *kr = (what == NETMAP_TX_LOCK ? na->tx_rings : na->rx_rings) + queueid;
      spin_lock_irqsave(&kr->q_lock, kr->q_flags);
      break;
    }
    case NETMAP_TX_UNLOCK:
    case NETMAP_RX_UNLOCK: {
      struct netmap_kring *kr = (what == NETMAP_TX_UNLOCK ? na->tx_rings : na->rx_rings) + queueid;
      spin_unlock_irqrestore(&kr->q_lock, kr->q_flags);
      break;
    }
    case NETMAP_REG_LOCK:
      mutex_lock(&na->reg_lock);
      break;
    case NETMAP_REG_UNLOCK:
      mutex_unlock(&na->reg_lock);
      break;
    default:
      break;
  }
}

// num_queues sets the receive ring count, and the transmit count too unless the driver has already
// filled that in.
int netmap_attach(struct netmap_adapter *arg, u32 num_queues) {
  struct net_device *ifp = arg->ifp;
  if (!ifp) {
    D("ifp not set, giving up");
    return -EINVAL;
  }
  arg->refcount = 0;
  if (arg->num_tx_rings == 0) arg->num_tx_rings = num_queues;
  arg->num_rx_rings = num_queues;
  // Each direction gets one extra kring for the host stack. With 4 transmit and 2 receive rings n
  // is 8: tx_rings[0..4], then rx_rings starting at entry 5.
  size_t n = (size_t)arg->num_tx_rings + 1 + arg->num_rx_rings + 1;
  struct netmap_adapter *na =
      (struct netmap_adapter *)kzalloc(sizeof(*na) + n * sizeof(struct netmap_kring), GFP_ATOMIC);
  if (na) {
    ifp->ax25_ptr = na;
    *na = *arg;
    // The krings follow the adapter in the same allocation, so the single kfree in netmap_detach
    // releases everything.
    na->tx_rings = (struct netmap_kring *)(na + 1);
    na->rx_rings = na->tx_rings + na->num_tx_rings + 1;
    na->buff_size = (u32)netmap_buf_size;
    ifp->flags |= IFCAP_NETMAP;
    if (!na->nm_lock) na->nm_lock = netmap_lock_wrapper;
    spin_lock_init(&na->core_lock);
    mutex_init(&na->reg_lock);
    init_waitqueue_head(&na->tx_si);
    init_waitqueue_head(&na->rx_si);
    // Indexing past tx_rings is intended: the two arrays are adjacent, so this walk reaches the
    // receive krings as well.
    for (size_t i = 0; i < n; i++) {
      na->tx_rings[i].na = na;
      spin_lock_init(&na->tx_rings[i].q_lock);
      init_waitqueue_head(&na->tx_rings[i].si);
    }
    D("netdev_ops %p", (const void *)ifp->netdev_ops);
    // A copy of the driver's operations with only the transmit entry replaced. The driver must
    // have set netdev_ops before attaching for its other entries to be carried over.
    if (ifp->netdev_ops) na->nm_ndo = *ifp->netdev_ops;
    na->nm_ndo.ndo_start_xmit = netmap_start_linux;
  }
  D("%s for %s", na ? "ok" : "failed", ifp->name);
  return na ? 0 : -ENOMEM;
}

void netmap_detach(struct net_device *ifp) {
  struct netmap_adapter *na = NA(ifp);
  if (!na) return;
  memset(static_cast<void *>(na), 0, sizeof(*na));  // plain bytes: the adapter is a C record
  ifp->ax25_ptr = nullptr;
  kfree(na);
}

// Returns the ring's slots, or null without netmap mode or when n is not a hardware ring. The host
// ring's index is refused, and so is a negative n, which turns into a huge unsigned value.
struct netmap_slot *netmap_reset(struct netmap_adapter *na, int tx, int n, u32 new_cur) {
  if (!na || !netmap_mode(na->ifp)) return nullptr;
  struct netmap_kring *kring;
  int new_hwofs;
  if (tx) {
    if ((u32)n >= na->num_tx_rings) return nullptr;
    kring = na->tx_rings + n;
    new_hwofs = (int)kring->nr_hwcur - (int)new_cur;
  } else {
    if ((u32)n >= na->num_rx_rings) return nullptr;
    kring = na->rx_rings + n;
    new_hwofs = (int)kring->nr_hwcur + kring->nr_hwavail - (int)new_cur;
  }
  int lim = (int)kring->nkr_num_slots - 1;
  // Wraps the offset once. A receive ring of 256 slots with nr_hwcur 200, nr_hwavail 100 and
  // new_cur 0 gives 300, which becomes 44.
  if (new_hwofs > lim) new_hwofs -= lim + 1;
  kring->nkr_hwofs = new_hwofs;
  if (tx) kring->nr_hwavail = lim;
  D("new hwofs %d on %s %s[%d]", kring->nkr_hwofs, na->ifp->name, tx ? "TX" : "RX", n);
  wake_up(&kring->si);
  wake_up(tx ? &na->tx_si : &na->rx_si);
  return kring->ring ? kring->ring->slot : nullptr;
}

// A non-null work_done means a receive interrupt, null a transmit one. Returns 1 when netmap has
// taken the interrupt and 0 when it has not.
int netmap_rx_irq(struct net_device *ifp, int q, int *work_done) {
  if (!netmap_mode(ifp)) return 0;
  struct netmap_adapter *na = NA(ifp);
  struct netmap_kring *r;
  wait_queue_head_t *main_wq;
  if (work_done) {
    if ((u32)q >= na->num_rx_rings) return 0;
    r = na->rx_rings + q;
    r->nr_kflags |= NKR_PENDINTR;
    main_wq = na->num_rx_rings > 1 ? &na->rx_si : nullptr;
  } else {
    if ((u32)q >= na->num_tx_rings) return 0;
    r = na->tx_rings + q;
    main_wq = na->num_tx_rings > 1 ? &na->tx_si : nullptr;
  }
  netmap_intr_count++;
  // With separate locks the ring lock is released before the core lock is taken, so the two are
  // not nested here.
  if (na->separate_locks) {
    unsigned long flags;
    spin_lock_irqsave(&r->q_lock, flags);
    wake_up(&r->si);
    spin_unlock_irqrestore(&r->q_lock, flags);
    if (main_wq) {
      spin_lock_irqsave(&na->core_lock, flags);
      wake_up(main_wq);
      spin_unlock_irqrestore(&na->core_lock, flags);
    }
  } else {
    unsigned long flags;
    spin_lock_irqsave(&na->core_lock, flags);
    wake_up(&r->si);
    if (main_wq) wake_up(main_wq);
    spin_unlock_irqrestore(&na->core_lock, flags);
  }
  if (work_done) *work_done = 1;
  return 1;
}

// Checks every slot, repairs the bad ones and returns 1 if anything was wrong, else 0.
int netmap_ring_reinit(struct netmap_kring *kring) {
  struct netmap_ring *ring = kring->ring;
  struct netmap_adapter *na = kring->na;
  u32 lim = kring->nkr_num_slots - 1;
  int errors = 0;
  D("called for %s", na->ifp->name);
  // The ring is user-writable: each field is read once.
  u32 cur = READ_ONCE(ring->cur);
  u32 avail = READ_ONCE(ring->avail);
  if (cur > lim) errors++;
  for (u32 i = 0; i <= lim; i++) {
    struct netmap_slot *s = &ring->slot[i];
    u32 idx = READ_ONCE(s->buf_idx);
    u32 len = READ_ONCE(s->len);
    u32 off = READ_ONCE(s->offset);
    if (idx < 2 || idx >= netmap_total_buffers) {
      // The increment inside the test means only the first error is logged in detail; later ones
      // just add to the total.
      if (!errors++) D("bad buffer at slot %d idx %d len %d ", i, idx, len);
      s->buf_idx = 0;
      s->len = 0;
    } else if (off + len > (u32)netmap_buf_size) {
      s->len = 0;
      s->offset = 0;
      if (!errors++) D("bad len %d at slot %d idx %d", len, i, idx);
    }
  }
  if (!errors) return 0;
  bool tx = kring >= na->tx_rings && kring < na->tx_rings + na->num_tx_rings + 1;
  int pos = (int)(tx ? kring - na->tx_rings : kring - na->rx_rings);
  D("total %d errors", errors);
  D("%s %s[%d] reinit, cur %d -> %d avail %d -> %d", na->ifp->name, tx ? "TX" : "RX", pos, cur, kring->nr_hwcur, avail,
    kring->nr_hwavail);
  // After any error the user's position is discarded and the kernel's own is put back.
  ring->cur = kring->nr_hwcur;
  ring->avail = (u32)kring->nr_hwavail;
  return 1;
}

// Returns 0 when the caller now owns the ring and must call nm_kr_put, 1 when it is in use, 2 when
// it is stopped.
int nm_kr_tryget(struct netmap_kring *kr) {
  if (READ_ONCE(kr->nr_stopped)) return 2;
  if (test_and_set_bit(0, &kr->nr_busy)) return 1;
  // The second look is needed because nm_disable_ring may have set the flag between the first test
  // and the taking of the busy bit.
  if (READ_ONCE(kr->nr_stopped)) {
    nm_kr_put(kr);
    return 2;
  }
  return 0;
}

void nm_kr_put(struct netmap_kring *kr) { clear_bit(0, &kr->nr_busy); }

void nm_disable_ring(struct netmap_kring *kr) {
  WRITE_ONCE(kr->nr_stopped, 1);
  while (test_and_set_bit(0, &kr->nr_busy)) usleep_range(1000, 5000);
  // Taking and dropping the lock waits out any current holder of q_lock, such as netmap_rx_irq
  // waking a sleeper.
  unsigned long flags;
  spin_lock_irqsave(&kr->q_lock, flags);
  spin_unlock_irqrestore(&kr->q_lock, flags);
  // The busy bit can go back now, since nr_stopped stays set and keeps nm_kr_tryget refusing.
  nm_kr_put(kr);
}

// May sleep while it waits for busy rings. Each ring's sleepers are woken once it has stopped,
// host rings included.
void netmap_disable_all_rings(struct net_device *ifp) {
  if (!netmap_mode(ifp)) return;
  struct netmap_adapter *na = NA(ifp);
  for (u32 i = 0; i < na->num_tx_rings + 1; i++) {
    nm_disable_ring(na->tx_rings + i);
    wake_up(&na->tx_rings[i].si);
  }
  for (u32 i = 0; i < na->num_rx_rings + 1; i++) {
    nm_disable_ring(na->rx_rings + i);
    wake_up(&na->rx_rings[i].si);
  }
  wake_up(&na->tx_si);
  wake_up(&na->rx_si);
}

void netmap_enable_all_rings(struct net_device *ifp) {
  if (!netmap_mode(ifp)) return;
  struct netmap_adapter *na = NA(ifp);
  for (u32 i = 0; i < na->num_tx_rings + 1; i++) {
    D("enabling %p", (void *)(na->tx_rings + i));
    WRITE_ONCE(na->tx_rings[i].nr_stopped, 0);
  }
  for (u32 i = 0; i < na->num_rx_rings + 1; i++) {
    D("enabling %p", (void *)(na->rx_rings + i));
    WRITE_ONCE(na->rx_rings[i].nr_stopped, 0);
  }
}
