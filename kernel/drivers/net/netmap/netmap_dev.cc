// The netmap device: the request record's commands, bindings of descriptors to an interface and
// a ring selection, the sync ioctls, poll and release. Errors are positive inside and negated
// at the ioctl entry.
#define KBUILD_MODNAME "netmap"
#include "linux/delay.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/miscdevice.h"
#include "linux/module.h"
#include "linux/poll.h"
#include "linux/printk.h"
#include "linux/rwsem.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/uaccess.h"
#include "net/net_namespace.h"
#include "netmap_kern.h"

// Serves the netmap device node: a descriptor is bound to an interface and a choice of its rings,
// switched into netmap mode, then synced or polled. NIOCREGIF creates the binding and, for the
// interface's first one, the shared rings; NIOCENABLE needs that binding and has the driver enter
// netmap mode; sync and poll then go through the driver's nm_txsync and nm_rxsync or the host-ring
// functions. Unregistering, registering again or closing drops the binding, and the last one to go
// ends netmap mode and frees the rings. Where locks nest, netmap_bind_sem comes first, then the
// registration lock, then the allocator lock.
int netmap_bindings;  // under netmap_pool_mutex
// Changes of a descriptor's binding (write) against the commands and polls that use it (read).
static DECLARE_RWSEM(netmap_bind_sem);

// The host ring sits just past the hardware rings: with 4 transmit rings it is tx_rings[4].
static struct netmap_kring *nm_host_kring(struct netmap_adapter *na, bool tx) {
  return tx ? na->tx_rings + na->num_tx_rings : na->rx_rings + na->num_rx_rings;
}

// Every kring of both directions, host rings included.
template <typename Fn>
static void nm_for_each_kring(struct netmap_adapter *na, Fn fn) {
  for (u32 i = 0; i < na->num_tx_rings + 1; i++) fn(na->tx_rings + i);
  for (u32 i = 0; i < na->num_rx_rings + 1; i++) fn(na->rx_rings + i);
}

// On success the caller owns a reference to the device and must dev_put it. On failure *ifp is
// null and no reference is held.
static int get_ifp(const char *name, struct net_device **ifp) {
  *ifp = dev_get_by_name(&init_net, name);
  if (!*ifp) return ENXIO;
  if (!NETMAP_CAPABLE(*ifp)) {
    dev_put(*ifp);
    *ifp = nullptr;
    return EINVAL;
  }
  return 0;
}

// Takes the registration lock unless the adapter's last binding is being torn down; gives up
// after 10 tries.
static int nm_reg_guard(struct netmap_adapter *na, struct net_device *ifp) {
  // Returns 0 with the registration lock held, so the caller must unlock; on failure it is not
  // held. The lock is dropped around each sleep because the teardown being waited for needs it to
  // finish.
  for (int i = 0; i < 10; i++) {
    na->nm_lock(ifp, NETMAP_REG_LOCK, 0);
    if (!na->dying && !(na->refcount == 0 && netmap_mode(ifp))) return 0;
    na->nm_lock(ifp, NETMAP_REG_UNLOCK, 0);
    usleep_range(1000, 5000);
  }
  DN("netmap_ioctl", "too many NIOCREGIF attempts, give up");
  return EINVAL;
}

static int netmap_set_ringid(struct netmap_priv_d *priv, u32 ringid) {
  struct net_device *ifp = priv->np_ifp;
  struct netmap_adapter *na = NA(ifp);
  u32 i = ringid & NETMAP_RING_MASK;
  // The limit is the larger of the two counts, so an id may exist in one direction only;
  // nm_hw_range then yields an empty range for the other.
  u32 lim = max(na->num_rx_rings, na->num_tx_rings);
  if ((ringid & NETMAP_HW_RING) && i >= lim) {
    D("invalid ring id %d", i);
    return EINVAL;
  }
  // A fresh, zeroed binding has equal bounds and needs no lock. Only changing a range already in
  // force takes the core lock.
  bool need_lock = priv->np_qfirst != priv->np_qlast;
  if (need_lock) na->nm_lock(ifp, NETMAP_CORE_LOCK, 0);
  priv->np_ringid = ringid;
  if (ringid & NETMAP_SW_RING) {
    // Used as a marker here, not as an index: nm_sync and the poll code test np_qfirst for it
    // before they touch any hardware ring.
    priv->np_qfirst = NETMAP_SW_RING;
    priv->np_qlast = 0;
  } else if (ringid & NETMAP_HW_RING) {
    priv->np_qfirst = i;
    priv->np_qlast = i + 1;
  } else {
    priv->np_qfirst = 0;
    // Also a marker, meaning every hardware ring. nm_hw_range replaces it with the real count of
    // each direction.
    priv->np_qlast = NETMAP_HW_RING;
  }
  priv->np_txpoll = (ringid & NETMAP_NO_TX_POLL) ? 0 : 1;
  if (need_lock) na->nm_lock(ifp, NETMAP_CORE_UNLOCK, 0);
  if (ringid & NETMAP_SW_RING)
    D("ringid %s set to SW RING", ifp->name);
  else if (ringid & NETMAP_HW_RING)
    D("ringid %s set to HW RING %d", ifp->name, i);
  else
    D("ringid %s set to all %d HW RINGS", ifp->name, lim);
  return 0;
}

static u64 nm_region_offset(const void *obj, bool is_if) {
  // Offsets count from the start of the shared region, where the ring pool directly follows the
  // interface pool.
  return is_if ? netmap_obj_offset(nm_mem->if_pool, obj)
               : nm_mem->if_pool->memtotal + netmap_obj_offset(nm_mem->ring_pool, obj);
}

// Clears a kring's ring state; its lock is set up anew and its wait queue kept.
static void nm_kring_clear(struct netmap_kring *kr) {
  kr->ring = nullptr;
  kr->nr_hwcur = 0;
  kr->nr_hwavail = 0;
  kr->nr_kflags = 0;
  kr->nkr_num_slots = 0;
  kr->nkr_hwofs = 0;
  kr->nr_busy = 0;
  kr->nr_stopped = 0;
  spin_lock_init(&kr->q_lock);
}

// Gives every kring's ring back to the ring pool; under the allocator lock.
static void nm_free_rings(struct netmap_adapter *na) {
  nm_for_each_kring(na, [](struct netmap_kring *kr) {
    if (kr->ring) netmap_obj_free_va(nm_mem->ring_pool, kr->ring);
    kr->ring = nullptr;
  });
}

// Stops at the first failed allocation and leaves the rings made so far in place. The caller
// releases them with nm_free_rings, which skips krings whose ring is null.
static int nm_new_rings(struct netmap_adapter *na, const char *ifname) {
  for (int tx = 1; tx >= 0; tx--) {
    u32 n = tx ? na->num_tx_rings + 1 : na->num_rx_rings + 1;
    u32 ndesc = tx ? na->num_tx_desc : na->num_rx_desc;
    for (u32 i = 0; i < n; i++) {
      struct netmap_kring *kr = (tx ? na->tx_rings : na->rx_rings) + i;
      nm_kring_clear(kr);
      auto *ring = (struct netmap_ring *)netmap_obj_malloc(
          nm_mem->ring_pool, (u32)(sizeof(struct netmap_ring) + sizeof(struct netmap_slot) * (size_t)ndesc));
      if (!ring) {
        DN("netmap_if_new", "Cannot allocate %s_ring[%d] for %s", tx ? "tx" : "rx", i, ifname);
        return ENOMEM;
      }
      kr->ring = ring;
      kr->na = na;
      kr->nkr_num_slots = ndesc;
      ring->num_slots = ndesc;
      // Distance from this ring to the end of the ring pool, where the buffers begin. A ring at
      // offset 4096 in a pool of 65536 bytes gets 61440.
      ring->buf_ofs = (s64)nm_mem->ring_pool->memtotal - (s64)netmap_obj_offset(nm_mem->ring_pool, ring);
      // A new transmit ring offers all slots but one, so 256 descriptors give 255; a new receive
      // ring has nothing to read yet.
      kr->nr_hwavail = tx ? (int)ndesc - 1 : 0;
      ring->avail = (u32)kr->nr_hwavail;
      kr->nr_hwcur = 0;
      ring->cur = 0;
      ring->buf_size = (u16)netmap_buf_size;
    }
  }
  return 0;
}

// Called with the registration lock held. Returns null when either pool runs out, with the
// reference count and the pools as they were before.
static struct netmap_if *netmap_if_new(const char *ifname, struct netmap_adapter *na) {
  u32 ntx = na->num_tx_rings + 1, nrx = na->num_rx_rings + 1;
  u32 len = (u32)(sizeof(struct netmap_if) + sizeof(s64) * (size_t)(ntx + nrx));
  unsigned long flags;
  spin_lock_irqsave(&nm_mem->lock, flags);
  auto *nifp = (struct netmap_if *)netmap_obj_malloc(nm_mem->if_pool, len);
  if (!nifp) {
    spin_unlock_irqrestore(&nm_mem->lock, flags);
    return nullptr;
  }
  nifp->ni_tx_rings = na->num_tx_rings;
  nifp->ni_rx_rings = na->num_rx_rings;
  strncpy(nifp->ni_name, ifname, sizeof(nifp->ni_name));
  // Only the first binding allocates rings; later ones share them and get just their own
  // netmap_if. The count is raised before the attempt, so a failure has to take it back.
  if (na->refcount++ == 0 && nm_new_rings(na, ifname)) {
    nm_free_rings(na);
    na->refcount--;
    netmap_obj_free_va(nm_mem->if_pool, nifp);
    spin_unlock_irqrestore(&nm_mem->lock, flags);
    return nullptr;
  }
  spin_unlock_irqrestore(&nm_mem->lock, flags);
  u64 base = nm_region_offset(nifp, true);
  // Offsets are relative to the netmap_if itself, so they hold wherever user space maps the
  // region. With an interface pool of 32768 bytes, a netmap_if at 1024 and a ring at 8192 in its
  // pool, the result is 32768 + 8192 - 1024 = 39936. Transmit rings come first, then receive
  // rings, each group ending with its host ring.
  for (u32 i = 0; i < ntx; i++) nifp->ring_ofs[i] = (s64)(nm_region_offset(na->tx_rings[i].ring, false) - base);
  for (u32 i = 0; i < nrx; i++) nifp->ring_ofs[ntx + i] = (s64)(nm_region_offset(na->rx_rings[i].ring, false) - base);
  return nifp;
}

// Under the registration lock, which it drops around its sleep when it tears the rings down.
static void netmap_dtor_locked(struct netmap_priv_d *priv) {
  struct net_device *ifp = priv->np_ifp;
  struct netmap_adapter *na = NA(ifp);
  unsigned long flags;
  // The rings are shared and go only with the last binding, while the netmap_if belongs to this
  // binding and is freed every time.
  if (--na->refcount <= 0) {
    D("deleting last netmap instance for %s", ifp->name);
    // A registration that comes in while the lock is dropped waits for the mark to go.
    na->dying = 1;
    na->nm_lock(ifp, NETMAP_REG_UNLOCK, 0);
    usleep_range(1000, 5000);
    na->nm_lock(ifp, NETMAP_REG_LOCK, 0);
    // Only a device in netmap mode has operations saved to go back to.
    if (netmap_mode(ifp)) na->nm_register(ifp, 0);
    // Sleepers are woken so that they look again, now that the device has left netmap mode.
    nm_for_each_kring(na, [](struct netmap_kring *kr) { wake_up(&kr->si); });
    wake_up(&na->tx_si);
    wake_up(&na->rx_si);
    // The rings are freed only after nm_register has taken the device out of netmap mode; in the
    // other order the driver would still be running on freed rings.
    spin_lock_irqsave(&nm_mem->lock, flags);
    nm_free_rings(na);
    spin_unlock_irqrestore(&nm_mem->lock, flags);
    na->dying = 0;
  }
  spin_lock_irqsave(&nm_mem->lock, flags);
  netmap_obj_free_va(nm_mem->if_pool, priv->np_nifp);
  spin_unlock_irqrestore(&nm_mem->lock, flags);
}

static void netmap_dtor(struct netmap_priv_d *priv) {
  struct net_device *ifp = priv->np_ifp;
  struct netmap_adapter *na = NA(ifp);
  na->nm_lock(ifp, NETMAP_REG_LOCK, 0);
  netmap_dtor_locked(priv);
  na->nm_lock(ifp, NETMAP_REG_UNLOCK, 0);
  // Gives back the reference from get_ifp. The device and its adapter must not be touched after
  // this.
  dev_put(ifp);
  // The binding stops counting only after the teardown, so until then a pool request keeps failing
  // with EBUSY.
  mutex_lock(&netmap_pool_mutex);
  netmap_bindings--;
  mutex_unlock(&netmap_pool_mutex);
  memset(priv, 0, sizeof(*priv));
  kfree(priv);
}

// Drops the descriptor's binding; under netmap_bind_sem for writing.
static void nm_unbind(struct file *file) {
  auto *priv = (struct netmap_priv_d *)file->private_data;
  file->private_data = nullptr;
  if (priv) netmap_dtor(priv);
}

static int nm_version_ok(struct netmap_request *nmr) {
  // On a mismatch the record receives the kernel's version, which the ioctl entry copies back even
  // though the command fails.
  if (nmr->nr_version == NETMAP_API) return 1;
  DN("netmap_ioctl", "API mismatch got %d have %d", nmr->nr_version, NETMAP_API);
  nmr->nr_version = NETMAP_API;
  return 0;
}

// Counts hardware rings only; the extra host ring of each direction is not reported.
static void nm_fill_geometry(struct netmap_request *nmr, const struct netmap_adapter *na) {
  nmr->nr_rx_rings = (u16)na->num_rx_rings;
  nmr->nr_tx_rings = (u16)na->num_tx_rings;
  nmr->nr_rx_slots = na->num_rx_desc;
  nmr->nr_tx_slots = na->num_tx_desc;
}

static int nm_ioctl_getinfo(struct file *, struct netmap_request *nmr) {
  // The record is cleared and the region size set before the version check, so a caller with the
  // wrong version still gets these. An empty name asks for the size alone and succeeds.
  nmr->nr_offset = 0;
  nmr->nr_rx_rings = nmr->nr_tx_rings = 0;
  nmr->nr_rx_slots = nmr->nr_tx_slots = 0;
  nmr->nr_memsize = nm_mem->totalsize;
  if (!nm_version_ok(nmr)) return EINVAL;
  if (!nmr->nr_name[0]) return 0;
  struct net_device *ifp;
  int error = get_ifp(nmr->nr_name, &ifp);
  if (error) return error;
  nm_fill_geometry(nmr, NA(ifp));
  dev_put(ifp);
  return 0;
}

static int nm_ioctl_regif(struct file *file, struct netmap_request *nmr) {
  if (!nm_version_ok(nmr)) return EINVAL;
  down_write(&netmap_bind_sem);
  // The old binding goes before the new one is tried, so any failure from here on leaves the
  // descriptor unbound. A version mismatch returns earlier and leaves the old binding alone.
  nm_unbind(file);
  struct net_device *ifp;
  int error = get_ifp(nmr->nr_name, &ifp);
  if (error) {
    up_write(&netmap_bind_sem);
    return error;
  }
  auto *priv = (struct netmap_priv_d *)kzalloc(sizeof(struct netmap_priv_d), GFP_KERNEL);
  if (!priv) {
    dev_put(ifp);
    up_write(&netmap_bind_sem);
    return ENOMEM;
  }
  priv->np_ifp = ifp;
  struct netmap_adapter *na = NA(ifp);
  // Success returns with the registration lock held. It covers both the ring choice and the ring
  // creation below, so no teardown of the same adapter can run between them.
  error = nm_reg_guard(na, ifp);
  if (error) {
    kfree(priv);
    dev_put(ifp);
    up_write(&netmap_bind_sem);
    return error;
  }
  error = netmap_set_ringid(priv, nmr->nr_ringid);
  struct netmap_if *nifp = nullptr;
  if (!error) {
    nifp = netmap_if_new(nmr->nr_name, na);
    if (!nifp) error = ENOMEM;
  }
  na->nm_lock(ifp, NETMAP_REG_UNLOCK, 0);
  // netmap_if_new has already undone its own work, so only the device reference and the unused
  // record remain to be released.
  if (error) {
    dev_put(ifp);
    kfree(priv);
    up_write(&netmap_bind_sem);
    return error;
  }
  priv->np_nifp = nifp;
  mutex_lock(&netmap_pool_mutex);
  netmap_bindings++;
  mutex_unlock(&netmap_pool_mutex);
  // Published only once the binding is complete, still under the write lock, so commands and polls
  // see either no binding or a whole one.
  file->private_data = priv;
  up_write(&netmap_bind_sem);

  nm_fill_geometry(nmr, na);
  nmr->nr_memsize = nm_mem->totalsize;
  nmr->nr_offset = netmap_obj_offset(nm_mem->if_pool, nifp);
  DN("netmap_ioctl", "rx_rings %d tx_rings %d rx_slots %d tx_slots %d memsize %luoffset %lu", nmr->nr_rx_rings,
     nmr->nr_tx_rings, nmr->nr_rx_slots, nmr->nr_tx_slots, (unsigned long)nmr->nr_memsize,
     (unsigned long)nmr->nr_offset);
  return 0;
}

static int nm_ioctl_unregif(struct file *file, struct netmap_request *) {
  down_write(&netmap_bind_sem);
  // Sampled before nm_unbind, which clears the pointer; unregistering a descriptor that has no
  // binding reports ENXIO.
  int error = file->private_data ? 0 : ENXIO;
  nm_unbind(file);
  up_write(&netmap_bind_sem);
  return error;
}

// Needs an earlier NIOCREGIF. Since the mode belongs to the device and not to the descriptor,
// enabling it through a second binding simply succeeds.
static int nm_enable_locked(struct file *file) {
  auto *priv = (struct netmap_priv_d *)file->private_data;
  if (!priv) return ENXIO;
  struct net_device *ifp = priv->np_ifp;
  struct netmap_adapter *na = NA(ifp);
  if (netmap_mode(ifp)) {
    DN("netmap_ioctl", "Already in netmap mode");
    return 0;
  }
  // The drivers' ring set-up loads the host rings' buffers from the pool: both must exist.
  const struct netmap_kring *krings[2] = {nm_host_kring(na, true), nm_host_kring(na, false)};
  for (const struct netmap_kring *kr : krings) {
    // Only the last slot of each host ring is examined. Indexes 0 and 1 count as no buffer, the
    // same rule netmap_ring_reinit applies.
    u32 j = kr->nkr_num_slots - 1;
    u32 idx = READ_ONCE(kr->ring->slot[j].buf_idx);
    if (!nm_mem->buf_pool || idx < 2) {
      DN("netmap_ioctl", "Buffers are not allocated for nic rings, maxi %dring %p maxj %d buf_idx %d",
         (int)(kr == krings[0] ? na->num_tx_rings : na->num_rx_rings), (const void *)kr->ring, j, idx);
      return ENOMEM;
    }
  }
  int error = nm_reg_guard(na, ifp);
  if (error) return error;
  error = na->nm_register(ifp, 1);
  na->nm_lock(ifp, NETMAP_REG_UNLOCK, 0);
  // The registration lock must be released by now, because nm_unbind takes that mutex again. A
  // refused switch costs the descriptor its binding, so the user has to register again before
  // retrying.
  if (error) {
    nm_unbind(file);
    return EINVAL;
  }
  return 0;
}

static int nm_ioctl_enable(struct file *file, struct netmap_request *) {
  down_write(&netmap_bind_sem);
  int error = nm_enable_locked(file);
  up_write(&netmap_bind_sem);
  return error;
}

// The hardware rings [first, last) of one direction that a binding selects.
static void nm_hw_range(const struct netmap_priv_d *priv, const struct netmap_adapter *na, bool tx, u32 *first,
                        u32 *last) {
  // Clips the selection to the rings this direction has. On a card with 4 transmit and 2 receive
  // rings, a binding to ring 3 gives [3, 4) for transmit and [3, 2) for receive, which callers'
  // loops treat as empty.
  u32 n = tx ? na->num_tx_rings : na->num_rx_rings;
  *first = priv->np_qfirst;
  *last = priv->np_qlast == NETMAP_HW_RING ? n : min(priv->np_qlast, n);
}

static int nm_sync(struct file *file, bool tx) {
  // A read lock suffices: syncs may run side by side, and nm_kr_tryget keeps two of them off the
  // same ring.
  down_read(&netmap_bind_sem);
  auto *priv = (struct netmap_priv_d *)file->private_data;
  int error = 0;
  if (!priv) {
    error = ENXIO;
    goto out;
  }
  {
    struct net_device *ifp = priv->np_ifp;
    struct netmap_adapter *na = NA(ifp);
    // Host rings are served before the carrier and mode tests, so they sync even when the link is
    // down.
    if (priv->np_qfirst == NETMAP_SW_RING) {
      if (tx)
        error = netmap_sync_to_host(na);
      else
        netmap_sync_from_host(na, nullptr, nullptr);
      goto out;
    }
    if (!netif_carrier_ok(ifp)) {
      error = ENETDOWN;
      goto out;
    }
    // Outside netmap mode the hardware rings are the driver's own.
    if (!netmap_mode(ifp)) {
      error = EBUSY;
      goto out;
    }
    u32 first, last;
    nm_hw_range(priv, na, tx, &first, &last);
    for (u32 i = first; i < last; i++) {
      struct netmap_kring *kr = (tx ? na->tx_rings : na->rx_rings) + i;
      // Either refusal, in use or stopped, becomes EBUSY. Rings earlier in the range have been
      // synced by then and stay so.
      if (nm_kr_tryget(kr)) {
        error = EBUSY;
        goto out;
      }
      if (tx) {
        if (netmap_verbose & 0x20)
          DN("netmap_ioctl", "sync tx ring %d cur %d hwcur %d", i, READ_ONCE(kr->ring->cur), kr->nr_hwcur);
        na->nm_txsync(ifp, i, 1);
        if (netmap_verbose & 0x20)
          DN("netmap_ioctl", "after sync tx ring %d cur %dhwcur %d", i, READ_ONCE(kr->ring->cur), kr->nr_hwcur);
      } else {
        na->nm_rxsync(ifp, i, 1);
      }
      nm_kr_put(kr);
    }
  }
out:
  up_read(&netmap_bind_sem);
  return error;
}

static int nm_ioctl_txsync(struct file *file, struct netmap_request *) { return nm_sync(file, true); }
static int nm_ioctl_rxsync(struct file *file, struct netmap_request *) { return nm_sync(file, false); }

static void nm_fill_pool(struct netmap_request *nmr) {
  struct netmap_obj_pool *p = nm_mem->buf_pool;
  // Buffers come third in the shared region, after the interface and ring pools. Size and buffer
  // size read 0 while no buffer pool exists.
  nmr->nr_offset = nm_mem->if_pool->memtotal + nm_mem->ring_pool->memtotal;
  nmr->nr_memsize = p ? p->memtotal : 0;
  nmr->nr_buf_size = p ? (u16)p->objsize : 0;
}

static int nm_ioctl_poolinfo(struct file *, struct netmap_request *nmr) {
  mutex_lock(&netmap_pool_mutex);
  // Filled before the version check, so a mismatched caller still learns the pool's layout, though
  // not the free count.
  nm_fill_pool(nmr);
  int error = 0;
  if (nm_version_ok(nmr))
    nmr->nr_pool_count = nm_mem->buf_pool ? nm_mem->buf_pool->free : 0;
  else
    error = EINVAL;
  mutex_unlock(&netmap_pool_mutex);
  return error;
}

static int nm_ioctl_poolreq(struct file *, struct netmap_request *nmr) {
  DN("netmap_ioctl", "netmap pool request = %d", nmr->nr_pool_count);
  if (!nmr->nr_pool_count) {
    DN("netmap_ioctl", "No Netmap pool buffers requested");
    return EINVAL;
  }
  // Held across both the busy test and the replacement, so the number of bindings cannot change in
  // between.
  mutex_lock(&netmap_pool_mutex);
  int error = 0;
  // NICs in netmap mode and user mappings still reach the old pool's frames.
  if (netmap_bindings || atomic_read(&netmap_buf_mappings)) {
    DN("netmap_ioctl", "pool busy: %d bindings, %d mappings", netmap_bindings, atomic_read(&netmap_buf_mappings));
    error = EBUSY;
  } else if (!netmap_memory_pool_init(nmr->nr_pool_count)) {
    error = ENOMEM;
  }
  // The record is filled on failure too, and describes whatever pool is in place at that point.
  nm_fill_pool(nmr);
  mutex_unlock(&netmap_pool_mutex);
  return error;
}

// Maps command numbers to handlers that all take the descriptor and the request record. A command
// without a row ends in EOPNOTSUPP.
static const struct {
  unsigned int cmd;
  int (*fn)(struct file *, struct netmap_request *);
} netmap_commands[] = {
    {NIOCGETINFO, nm_ioctl_getinfo}, {NIOCREGIF, nm_ioctl_regif},     {NIOCUNREGIF, nm_ioctl_unregif},
    {NIOCTXSYNC, nm_ioctl_txsync},   {NIOCRXSYNC, nm_ioctl_rxsync},   {NIOCPOOLINFO, nm_ioctl_poolinfo},
    {NIOCENABLE, nm_ioctl_enable},   {NIOCPOOLREQ, nm_ioctl_poolreq},
};

static int netmap_ioctl(struct file *file, unsigned int cmd, struct netmap_request *nmr) {
  for (const auto &c : netmap_commands)
    if (c.cmd == cmd) return c.fn(file, nmr);
  return EOPNOTSUPP;
}

long linux_netmap_ioctl(struct file *file, unsigned int cmd, unsigned long data) {
  struct netmap_request nmr = {};
  void __user *arg = (void __user *)data;
  // In the generic Linux ioctl encoding the top two bits give the transfer direction, and 3 means
  // both read and write. Other commands, or a null argument, run on a zeroed record and nothing is
  // copied back.
  bool with_arg = arg && (cmd >> 30) == 3;  // the read/write commands carry the record
  if (with_arg && copy_from_user(&nmr, arg, sizeof(nmr))) return -EFAULT;
  // User space may fill the whole name field, so it is terminated here, before any handler uses it
  // as a string.
  nmr.nr_name[sizeof(nmr.nr_name) - 1] = '\0';
  int error = netmap_ioctl(file, cmd, &nmr);
  // Copied back even when the command failed, since handlers leave answers such as the supported
  // version in it. If this copy fails, the caller gets EFAULT although the command has already
  // taken effect.
  if (with_arg && copy_to_user(arg, &nmr, sizeof(nmr))) return -EFAULT;
  return -error;
}

int netmap_release(struct inode *, struct file *file) {
  // The last reference: nothing else uses the descriptor's binding any more.
  nm_unbind(file);
  return 0;
}

// Poll of the host rings.
static unsigned int nm_poll_host(struct file *file, struct poll_table_struct *pwait, struct netmap_priv_d *priv,
                                 unsigned int want_tx, unsigned int want_rx) {
  struct netmap_adapter *na = NA(priv->np_ifp);
  unsigned int revents = 0;
  // Pending transmit slots are pushed even if the caller did not ask about writing, unless the
  // binding set NETMAP_NO_TX_POLL. want_tx is then 0 and adds nothing to the result.
  if ((priv->np_txpoll || want_tx) && netmap_sync_to_host(na) != ENETDOWN) revents |= want_tx;
  if (want_rx) {
    struct netmap_ring *ring = nm_host_kring(na, false)->ring;
    // Packets still unread in the ring answer the poll at once. Only an empty ring is refilled,
    // with the poll table passed on, and then looked at again.
    if (READ_ONCE(ring->avail) == 0) netmap_sync_from_host(na, file, pwait);
    if (READ_ONCE(ring->avail)) revents |= want_rx;
  }
  return revents;
}

static unsigned int nm_poll_locked(struct file *file, struct poll_table_struct *pwait) {
  auto *priv = (struct netmap_priv_d *)file->private_data;
  // Covers a descriptor that is not bound and one whose device has not been enabled or has left
  // netmap mode.
  if (!priv || !netmap_mode(priv->np_ifp)) return POLLERR;
  struct net_device *ifp = priv->np_ifp;
  struct netmap_adapter *na = NA(ifp);
  // Without a poll table the caller's events cannot be known, so only readability is checked.
  unsigned int events = pwait ? (unsigned int)poll_requested_events(pwait) : POLLIN;
  if (netmap_verbose & 0x8000) DN("netmap_poll", "device %s events 0x%x", ifp->name, events);
  unsigned int want_tx = events & (POLLOUT | POLLWRNORM);
  unsigned int want_rx = events & (POLLIN | POLLRDNORM);
  if (priv->np_qfirst == NETMAP_SW_RING) return nm_poll_host(file, pwait, priv, want_tx, want_rx);

  u32 first, lim_tx, lim_rx;
  nm_hw_range(priv, na, true, &first, &lim_tx);
  nm_hw_range(priv, na, false, &first, &lim_rx);
  bool check_all = priv->np_qlast == NETMAP_HW_RING && (na->num_tx_rings > 1 || na->num_rx_rings > 1);
  bool core_lock = check_all || !na->separate_locks;
  unsigned int revents = 0;

  // Answer from avail before any sync.
  for (u32 i = first; want_rx && i < lim_rx; i++)
    if (READ_ONCE(na->rx_rings[i].ring->avail) > 0) {
      // Clearing the wish ends the scan and also skips the receive syncs further down, so a poll
      // that finds packets waiting does not sync the receive rings.
      revents |= want_rx;
      want_rx = 0;
    }
  for (u32 i = first; want_tx && i < lim_tx; i++)
    if (READ_ONCE(na->tx_rings[i].ring->avail) > 0) {
      revents |= want_tx;
      want_tx = 0;
    }
  // The waits are hooked before the syncs look, so an interrupt in between is not lost.
  if (check_all) {
    if (want_tx) poll_wait(file, &na->tx_si, pwait);
    if (want_rx) poll_wait(file, &na->rx_si, pwait);
  }

  if (priv->np_txpoll || want_tx) {
    for (u32 i = first; i < lim_tx; i++) {
      struct netmap_kring *kr = na->tx_rings + i;
      // Once writing is settled, or was never asked for, only rings whose user position has moved
      // since the last sync need one.
      if (!want_tx && READ_ONCE(kr->ring->cur) == kr->nr_hwcur) continue;
      // Gives up on the whole poll when one ring is in use or stopped; what was found so far is
      // returned together with POLLERR.
      if (nm_kr_tryget(kr)) return revents | POLLERR;
      // Hooked before the core lock, since poll_wait may allocate memory and sleep, which is not
      // allowed under a spinlock.
      if (want_tx && !check_all) poll_wait(file, &kr->si, pwait);
      if (core_lock) na->nm_lock(ifp, NETMAP_CORE_LOCK, i);
      if (netmap_verbose & 0x20) DN("netmap_poll", "send %d on %s %d", READ_ONCE(kr->ring->cur), ifp->name, i);
      if (na->nm_txsync(ifp, i, 0)) revents |= POLLERR;
      if (core_lock) na->nm_lock(ifp, NETMAP_CORE_UNLOCK, i);
      if (want_tx && READ_ONCE(kr->ring->avail) > 0) {
        revents |= want_tx;
        want_tx = 0;
      }
      nm_kr_put(kr);
    }
  }
  if (want_rx) {
    // Reached only if no selected ring had packets. The loop does not stop at the first ring that
    // gets some: the rest are synced too, but no longer add waits.
    for (u32 i = first; i < lim_rx; i++) {
      struct netmap_kring *kr = na->rx_rings + i;
      if (nm_kr_tryget(kr)) return revents | POLLERR;
      if (want_rx && !check_all) poll_wait(file, &kr->si, pwait);
      if (core_lock) na->nm_lock(ifp, NETMAP_CORE_LOCK, i);
      if (na->nm_rxsync(ifp, i, 1)) revents |= POLLERR;
      if (core_lock) na->nm_lock(ifp, NETMAP_CORE_UNLOCK, i);
      if (want_rx && READ_ONCE(kr->ring->avail) > 0) {
        revents |= want_rx;
        want_rx = 0;
      }
      nm_kr_put(kr);
    }
  }
  return revents;
}

unsigned int netmap_poll(struct file *file, struct poll_table_struct *pwait) {
  // Held for the whole poll so that the binding and its rings cannot be torn down while they are
  // examined.
  down_read(&netmap_bind_sem);
  unsigned int revents = nm_poll_locked(file, pwait);
  up_read(&netmap_bind_sem);
  return revents;
}

// Setting the owner makes the kernel hold a module reference while a descriptor is open, so the
// module cannot be unloaded beneath it.
static const struct file_operations netmap_fops = [] {
  struct file_operations f = {};
  f.owner = THIS_MODULE;
  f.poll = netmap_poll;
  f.unlocked_ioctl = linux_netmap_ioctl;
  f.mmap = netmap_mmap;
  f.release = netmap_release;
  return f;
}();

// The kernel picks a free minor number; user space finds the node by its name.
struct miscdevice netmap_cdevsw = [] {
  struct miscdevice m = {};
  m.minor = MISC_DYNAMIC_MINOR;
  m.name = "netmap";
  m.fops = &netmap_fops;
  return m;
}();
