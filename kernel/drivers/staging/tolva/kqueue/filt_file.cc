// Filter tables and lookup lists, the glue that hooks knotes on kernel wait queues, the
// descriptor filters' attach and the kqueue-on-kqueue filter.
#include "kqueue_internal.h"

#include "linux/fs.h"
#include "linux/mutex.h"
#include "linux/slab.h"

// Connects knotes to what they watch. For a descriptor, filt_fileattach picks an attach function
// by file type, from lists searched without a lock and changed under kq_filterlock. That function
// gives the knote its real filter and hooks it on a wait queue. From then on a wake-up or a
// knote() call on that queue runs the filter's f_event under the queue's lock and activates the
// knote if it returns nonzero. Kqueues watched by kqueues take the same path, after a check that
// the new watch closes no cycle.
const struct filterops file_filtops = {{}, 0, 1, filt_fileattach, nullptr, nullptr, nullptr, nullptr};

// Indexed by -filter - 1, so EVFILT_TIMER, -7, is slot 6. A null slot is a number with no filter.
const struct filterops *kq_sysfilt_ops[EVFILT_SYSCOUNT] = {
    &file_filtops,   // -1 EVFILT_READ
    &file_filtops,   // -2 EVFILT_WRITE
    nullptr,         // -3
    nullptr,         // -4
    &proc_filtops,   // -5 EVFILT_PROC
    nullptr,         // -6
    &timer_filtops,  // -7 EVFILT_TIMER
    &file_filtops,   // -8 EVFILT_SKSHUTDOWN
};

DEFINE_SPINLOCK(kq_filterlock);
LIST_HEAD(kq_dynfilt_ops);
LIST_HEAD(kq_dynsock_kqf);
LIST_HEAD(kq_dynfile_kqf);

// ---- Lock-free lookup lists ---------------------------------------------------------
// Writers hold kq_filterlock. An entry is linked completely before the release store that
// makes it reachable; a removed entry keeps its forward link, so a lookup standing on it
// walks on into the list.

static void kq_list_publish_tail(struct list_head *n, struct list_head *head) {
  struct list_head *prev = head->prev;
  n->next = head;
  n->prev = prev;
  __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
  // Lookups follow next links alone, so the back links need no ordered store.
  head->prev = n;
}

static void kq_list_unpublish(struct list_head *e) {
  // Does not wait for lookups in progress: the owner must keep the entry's memory valid until they
  // have moved on.
  __atomic_store_n(&e->prev->next, e->next, __ATOMIC_RELEASE);
  e->next->prev = e->prev;
  e->prev = nullptr;  // the forward link stays for lookups standing on this entry
}

int kqueue_add_filterops(struct filterops *fops) {
  // Negative numbers belong to the fixed table kq_sysfilt_ops and cannot be added here.
  if (fops->f_filter < 0) return -EINVAL;
  spin_guard g(&kq_filterlock);
  struct filterops *f;
  list_for_each_entry(f, &kq_dynfilt_ops, f_link) {
    if (f->f_filter == fops->f_filter) return -EEXIST;
  }
  kq_list_publish_tail(&fops->f_link, &kq_dynfilt_ops);
  return 0;
}

void kqueue_del_filterops(struct filterops *fops) {
  if (fops->f_filter < 0) return;
  spin_guard g(&kq_filterlock);
  struct filterops *f;
  // Searching by address first makes deleting an absent entry harmless; unpublishing one twice
  // would go through its null prev.
  list_for_each_entry(f, &kq_dynfilt_ops, f_link) {
    if (f == fops) {
      kq_list_unpublish(&fops->f_link);
      return;
    }
  }
}

static int kq_kqf_add(struct list_head *list, struct kqfilter_entry *e) {
  spin_guard g(&kq_filterlock);
  struct kqfilter_entry *k;
  list_for_each_entry(k, list, kf_link) {
    // One entry per ops pointer, so a lookup has at most one match.
    if (k->kf_ops == e->kf_ops) return -EEXIST;
  }
  kq_list_publish_tail(&e->kf_link, list);
  return 0;
}

static void kq_kqf_del(struct list_head *list, struct kqfilter_entry *e) {
  spin_guard g(&kq_filterlock);
  struct kqfilter_entry *k;
  list_for_each_entry(k, list, kf_link) {
    if (k == e) {
      kq_list_unpublish(&e->kf_link);
      return;
    }
  }
}

static kqfilter_fn kq_kqf_find(struct list_head *list, const void *ops) {
  // The acquire loads pair with the release store in kq_list_publish_tail: an entry reached here
  // already has its next link and fields filled in.
  struct list_head *pos = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE);
  while (pos != list) {
    struct kqfilter_entry *k = list_entry(pos, struct kqfilter_entry, kf_link);
    if (k->kf_ops == ops) return k->kf_kqfilter;
    pos = __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE);
  }
  return nullptr;
}

int kqueue_add_sock_kqfilter(struct kqfilter_entry *e) { return kq_kqf_add(&kq_dynsock_kqf, e); }
void kqueue_del_sock_kqfilter(struct kqfilter_entry *e) { kq_kqf_del(&kq_dynsock_kqf, e); }
kqfilter_fn kqueue_find_sock_kqfilter(const void *proto_ops) { return kq_kqf_find(&kq_dynsock_kqf, proto_ops); }
int kqueue_add_file_kqfilter(struct kqfilter_entry *e) { return kq_kqf_add(&kq_dynfile_kqf, e); }
void kqueue_del_file_kqfilter(struct kqfilter_entry *e) { kq_kqf_del(&kq_dynfile_kqf, e); }
kqfilter_fn kqueue_find_file_kqfilter(const struct file_operations *fops) { return kq_kqf_find(&kq_dynfile_kqf, fops); }

// ---- Wait-queue glue ------------------------------------------------------------------

int knote_wqdispatch(wait_queue_t *wait, unsigned, int, void *) {
  struct knote *kn = container_of(wait, struct knote, kn_wait);
  if (kn->kn_fop->f_event(kn, KNOTE_HINT_WAKEUP)) knote_activate(kn);
  // The entry is queued as non-exclusive, so this result never uses up a wake-up meant for an
  // exclusive waiter.
  return 1;
}

void knote_wqattach(struct knote *kn, wait_queue_head_t *head) {
  unsigned long flags;
  // kn_lockp names the lock covering the knote: the queue head's while it is hooked, its own
  // kn_lock again after knote_wqdetach.
  __atomic_store_n(&kn->kn_lockp, &head->lock, __ATOMIC_RELEASE);
  init_waitqueue_func_entry(&kn->kn_wait, knote_wqdispatch);
  spin_lock_irqsave(&head->lock, flags);
  __add_wait_queue(head, &kn->kn_wait);
  smp_mb();  // either the waker sees the entry or this event sees the waker's state
  // A condition that was already true before hooking causes no wake-up, so the filter is asked
  // once here.
  if (kn->kn_fop->f_event(kn, KNOTE_HINT_ATTACH)) knote_activate(kn);
  spin_unlock_irqrestore(&head->lock, flags);
}

void knote_wqdetach(struct knote *kn) {
  // Takes no lock itself: the caller holds the queue head's, as is the case inside f_event, and
  // must not detach twice.
  BUG_ON(knote_status(kn) & KN_DETACHED);
  list_del(&kn->kn_wait.task_list);
  knote_status_set(kn, KN_DETACHED);
  __atomic_store_n(&kn->kn_lockp, &kn->kn_lock, __ATOMIC_RELEASE);
}

void knote(wait_queue_head_t *head, long hint) {
  unsigned long flags;
  wait_queue_t *w, *n;
  spin_lock_irqsave(&head->lock, flags);
  // The safe form is needed because f_event may unhook the knote being visited, as the process
  // filter does on NOTE_EXIT.
  list_for_each_entry_safe(w, n, &head->task_list, task_list) {
    // Ordinary sleepers share the queue; only entries with this function are embedded in a knote,
    // so container_of is valid for no others.
    if (w->func != knote_wqdispatch) continue;
    struct knote *kn = container_of(w, struct knote, kn_wait);
    if (kn->kn_fop->f_event(kn, hint)) knote_activate(kn);
  }
  spin_unlock_irqrestore(&head->lock, flags);
}

long knote_dump(wait_queue_head_t *head, u8 tag, char *buf, char *end) {
  unsigned long flags;
  wait_queue_t *w;
  char *p = buf;
  long ret;
  if (!head) return 0;
  spin_lock_irqsave(&head->lock, flags);
  list_for_each_entry(w, &head->task_list, task_list) {
    if (w->func != knote_wqdispatch) continue;
    struct knote *kn = container_of(w, struct knote, kn_wait);
    // Each record takes 8 bytes. A 20-byte buffer holds two, and a third knote makes the whole
    // dump return -1 rather than a short count.
    if (end - p < 8) {
      spin_unlock_irqrestore(&head->lock, flags);
      return -1;
    }
    u16 filter = (u16)kn->kn_kevent.filter, evflags = kn->kn_kevent.flags, status = (u16)knote_status(kn);
    memcpy(p + 0, &filter, 2);
    memcpy(p + 2, &evflags, 2);
    memcpy(p + 4, &status, 2);
    p[6] = (char)tag;
    // Only reports whether the filter would fire; the knote is not activated.
    p[7] = (char)(kn->kn_fop->f_event(kn, KNOTE_HINT_SCAN) ? 1 : 0);
    p += 8;
  }
  ret = p - buf;
  spin_unlock_irqrestore(&head->lock, flags);
  return ret;
}

// ---- Descriptor filters ----------------------------------------------------------------

int filt_fileattach(struct knote *kn) {
  struct file *fp = kn->kn_fp;
  struct inode *inode = file_inode(fp);
  kqfilter_fn fn;
  if (inode && S_ISSOCK(inode->i_mode))
    fn = filt_sock_lookup(kn);
  else
    fn = kqueue_find_file_kqfilter(fp->f_op);
  if (!fn) return -EOPNOTSUPP;
  // file_filtops has no f_event, so fn must set kn_fop before hooking the knote, as
  // kqueue_kqfilter does.
  return fn(fp, kn);
}

// ---- Kqueue on kqueue ------------------------------------------------------------------
// A queue watching itself, or a cycle of queues, would re-take kq_lock and kq_sleep's lock
// in its own wake-up. The watch edges are kept here and a registration closing a cycle is
// refused.

struct kq_watch {
  struct list_head link;
  // Both pointers are only compared, never followed, and hold no reference.
  struct kqueue *watcher;
  struct kqueue *watched;
};
static DEFINE_MUTEX(kq_watch_mutex);
static LIST_HEAD(kq_watches);

// Depth-first search along the edges, with kq_watch_mutex held. It ends because the stored edges
// never form a cycle. If A watches B and B watches C, a request by C to watch A asks whether A
// reaches C, finds it through B, and is refused.
static bool kq_watch_reaches(struct kqueue *from, struct kqueue *to) {
  if (from == to) return true;
  struct kq_watch *w;
  list_for_each_entry(w, &kq_watches, link) {
    if (w->watcher == from && kq_watch_reaches(w->watched, to)) return true;
  }
  return false;
}

static int filt_kqueue(struct knote *kn, long) {
  struct kqueue *watched = (struct kqueue *)kn->kn_fp->private_data;
  kn->kn_kevent.data = watched ? __atomic_load_n(&watched->kq_count, __ATOMIC_SEQ_CST) : 0;
  return kn->kn_kevent.data > 0;
}

static void filt_kqueue_free(struct knote *kn) {
  struct kq_watch *w = (struct kq_watch *)kn->kn_hook;
  // The mutex can sleep, so this must not run under a wait queue's lock.
  mutex_lock(&kq_watch_mutex);
  list_del(&w->link);
  mutex_unlock(&kq_watch_mutex);
  kfree(w);
}

const struct filterops kqread_filtops = {{}, 0, 1, nullptr, knote_wqdetach, filt_kqueue, nullptr, filt_kqueue_free};

int kqueue_kqfilter(struct file *fp, struct knote *kn) {
  if (kn->kn_kevent.filter != EVFILT_READ) return -EOPNOTSUPP;
  struct kqueue *watched = (struct kqueue *)fp->private_data;
  if (!watched) return -EBADF;
  struct kq_watch *w = (struct kq_watch *)kmalloc(sizeof(*w), GFP_KERNEL);
  if (!w) return -ENOMEM;
  w->watcher = kn->kn_kq;
  w->watched = watched;
  mutex_lock(&kq_watch_mutex);
  // The check and the insertion share one hold of the mutex; otherwise A watching B and B watching
  // A could both pass and form a cycle.
  if (kq_watch_reaches(watched, kn->kn_kq)) {
    mutex_unlock(&kq_watch_mutex);
    kfree(w);
    return -EINVAL;
  }
  list_add(&w->link, &kq_watches);
  mutex_unlock(&kq_watch_mutex);
  // kn_hook and kn_fop must be set before knote_wqattach, which calls f_event at once. The knote
  // now owns the edge, and filt_kqueue_free releases it.
  kn->kn_hook = w;
  kn->kn_fop = &kqread_filtops;
  knote_wqattach(kn, &watched->kq_sleep);
  return 0;
}

// Static because the lookup list links these entries in place.
static struct kqfilter_entry file_kqfilter_tbl[] = {
    {{}, &kqueue_fops, kqueue_kqfilter},
};

int kq_filters_init(void) {
  for (auto &e : file_kqfilter_tbl) kqueue_add_file_kqfilter(&e);
  return kq_sock_filters_init();
}
