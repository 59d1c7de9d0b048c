// The event queue core: knotes, the per-process knote table, registration, activation,
// removal, the descriptor-close hooks, the kqueue system call and start-up.
#include <climits>

#include "kqueue_internal.h"
#include "linux/err.h"
#include "linux/fdtable.h"
#include "linux/file.h"
#include "linux/init.h"
#include "linux/printk.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/vmalloc.h"

// Keeps the knotes of a process, which are held in the knote table of its files_struct (an array
// by descriptor, a hash for other idents) and, once active, on their queue's list. kqueue_register
// creates or changes a knote, knote_activate queues it for kevent() to collect, and it leaves by
// EV_DELETE, a one-shot report, a descriptor close or teardown. Table, active list and running
// operations hold references, and the last knote_put frees the knote. Locks nest as kq_regsem,
// kq_scansem, then file_lock; or a knote's lock, then kq_lock.
struct kmem_cache *knote_cache;
atomic_t kn_alloc_count = ATOMIC_INIT(0);
struct kqueue_hook_ops kqueue_funcs = {knote_fdclose, knote_release};
struct kqueue_hook_ops *prev_kqueue_hook;

#define KN_HOOK_POISON ((void *)0x6b6b6b6b6b6b6b6bUL)

// ---- Queue object -----------------------------------------------------------------

static inline int kq_count_read(struct kqueue *kq) { return __atomic_load_n(&kq->kq_count, __ATOMIC_SEQ_CST); }
static inline void kq_count_add(struct kqueue *kq, int n) { __atomic_fetch_add(&kq->kq_count, n, __ATOMIC_SEQ_CST); }

static void kqueue_get(struct kqueue *kq) { atomic_inc(&kq->kq_refcnt); }

// The file holds one reference and each knote another, so kn_kq stays valid for a knote that
// outlives the file.
void kqueue_put(struct kqueue *kq) {
  if (atomic_dec_and_test(&kq->kq_refcnt)) kfree(kq);
}

// ---- Knote locking and activation ----------------------------------------------------

spinlock_t *knote_lock(struct knote *kn, unsigned long *flags) {
  for (;;) {
    spinlock_t *l = __atomic_load_n(&kn->kn_lockp, __ATOMIC_ACQUIRE);
    spin_lock_irqsave(l, *flags);
    if (__atomic_load_n(&kn->kn_lockp, __ATOMIC_ACQUIRE) == l) return l;
    spin_unlock_irqrestore(l, *flags);  // detached meanwhile: the knote has its own lock now
  }
}

// The caller holds the knote's lock. The active list's reference is taken before the knote is
// linked, because a collection may release it as soon as it can see it. The count rises in the
// same kq_lock section as the link, so the two agree.
void knote_enqueue(struct knote *kn) {
  struct kqueue *kq = kn->kn_kq;
  unsigned long flags;

  if (knote_status(kn) & KN_QUEUED) {
    printk("knote already queued\n");
    return;
  }
  knote_status_set(kn, KN_QUEUED);
  atomic_inc(&kn->kn_refcnt);
  spin_lock_irqsave(&kq->kq_lock, flags);
  list_add(&kn->kn_tqe, &kq->kq_head);
  kq_count_add(kq, 1);
  spin_unlock_irqrestore(&kq->kq_lock, flags);
  // Woken after kq_lock is dropped: a queue watching this one runs its activation from
  // this wake-up, and must not find kq_lock held under kq_sleep's lock.
  wake_up_interruptible(&kq->kq_sleep);
}

// KN_ACTIVE is recorded even when the knote may not be queued. That is how an event on a disabled
// knote is remembered until EV_ENABLE. The caller holds the knote's lock.
void knote_activate(struct knote *kn) {
  knote_status_set(kn, KN_ACTIVE);
  if (!(knote_status(kn) & (KN_QUEUED | KN_DISABLED | KN_DYING))) knote_enqueue(kn);
}

// ---- Freeing and references -----------------------------------------------------------

static void knote_free(struct knote *kn) {
  struct kqueue *kq = kn->kn_kq;
  unsigned long flags;

  // Reached from the last knote_put. It may take the knote's lock and may wait in f_free, so a put
  // that can be the last must come after the spinlocks are released. The three messages report a
  // broken rule, but the free goes on.
  if (atomic_read(&kn->kn_refcnt) != 0) printk("freeing knote inuse\n");
  if (test_bit(KNF_ONLIST, &kn->kn_flags)) printk("freeing knote on list\n");
  if (!(knote_status(kn) & KN_DYING)) printk("interrupts not ignored\n");

  // knote_drop does not detach, so a deleted or one-shot knote is detached here. The mark is
  // tested again under the lock in case the knote was detached meanwhile.
  if (!(knote_status(kn) & KN_DETACHED)) {
    spinlock_t *l = knote_lock(kn, &flags);
    if (!(knote_status(kn) & KN_DETACHED) && kn->kn_fop->f_detach) kn->kn_fop->f_detach(kn);
    knote_status_set(kn, KN_DETACHED);
    spin_unlock_irqrestore(l, flags);
  }
  if (kn->kn_fp) fput(kn->kn_fp);
  if (kn->kn_fop->f_free && kn->kn_hook) kn->kn_fop->f_free(kn);
  kn->kn_hook = KN_HOOK_POISON;
  atomic_dec(&kn_alloc_count);
  kmem_cache_free(knote_cache, kn);
  // kq was read at the top because kn is gone by now. This may be the queue's last reference.
  kqueue_put(kq);
}

void knote_put(struct knote *kn) {
  if (atomic_dec_and_test(&kn->kn_refcnt)) knote_free(kn);
}

// ---- The knote table --------------------------------------------------------------

static struct knote **kt_array_alloc(int entries) {
  // The size picks the allocator: with 8-byte pointers, 512 entries make 4096 bytes and come from
  // kzalloc, 513 come from vzalloc. Both return zeroed memory, so new slots are empty chains.
  size_t bytes = (size_t)entries * sizeof(struct knote *);
  if (bytes <= 4096) return (struct knote **)kzalloc(bytes, GFP_KERNEL);
  return (struct knote **)vzalloc(bytes);
}

static void kt_array_free(struct knote **a, int entries) {
  if (!a) return;
  if ((size_t)entries * sizeof(struct knote *) <= 4096)
    kfree(a);
  else
    vfree(a);
}

static void knote_table_free(struct knote_table *kt) {
  if (kt->kt_hash) vfree(kt->kt_hash);
  if (kt->kt_size) kt_array_free(kt->kt_array, kt->kt_size);
  kfree(kt);
}

// Returns the head of the chain kn belongs to, or null when the array is too short or there is no
// hash yet. The pointer holds only under file_lock, since growth replaces the array.
static struct knote **knote_chain(struct knote_table *kt, struct knote *kn) {
  unsigned long ident = kn->kn_kevent.ident;
  if (kn->kn_fop->f_isfd) return ident < (unsigned long)kt->kt_size ? &kt->kt_array[ident] : nullptr;
  return kt->kt_hash ? &kt->kt_hash[kn_hash(ident, kt->kt_hashmask)] : nullptr;
}

// Unlinks kn from its chain; false when it is not there (a descriptor close took the
// whole slot list, and its release owns the table's reference now). file_lock held.
static bool knote_table_unlink(struct knote_table *kt, struct knote *kn) {
  struct knote **pp = knote_chain(kt, kn);
  if (!pp) return false;
  for (; *pp; pp = &(*pp)->kn_link) {
    if (*pp == kn) {
      *pp = kn->kn_link;
      kn->kn_link = nullptr;
      return true;
    }
  }
  return false;
}

// Links a new knote and takes the table's reference. knote_table cannot be null here:
// kqueue_register has seen under kq_regsem that the queue is not dead, and a live queue is counted
// in kt_kqcount, which keeps the table.
static int knote_attach(struct knote *kn, struct kqueue *kq) {
  struct files_struct *fdp = kq->kq_fdp;
  struct knote_table *kt;

  if (!kn->kn_fop->f_isfd) {
    struct knote **spare = nullptr;
    spin_lock(&fdp->file_lock);
    // vzalloc may sleep, so the hash is allocated without file_lock and the pointer tested again;
    // a spare that came too late is freed. Once installed, the hash stays as long as the table, so
    // it is present when indexed below.
    bool have = fdp->knote_table->kt_hash != nullptr;
    spin_unlock(&fdp->file_lock);
    if (!have) {
      spare = (struct knote **)vzalloc(KN_HASHSIZE * sizeof(struct knote *));
      if (!spare) return -ENOMEM;
    }
    spin_lock(&fdp->file_lock);
    kt = fdp->knote_table;
    if (!kt->kt_hash && spare) {
      kt->kt_hash = spare;
      kt->kt_hashmask = KN_HASHMASK;
      spare = nullptr;
    }
    // The filter was attached before this call, so a one-shot knote may have fired, been reported
    // and been dropped already. Linking it now would leave a finished knote in the table. The
    // registration still counts as a success.
    if (test_bit(KNF_DROPPING, &kn->kn_flags)) {
      spin_unlock(&fdp->file_lock);
      if (spare) vfree(spare);
      return 0;
    }
    struct knote **head = &kt->kt_hash[kn_hash(kn->kn_kevent.ident, kt->kt_hashmask)];
    kn->kn_link = *head;
    *head = kn;
    set_bit(KNF_ONLIST, &kn->kn_flags);
    atomic_inc(&kn->kn_refcnt);
    spin_unlock(&fdp->file_lock);
    if (spare) vfree(spare);
    return 0;
  }

  unsigned long fd = kn->kn_kevent.ident;
  for (;;) {
    spin_lock(&fdp->file_lock);
    kt = fdp->knote_table;
    if (fd < (unsigned long)kt->kt_size) break;  // locked
    int oldsize = kt->kt_size;
    spin_unlock(&fdp->file_lock);

    int newsize = oldsize;
    while ((unsigned long)newsize <= fd) newsize += KN_ARRAY_STEP;
    struct knote **na = kt_array_alloc(newsize);
    if (!na) return -ENOMEM;
    int nasize = newsize;
    spin_lock(&fdp->file_lock);
    kt = fdp->knote_table;
    // The array is replaced only if it is still too small. Afterwards na and nasize name the array
    // to discard, either the old one or the unused new one; they must match, because kt_array_free
    // picks kfree or vfree by the size.
    if (kt->kt_size < newsize) {
      if (kt->kt_size) memcpy(na, kt->kt_array, kt->kt_size * sizeof(struct knote *));
      struct knote **old = kt->kt_array;
      int oldn = kt->kt_size;
      kt->kt_array = na;
      kt->kt_size = newsize;
      na = old;
      nasize = oldn;
    }
    spin_unlock(&fdp->file_lock);
    kt_array_free(na, nasize);
  }

  // file_lock held.
  int err = 0;
  if (test_bit(KNF_DROPPING, &kn->kn_flags)) {
    err = 0;
  } else if (fcheck_files(fdp, (unsigned int)fd) != kn->kn_fp) {
    // The descriptor was closed or reused since the fget in kqueue_register. That close may have
    // emptied the slot already, and a knote linked now would be missed by it.
    err = -EBADF;
  } else {
    kn->kn_link = kt->kt_array[fd];
    kt->kt_array[fd] = kn;
    set_bit(KNF_ONLIST, &kn->kn_flags);
    atomic_inc(&kn->kn_refcnt);
  }
  spin_unlock(&fdp->file_lock);
  return err;
}

// Takes kn off its queue's active list. The caller holds a reference; kq_scansem keeps a
// running collection from holding the knote on its private list meanwhile.
static void knote_dequeue(struct knote *kn, bool have_scansem) {
  struct kqueue *kq = kn->kn_kq;
  unsigned long flags;
  bool was = false;

  // A collection may take the knote off while we wait here, so KN_QUEUED is tested after both
  // locks are held. Teardown passes have_scansem because a second down would never return.
  if (!have_scansem) down(&kq->kq_scansem);
  spin_lock_irqsave(&kq->kq_lock, flags);
  if (knote_status(kn) & KN_QUEUED) {
    list_del_init(&kn->kn_tqe);
    knote_status_clear(kn, KN_QUEUED);
    kq_count_add(kq, -1);
    was = true;
  }
  spin_unlock_irqrestore(&kq->kq_lock, flags);
  if (!have_scansem) up(&kq->kq_scansem);
  if (was) knote_put(kn);
}

// Uses up the caller's reference. KNF_DROPPING lets the first caller alone take the knote out of
// the table and off the active list, releasing their references; a later caller gives back just
// its own.
void knote_drop(struct knote *kn) {
  struct kqueue *kq = kn->kn_kq;
  unsigned long flags;

  if (!(knote_status(kn) & KN_DYING)) {
    spinlock_t *l = knote_lock(kn, &flags);
    knote_status_set(kn, KN_DYING);
    spin_unlock_irqrestore(l, flags);
  }
  if (!test_and_set_bit(KNF_DROPPING, &kn->kn_flags)) {
    if (test_bit(KNF_ONLIST, &kn->kn_flags)) {
      struct files_struct *fdp = kq->kq_fdp;
      bool unlinked = false;
      spin_lock(&fdp->file_lock);
      if (fdp->knote_table && knote_table_unlink(fdp->knote_table, kn))
        unlinked = test_and_clear_bit(KNF_ONLIST, &kn->kn_flags);
      spin_unlock(&fdp->file_lock);
      if (unlinked) knote_put(kn);
    }
    if (knote_status(kn) & KN_QUEUED) knote_dequeue(kn, false);
  }
  knote_put(kn);
}

// Drops a knote whose table reference the caller took over (descriptor close, teardown).
static void knote_dropclose(struct knote *kn, bool queue_going) {
  unsigned long flags;

  // The filter is detached now and not at the last reference, so the event source lets go even
  // while another thread still holds the knote. Test and mark share one hold of the lock, which
  // keeps f_detach from running twice.
  if ((knote_status(kn) & (KN_DETACHED | KN_DYING)) != (KN_DETACHED | KN_DYING)) {
    spinlock_t *l = knote_lock(kn, &flags);
    if (!(knote_status(kn) & KN_DETACHED) && kn->kn_fop->f_detach) kn->kn_fop->f_detach(kn);
    knote_status_set(kn, KN_DETACHED | KN_DYING);
    spin_unlock_irqrestore(l, flags);
  }
  // A queue being torn down holds kq_scansem already; its knotes are still unlinked from
  // kq_head so that no dangling link stays on the list.
  if (knote_status(kn) & KN_QUEUED) knote_dequeue(kn, queue_going);
  knote_put(kn);
}

// ---- Descriptor-close hooks -------------------------------------------------------

struct knote *knote_fdclose(struct files_struct *files, int fd) {
  // Takes no lock, though slots change under file_lock elsewhere, so the caller must hold it. The
  // knotes keep the table's reference until knote_release, which has to run without that lock
  // because it can sleep on kq_scansem.
  struct knote_table *kt = files->knote_table;
  if (!kt || fd < 0 || fd >= kt->kt_size) return nullptr;
  struct knote *list = kt->kt_array[fd];
  kt->kt_array[fd] = nullptr;
  return list;
}

void knote_release(struct knote *list) {
  while (list) {
    struct knote *kn = list;
    // Read before knote_dropclose, which may free kn.
    list = kn->kn_link;
    kn->kn_link = nullptr;
    clear_bit(KNF_ONLIST, &kn->kn_flags);
    knote_dropclose(kn, false);
  }
}

// ---- Registration -----------------------------------------------------------------

static const struct filterops *kq_find_dynfilt(int filter) {
  // Walked without a lock; the acquire loads order the reads of a filter's fields after the read
  // of the link that led to it.
  struct list_head *pos = __atomic_load_n(&kq_dynfilt_ops.next, __ATOMIC_ACQUIRE);
  while (pos != &kq_dynfilt_ops) {
    struct filterops *f = list_entry(pos, struct filterops, f_link);
    if (f->f_filter == filter) return f;
    pos = __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE);
  }
  return nullptr;
}

// Queues of one process share the chains, so kn_kq is compared as well. The reference is taken
// under file_lock, while the table's own still holds the knote. Dying knotes are passed over, so a
// new one can be registered while the old one goes away.
static struct knote *knote_lookup(struct kqueue *kq, const struct filterops *fops, const struct kevent *kev) {
  struct files_struct *fdp = kq->kq_fdp;
  struct knote *found = nullptr;
  spin_lock(&fdp->file_lock);
  struct knote_table *kt = fdp->knote_table;
  struct knote *chain = nullptr;
  if (kt) {
    if (fops->f_isfd) {
      if (kev->ident < (uintptr_t)kt->kt_size) chain = kt->kt_array[kev->ident];
    } else if (kt->kt_hashmask) {
      chain = kt->kt_hash[kn_hash(kev->ident, kt->kt_hashmask)];
    }
  }
  for (struct knote *kn = chain; kn; kn = kn->kn_link) {
    if (kn->kn_kq == kq && kn->kn_kevent.filter == kev->filter && kn->kn_kevent.ident == kev->ident &&
        !(knote_status(kn) & KN_DYING)) {
      atomic_inc(&kn->kn_refcnt);
      found = kn;
      break;
    }
  }
  spin_unlock(&fdp->file_lock);
  return found;
}

// kq_regsem is held from lookup to link, so two threads adding the same filter and ident cannot
// both create a knote. EV_ADD is tested before EV_DELETE, so a record with both adds or updates.
// The caller's record is altered: a creation clears its fflags and data.
int kqueue_register(struct kqueue *kq, struct kevent *kev) {
  const struct filterops *fops;
  struct file *fp = nullptr;
  struct knote *kn;
  unsigned long flags;
  int error = 0;

  if (kev->filter < 0) {
    if (kev->filter < -EVFILT_SYSCOUNT) return -EINVAL;
    // The complement turns negative filter numbers into slots: -1 gives 0, -2 gives 1, and
    // -EVFILT_SYSCOUNT gives the last one, EVFILT_SYSCOUNT - 1.
    fops = kq_sysfilt_ops[~kev->filter];
  } else {
    fops = kq_find_dynfilt(kev->filter);
  }
  if (!fops) return -EINVAL;

  if (fops->f_isfd) {
    // A descriptor above INT_MAX would be truncated to another one.
    if (kev->ident > (uintptr_t)INT_MAX) return -EBADF;
    fp = fget((unsigned int)kev->ident);
    if (!fp) return -EBADF;
  }

  down(&kq->kq_regsem);
  if (__atomic_load_n(&kq->kq_dead, __ATOMIC_SEQ_CST)) {
    error = -EBADF;
    goto out;
  }

  kn = knote_lookup(kq, fops, kev);
  if (!kn && !(kev->flags & EV_ADD)) {
    error = -ENOENT;
    goto out;
  }

  if (!kn) {
    kn = (struct knote *)kmem_cache_zalloc(knote_cache, GFP_KERNEL);
    if (!kn) {
      error = -ENOMEM;
      goto out;
    }
    atomic_inc(&kn_alloc_count);
    atomic_set(&kn->kn_refcnt, 1);
    spin_lock_init(&kn->kn_lock);
    kn->kn_lockp = &kn->kn_lock;
    INIT_LIST_HEAD(&kn->kn_tqe);
    kn->kn_fp = fp;
    // The knote owns the file reference from here and knote_free gives it back; the null keeps the
    // exit path from doing so too.
    fp = nullptr;
    kn->kn_fop = fops;
    kn->kn_kq = kq;
    kqueue_get(kq);
    // The requested values are kept apart as inputs, because filters write their results to fflags
    // and data of kn_kevent.
    kn->kn_sfflags = kev->fflags;
    kn->kn_sdata = kev->data;
    kev->fflags = 0;
    kev->data = 0;
    kn->kn_kevent = *kev;

    error = fops->f_attach(kn);
    if (error) {
      // Marked detached so that knote_free does not call f_detach for a filter that never
      // attached. f_free still runs if the attach had set kn_hook.
      knote_status_set(kn, KN_DETACHED | KN_DYING);
      knote_drop(kn);
      goto out;
    }
    error = knote_attach(kn, kq);
    if (error) {
      knote_drop(kn);
      goto out;
    }
  } else if (kev->flags & EV_FLAG1) {
    // A kernel registration owns its knote's data: one that meets a live knote would only
    // change the other's udata and never see its own event.
    knote_put(kn);
    error = -EBUSY;
    goto out;
  } else if (kev->flags & EV_ADD) {
    // The new values pass the checks the attach made; refused, the knote keeps its own.
    if (kn->kn_fop == &timer_filtops && (error = filt_timer_period_check(kev->data)) != 0) {
      knote_put(kn);
      goto out;
    }
    spinlock_t *l = knote_lock(kn, &flags);
    // An update replaces fflags, data and udata; the flags given at creation stay. The filter is
    // asked at once, since the new values may already be met. If they are not, a queued knote
    // stays queued and kq_collect sorts it out.
    kn->kn_sfflags = kev->fflags;
    kn->kn_sdata = kev->data;
    kn->kn_kevent.udata = kev->udata;
    if (kn->kn_fop->f_event(kn, KNOTE_HINT_UPDATE)) knote_activate(kn);
    spin_unlock_irqrestore(l, flags);
  } else if (kev->flags & EV_DELETE) {
    knote_drop(kn);  // also releases the lookup's reference
    goto out;
  }

  // A queued knote is not taken off the list here; kq_collect finds the mark and does it.
  // EV_ENABLE comes second, so a record with both leaves the knote enabled.
  if ((kev->flags & EV_DISABLE) && !(knote_status(kn) & KN_DISABLED)) {
    spinlock_t *l = knote_lock(kn, &flags);
    knote_status_set(kn, KN_DISABLED);
    spin_unlock_irqrestore(l, flags);
  }
  if ((kev->flags & EV_ENABLE) && (knote_status(kn) & KN_DISABLED)) {
    spinlock_t *l = knote_lock(kn, &flags);
    knote_status_clear(kn, KN_DISABLED);
    u32 st = knote_status(kn);
    // KN_ACTIVE is left from an event while disabled or from an EV_DISPATCH report. If no
    // collection ran since the disable, the knote may still be queued and needs nothing more.
    if ((st & KN_ACTIVE) && !(st & (KN_QUEUED | KN_DYING))) knote_enqueue(kn);
    spin_unlock_irqrestore(l, flags);
  }
  knote_put(kn);

out:
  if (fp) fput(fp);
  up(&kq->kq_regsem);
  return error;
}

// ---- Teardown (the kqueue file's flush) -------------------------------------------

static void knote_collect_chain(struct knote **pp, struct kqueue *kq, struct knote **out) {
  // Runs under file_lock. The knotes of kq move to out through the same kn_link, together with the
  // table's references; those of other queues keep their order.
  while (*pp) {
    struct knote *kn = *pp;
    if (kn->kn_kq == kq) {
      *pp = kn->kn_link;
      clear_bit(KNF_ONLIST, &kn->kn_flags);
      kn->kn_link = *out;
      *out = kn;
    } else {
      pp = &kn->kn_link;
    }
  }
}

void kqueue_teardown(struct kqueue *kq) {
  struct files_struct *fdp = kq->kq_fdp;
  struct knote *dropped = nullptr;
  struct knote_table *dead_kt = nullptr;

  down(&kq->kq_regsem);
  down(&kq->kq_scansem);
  // With both semaphores held, no registration or collection is running, and later ones find
  // kq_dead set. The exchange lets just the first close go on.
  if (__atomic_exchange_n(&kq->kq_dead, 1, __ATOMIC_SEQ_CST)) {
    up(&kq->kq_scansem);
    up(&kq->kq_regsem);
    return;
  }

  spin_lock(&fdp->file_lock);
  struct knote_table *kt = fdp->knote_table;
  if (kt) {
    for (int i = 0; i < kt->kt_size; i++) knote_collect_chain(&kt->kt_array[i], kq, &dropped);
    if (kt->kt_hash)
      for (unsigned long b = 0; b <= kt->kt_hashmask; b++) knote_collect_chain(&kt->kt_hash[b], kq, &dropped);
  }
  spin_unlock(&fdp->file_lock);

  while (dropped) {
    struct knote *kn = dropped;
    dropped = kn->kn_link;
    kn->kn_link = nullptr;
    knote_dropclose(kn, true);
  }

  spin_lock(&fdp->file_lock);
  kt = fdp->knote_table;
  // Each live queue counts once, and each has removed its knotes before it gets here, so at 0 the
  // table is empty. It is unhooked under the lock and freed outside it.
  if (kt && --kt->kt_kqcount == 0) {
    fdp->knote_table = nullptr;
    dead_kt = kt;
  }
  spin_unlock(&fdp->file_lock);
  if (dead_kt) knote_table_free(dead_kt);

  up(&kq->kq_scansem);
  up(&kq->kq_regsem);
  wake_up_all(&kq->kq_sleep);  // a kevent asleep on this queue returns -EBADF
}

// ---- kqueue() -------------------------------------------------------------------------

SYSCALL_DEFINE0(kqueue) {
  struct files_struct *fdp = current->files;
  struct knote_table *spare = nullptr;

  struct kqueue *kq = (struct kqueue *)kzalloc(sizeof(*kq), GFP_KERNEL);
  if (!kq) return -ENOMEM;
  INIT_LIST_HEAD(&kq->kq_head);
  spin_lock_init(&kq->kq_lock);
  init_waitqueue_head(&kq->kq_sleep);
  sema_init(&kq->kq_scansem, 1);
  sema_init(&kq->kq_regsem, 1);
  kq->kq_fdp = fdp;
  atomic_set(&kq->kq_refcnt, 1);

  struct file *fp = kqfs_new_file(kq);
  if (IS_ERR(fp)) {
    kfree(kq);
    return PTR_ERR(fp);
  }
  // From here the file owns the queue: its release drops the last reference.
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0) {
    fput(fp);
    return fd;
  }

  // kzalloc may sleep, so it runs without file_lock and the pointer is tested again. The loop is
  // left with the lock held. A new table is all zero; its array and hash come with the first
  // registrations that need them.
  for (;;) {
    spin_lock(&fdp->file_lock);
    if (fdp->knote_table || spare) break;
    spin_unlock(&fdp->file_lock);
    spare = (struct knote_table *)kzalloc(sizeof(*spare), GFP_KERNEL);
    if (!spare) {
      put_unused_fd(fd);
      fput(fp);
      return -ENOMEM;
    }
  }
  if (!fdp->knote_table) {
    fdp->knote_table = spare;
    spare = nullptr;
  }
  // Counted after the last step that can fail: the error paths above just release the file, and it
  // is teardown that lowers this count.
  fdp->knote_table->kt_kqcount++;
  spin_unlock(&fdp->file_lock);
  kfree(spare);

  // Last, because other threads can use the descriptor as soon as it is installed.
  fd_install(fd, fp);
  return fd;
}

// ---- Start-up ---------------------------------------------------------------------

long __x64_sys_kqueue(const struct pt_regs *);
long __ia32_sys_kqueue(const struct pt_regs *);
long __x64_sys_kevent(const struct pt_regs *);
long __ia32_sys32_kevent(const struct pt_regs *);

int __init kq_module_init(void) {
  // Both slots must still hold the kernel's placeholder, so that a call already installed there is
  // not overwritten.
  if (sys_call_table[__NR_kqueue] != sys_ni_syscall || sys_call_table[__NR_kevent] != sys_ni_syscall) {
    pr_err("Tolva kqueue init failed - syscall table not empty\n");
    return -EEXIST;
  }
  knote_cache = kmem_cache_create("knote", sizeof(struct knote), 0, 0, nullptr);
  if (!knote_cache) {
    pr_err("Tolva kqueue init failed - knote alloc fail\n");
    return -ENOMEM;
  }
  int err = init_kq_fs();
  if (err) {
    pr_err("Tolva kqueue init failed - init fs fail\n");
    kmem_cache_destroy(knote_cache);
    knote_cache = nullptr;
    return err;
  }

  kqueue_fop_hook = &kqueue_fops;
  prev_kqueue_hook = kqueue_hook;
  kqueue_hook = &kqueue_funcs;

  kq_filters_init();

  // The entry points go in last, so that no call arrives before the cache, the file system, the
  // close hooks and the filters are set up.
  sys_call_table[__NR_kqueue] = __x64_sys_kqueue;
  sys_call_table[__NR_kevent] = __x64_sys_kevent;
  ia32_sys_call_table[__NR_kqueue] = __ia32_sys_kqueue;
  ia32_sys_call_table[__NR_kevent] = __ia32_sys32_kevent;
  pr_info("Tolva kqueue initialized\n");
  return 0;
}
device_initcall(kq_module_init);
