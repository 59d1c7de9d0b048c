// The loopback test adapter (see netmap_loop.h).
#include "drivers/net/netmap/tests/netmap/netmap_loop.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "drivers/net/netmap/netmap_kern.h"
#include "linux/errno.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/wait.h"

namespace {

// Stands in for a network card: it gives netmap a register, a transmit sync and a receive sync
// that work on memory alone. Each attached device has one state record in a small table, and
// callbacks and test helpers find it by device pointer. Injected frames wait in a queue per ring
// until a receive sync copies them into slots; a transmit sync copies slots into the capture,
// which a helper hands out. One spinlock guards both. A device must be attached before the other
// helpers are used, since they dereference its record directly.
struct LoopState {
  struct net_device *dev = nullptr;
  spinlock_t lock;  // the queues and the capture
  std::vector<std::deque<std::vector<uint8_t>>> inject;
  std::vector<std::vector<uint8_t>> capture;
  bool counting = false;
  uint16_t rx_len = 64;
  uint64_t sent = 0;
  bool hold = false;
  int inside = 0;
  wait_queue_head_t latch;
  int reg_calls = 0;
  bool reg_fail = false;
  int syncs = 0;
};

// Upper limit on devices attached at the same time; a null entry in the table is free.
constexpr int kMaxLoops = 8;
LoopState *loops[kMaxLoops];

LoopState *state(struct net_device *dev) {
  for (LoopState *s : loops)
    if (s && s->dev == dev) return s;
  return nullptr;
}

// The counter goes up before the wait, so a test that sees nm_loop_inside return true knows that a
// sync has got this far. With hold unset it costs one read.
void latch(LoopState *s) {
  if (!READ_ONCE(s->hold)) return;
  __atomic_add_fetch(&s->inside, 1, __ATOMIC_SEQ_CST);
  wait_event(s->latch, !READ_ONCE(s->hold));
  __atomic_sub_fetch(&s->inside, 1, __ATOMIC_SEQ_CST);
}

// Buffers 0 and 1 are reserved and never valid in a slot. The data must end inside the buffer:
// with 2048 bytes, offset 1948 and length 100 just fit, and 1949 does not.
bool bad_buffer(u32 idx, u32 off, u32 len) {
  return idx < 2 || idx >= netmap_total_buffers || off + len > (u32)netmap_buf_size;
}

int loop_reg(struct net_device *ifp, int onoff) {
  struct netmap_adapter *na = NA(ifp);
  LoopState *s = state(ifp);
  if (!na || !s) return -EINVAL;
  // Counted before the forced failure, so refused calls show up too. A refused call changes
  // neither the device nor the rings.
  s->reg_calls++;
  if (s->reg_fail) return -EINVAL;
  netmap_disable_all_rings(ifp);  // the NIC goes down
  if (onoff) {
    // The original operations are saved before they are replaced; the way out of netmap mode and
    // nm_loop_detach both put them back.
    na->saved_ops = ifp->netdev_ops;
    ifp->priv_flags |= IFF_NETMAP;
    ifp->netdev_ops = &na->nm_ndo;
  } else {
    ifp->priv_flags &= ~IFF_NETMAP;
    if (na->saved_ops) ifp->netdev_ops = na->saved_ops;
  }
  // ... and up again: the ring set-up realigns every ring at NIC position 0.
  for (u32 i = 0; i < na->num_tx_rings; i++) netmap_reset(na, 1, (int)i, 0);
  for (u32 i = 0; i < na->num_rx_rings; i++) netmap_reset(na, 0, (int)i, 0);
  netmap_enable_all_rings(ifp);
  return 0;
}

// Works in two passes: all slots up to cur are checked and copied out, and only then do the
// kernel's counters and the capture change. A bad slot therefore leaves nr_hwcur alone and sends
// nothing.
int loop_txsync(struct net_device *ifp, u32 ring_nr, int do_lock) {
  struct netmap_adapter *na = NA(ifp);
  LoopState *s = state(ifp);
  struct netmap_kring *kring = na->tx_rings + ring_nr;
  struct netmap_ring *ring = kring->ring;
  u32 lim = kring->nkr_num_slots - 1;
  latch(s);
  // Read once into a local: user space can rewrite cur at any moment, and the value that was
  // checked must be the value used.
  u32 cur = READ_ONCE(ring->cur);
  if (cur > lim) return netmap_ring_reinit(kring);
  if (do_lock) na->nm_lock(ifp, NETMAP_TX_LOCK, ring_nr);
  // Each slot is read once and checked before anything leaves: a bad one repairs the ring.
  std::vector<std::vector<uint8_t>> out;
  u32 n = 0;
  // Wraps at the ring's end. With 64 slots, nr_hwcur 62 and cur 1, it visits 62, 63 and 0, and n
  // ends at 3.
  for (u32 j = kring->nr_hwcur; j != cur; j = j == lim ? 0 : j + 1, n++) {
    struct netmap_slot *slot = ring->slot + j;
    u32 idx = READ_ONCE(slot->buf_idx), len = READ_ONCE(slot->len), off = READ_ONCE(slot->offset);
    if (bad_buffer(idx, off, len)) {
      if (do_lock) na->nm_lock(ifp, NETMAP_TX_UNLOCK, ring_nr);
      return netmap_ring_reinit(kring);
    }
    WRITE_ONCE(slot->flags, 0);
    // Skips only the copy; `continue` still runs the loop's increment, so n counts the slot.
    if (s->counting) continue;
    const uint8_t *buf = (const uint8_t *)netmap_buffer_lut[idx].vaddr + off;
    out.emplace_back(buf, buf + len);
  }
  s->syncs++;
  kring->nr_hwcur = cur;
  kring->nr_hwavail = (int)lim;  // the loop "sends" at once: every slot is reclaimed
  ring->avail = lim;
  unsigned long flags;
  spin_lock_irqsave(&s->lock, flags);
  s->sent += n;
  // The bytes were copied before the spinlock was taken, so the vectors are only moved here.
  for (auto &f : out) s->capture.push_back(std::move(f));
  spin_unlock_irqrestore(&s->lock, flags);
  if (do_lock) na->nm_lock(ifp, NETMAP_TX_UNLOCK, ring_nr);
  return 0;
}

// First fills free slots from the queue, then takes back the slots user space has finished with. A
// frame can thus arrive and be reported within one call.
int loop_rxsync(struct net_device *ifp, u32 ring_nr, int do_lock) {
  struct netmap_adapter *na = NA(ifp);
  LoopState *s = state(ifp);
  struct netmap_kring *kring = na->rx_rings + ring_nr;
  struct netmap_ring *ring = kring->ring;
  u32 n = kring->nkr_num_slots, lim = n - 1;
  latch(s);
  u32 cur = READ_ONCE(ring->cur);
  if (cur > lim) return netmap_ring_reinit(kring);
  if (do_lock) na->nm_lock(ifp, NETMAP_RX_LOCK, ring_nr);
  auto repair = [&] {
    if (do_lock) na->nm_lock(ifp, NETMAP_RX_UNLOCK, ring_nr);
    return netmap_ring_reinit(kring);
  };
  // Collect: frames go into the slots after the ones user space holds.
  u32 j = kring->nr_hwcur + (u32)kring->nr_hwavail;
  if (j > lim) j -= n;
  unsigned long flags;
  spin_lock_irqsave(&s->lock, flags);
  auto &q = s->inject[ring_nr];
  // One slot always stays empty, so a ring of 64 holds 63 frames at most. In counting mode the
  // queue is not consulted and every free slot is filled.
  while (kring->nr_hwavail < (int)lim && (s->counting || !q.empty())) {
    struct netmap_slot *slot = ring->slot + j;
    u32 idx = READ_ONCE(slot->buf_idx);
    if (bad_buffer(idx, 0, 0)) {
      spin_unlock_irqrestore(&s->lock, flags);
      return repair();
    }
    u32 len = s->rx_len;
    if (!s->counting) {
      // A frame longer than a buffer is cut to the buffer size; it never continues in a second
      // slot, hence the "last" flag on each one.
      len = (u32)std::min<size_t>(q.front().size(), (size_t)netmap_buf_size);
      memcpy(netmap_buffer_lut[idx].vaddr, q.front().data(), len);
      q.pop_front();
    }
    slot->len = (u16)len;
    slot->ext_flags = NS_EXT_RX_LAST;
    kring->nr_hwavail++;
    j = j == lim ? 0 : j + 1;
  }
  spin_unlock_irqrestore(&s->lock, flags);
  kring->nr_kflags &= ~NKR_PENDINTR;
  // Give back the slots from nr_hwcur to cur less the reserved ones.
  u32 k = cur, resvd = READ_ONCE(ring->reserved);
  if (resvd > 0) {
    u32 avail = READ_ONCE(ring->avail);
    // Added in 64 bits, because a huge reserved value from user space could wrap a 32-bit sum and
    // pass the test.
    if ((uint64_t)resvd + avail >= n) {
      ring->reserved = resvd = 0;
    } else {
      // Steps back over the ring's start if need be: cur 3 with 5 reserved gives 3 + 64 - 5 = 62.
      k = k >= resvd ? k - resvd : k + n - resvd;
    }
  }
  u32 given = k >= kring->nr_hwcur ? k - kring->nr_hwcur : k + n - kring->nr_hwcur;
  // Example: with nr_hwcur 3, 2 slots outstanding and cur 40, given is 37, so cur is reset to 3
  // and nothing is taken.
  if ((int)given > kring->nr_hwavail) {  // more than was given: cur goes back
    ring->cur = kring->nr_hwcur;
    k = kring->nr_hwcur;
    given = 0;
  }
  // The indices of returned slots are checked before the counters move, so a bad one leaves the
  // position where it was.
  for (u32 i = kring->nr_hwcur; i != k; i = i == lim ? 0 : i + 1)
    if (bad_buffer(READ_ONCE(ring->slot[i].buf_idx), 0, 0)) return repair();
  s->syncs++;
  kring->nr_hwavail -= (int)given;
  kring->nr_hwcur = k;
  // Reserved slots still count in nr_hwavail but are not offered again: 5 held, 2 given back and 1
  // reserved leaves 3 for the kernel and shows 2. The result is clamped at 0 because reserved can
  // be the larger.
  int avail = kring->nr_hwavail - (int)resvd;
  ring->avail = avail > 0 ? (u32)avail : 0;
  if (do_lock) na->nm_lock(ifp, NETMAP_RX_UNLOCK, ring_nr);
  return 0;
}

}  // namespace

// Refuses with -EBUSY when the table is full or the device already has a record.
int nm_loop_attach(struct net_device *dev, uint32_t rings, uint32_t slots, uint32_t tx_rings) {
  int slot = -1;
  for (int i = 0; i < kMaxLoops; i++)
    if (!loops[i]) slot = i;
  if (slot < 0 || state(dev)) return -EBUSY;
  auto *s = new LoopState;
  s->dev = dev;
  spin_lock_init(&s->lock);
  init_waitqueue_head(&s->latch);
  s->inject.resize(std::max(rings, 1u));
  loops[slot] = s;
  struct netmap_adapter a = {};
  a.ifp = dev;
  a.num_tx_desc = a.num_rx_desc = slots;
  a.num_tx_rings = tx_rings;
  a.nm_register = loop_reg;
  a.nm_txsync = loop_txsync;
  a.nm_rxsync = loop_rxsync;
  int rc = netmap_attach(&a, rings);
  // A failed attach goes through the detach path, which frees the record and its table entry.
  if (rc) nm_loop_detach(dev);
  return rc;
}

void nm_loop_detach(struct net_device *dev) {
  // The loop variable is a reference into the table, so setting it to null really frees the entry.
  for (LoopState *&s : loops)
    if (s && s->dev == dev) {
      delete s;
      s = nullptr;
    }
  dev->priv_flags &= ~IFF_NETMAP;
  // In netmap mode netdev_ops points into the adapter itself, so the saved operations must be back
  // in place before the adapter is detached.
  if (NA(dev) && NA(dev)->saved_ops) dev->netdev_ops = NA(dev)->saved_ops;
  netmap_detach(dev);
}

void nm_loop_inject(struct net_device *dev, uint32_t ring, const std::vector<uint8_t> &frame) {
  LoopState *s = state(dev);
  unsigned long flags;
  spin_lock_irqsave(&s->lock, flags);
  // Only queues a copy; the frame reaches a slot at the next receive sync of that ring.
  s->inject.at(ring).push_back(frame);
  spin_unlock_irqrestore(&s->lock, flags);
}

// Passes on netmap's return value; the work flag it also wants is not used here.
int nm_loop_interrupt(struct net_device *dev, uint32_t ring) {
  int work = 0;
  return netmap_rx_irq(dev, (int)ring, &work);
}

std::vector<std::vector<uint8_t>> nm_loop_capture(struct net_device *dev, bool clear) {
  LoopState *s = state(dev);
  unsigned long flags;
  spin_lock_irqsave(&s->lock, flags);
  auto out = s->capture;
  if (clear) s->capture.clear();
  spin_unlock_irqrestore(&s->lock, flags);
  return out;
}

void nm_loop_counting(struct net_device *dev, bool on, uint16_t rx_len) {
  LoopState *s = state(dev);
  s->counting = on;
  s->rx_len = rx_len;
}

uint64_t nm_loop_sent(struct net_device *dev) { return state(dev)->sent; }

void nm_loop_hold(struct net_device *dev, bool hold) {
  LoopState *s = state(dev);
  // hold is cleared before the wake-up, since a woken sync checks it again and would otherwise go
  // back to sleep.
  WRITE_ONCE(s->hold, hold);
  if (!hold) wake_up(&s->latch);
}

bool nm_loop_inside(struct net_device *dev) { return __atomic_load_n(&state(dev)->inside, __ATOMIC_SEQ_CST) > 0; }
int nm_loop_reg_calls(struct net_device *dev) { return state(dev)->reg_calls; }
void nm_loop_reg_fail(struct net_device *dev, bool fail) { state(dev)->reg_fail = fail; }
int nm_loop_syncs(struct net_device *dev) { return state(dev)->syncs; }
