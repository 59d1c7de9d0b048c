// kevent(): the change phase, waiting and collection, with the copy operations of the
// native and the 32-bit caller.
#include <ctime>

#include "kqueue_internal.h"
#include "linux/compat.h"
#include "linux/fdtable.h"
#include "linux/file.h"
#include "linux/jiffies.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"

// Runs one kevent() call for native and 32-bit callers alike: kevent_common works on widened
// arguments, and a kevent_copyops table hides the caller's record layout. kevent_run first passes
// the changes to kqueue_register in batches of KQ_BATCH, and goes on to wait only when none failed
// and there is room for events. kq_wait sleeps until kq_count is above zero; kq_collect then moves
// the whole queue to a private list under kq_scansem, sorts out stale knotes and copies the rest
// to the caller. A round that yields nothing leads back to kq_wait with the time that is left.
#define KQ_BATCH 8

// ---- Copy operations ----------------------------------------------------------------

static long kq_copyin_native(struct kevent *kev, const void __user *up, int count, int *error) {
  unsigned long n = (unsigned long)count * sizeof(struct kevent);
  *error = copy_from_user(kev, up, n) ? -EFAULT : 0;
  return (long)n;
}

static long kq_copyout_native(void __user *up, const struct kevent *kev, int count, int *error) {
  unsigned long n = (unsigned long)count * sizeof(struct kevent);
  *error = copy_to_user(up, kev, n) ? -EFAULT : 0;
  return (long)n;
}

// 32-bit records: ident, data and udata are widened by zero extension.
static long kq_copyin32(struct kevent *kev, const void __user *up, int count, int *error) {
  const char __user *p = (const char __user *)up;
  *error = 0;
  for (int i = 0; i < count; i++, p += KEVENT32_SIZE) {
    u32 ident, fflags, data, udata;
    s16 filter;
    u16 flags;
    if (get_user(ident, (const u32 __user *)(p + 0)) || get_user(filter, (const s16 __user *)(p + 4)) ||
        get_user(flags, (const u16 __user *)(p + 6)) || get_user(fflags, (const u32 __user *)(p + 8)) ||
        get_user(data, (const u32 __user *)(p + 12)) || get_user(udata, (const u32 __user *)(p + 16))) {
      *error = -EFAULT;
      // Only whole records before the fault count, so a fault at index 2 returns 2 *
      // KEVENT32_SIZE. kevent_run looks at *error first and applies nothing from such a batch.
      return (long)i * KEVENT32_SIZE;
    }
    kev[i].ident = ident;
    kev[i].filter = filter;
    kev[i].flags = flags;
    kev[i].fflags = fflags;
    kev[i].data = (intptr_t)(u64)data;
    kev[i].udata = compat_ptr(udata);
  }
  return (long)count * KEVENT32_SIZE;
}

static long kq_copyout32(void __user *up, const struct kevent *kev, int count, int *error) {
  char __user *p = (char __user *)up;
  *error = 0;
  for (int i = 0; i < count; i++, p += KEVENT32_SIZE) {
    if (put_user((u32)kev[i].ident, (u32 __user *)(p + 0)) || put_user(kev[i].filter, (s16 __user *)(p + 4)) ||
        put_user(kev[i].flags, (u16 __user *)(p + 6)) || put_user(kev[i].fflags, (u32 __user *)(p + 8)) ||
        put_user((u32)kev[i].data, (u32 __user *)(p + 12)) ||
        put_user((u32)(unsigned long)kev[i].udata, (u32 __user *)(p + 16))) {
      *error = -EFAULT;
      return (long)i * KEVENT32_SIZE;
    }
  }
  return (long)count * KEVENT32_SIZE;
}

// recsize lets kevent_run step over changes already processed, and tssize tells kq_read_timeout
// which timespec layout to read.
const struct kevent_copyops kq_native_copyops = {kq_copyin_native, kq_copyout_native, sizeof(struct kevent),
                                                 sizeof(struct timespec)};
const struct kevent_copyops kq_compat_copyops = {kq_copyin32, kq_copyout32, KEVENT32_SIZE,
                                                 sizeof(struct compat_timespec)};

// ---- Timeout, waiting and collection ------------------------------------------------

static inline int kq_count_read(struct kqueue *kq) { return __atomic_load_n(&kq->kq_count, __ATOMIC_SEQ_CST); }
static inline bool kq_is_dead(struct kqueue *kq) { return __atomic_load_n(&kq->kq_dead, __ATOMIC_SEQ_CST); }

// Reads the caller's timespec: MAX_SCHEDULE_TIMEOUT without one, 0 for a zero one, else
// jiffies rounded up.
static long kq_read_timeout(const void __user *uts, const struct kevent_copyops *ops, long *timeo) {
  struct timespec ts = {};
  if (!uts) {
    *timeo = MAX_SCHEDULE_TIMEOUT;
    return 0;
  }
  if (ops->tssize == sizeof(struct compat_timespec)) {
    struct compat_timespec cts;
    if (copy_from_user(&cts, uts, sizeof(cts))) return -EFAULT;
    ts.tv_sec = cts.tv_sec;
    ts.tv_nsec = cts.tv_nsec;
  } else if (copy_from_user(&ts, uts, sizeof(ts))) {
    return -EFAULT;
  }
  if (!timespec_valid(&ts)) return -EINVAL;
  *timeo = (ts.tv_sec == 0 && ts.tv_nsec == 0) ? 0 : (long)timespec_to_jiffies(&ts);
  return 0;
}

// 1 when knotes are queued, 0 when the time is up, or -EINTR / -EBADF.
static long kq_wait(struct kqueue *kq, long *timeo) {
  if (kq_is_dead(kq)) return -EBADF;
  // Tested before the timeout, so that a zero timeout still reports what is queued already.
  if (kq_count_read(kq) > 0) return 1;
  if (*timeo == 0) return 0;

  // On kq_sleep before kq_count is tested again: an activation raises the count first and
  // wakes afterwards, so no wake-up is lost without holding kq_lock across the sleep.
  DECLARE_WAITQUEUE(wait, current);
  long ret;
  add_wait_queue(&kq->kq_sleep, &wait);
  for (;;) {
    // The state is set before the tests: a wake-up that arrives between a test and
    // schedule_timeout makes the task runnable again, and the sleep returns at once.
    set_current_state(TASK_INTERRUPTIBLE);
    if (kq_count_read(kq) > 0) {
      ret = 1;
      break;
    }
    if (kq_is_dead(kq)) {
      ret = -EBADF;
      break;
    }
    if (*timeo == 0) {
      ret = 0;
      break;
    }
    if (signal_pending(current)) {
      ret = -EINTR;
      break;
    }
    *timeo = schedule_timeout(*timeo);
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&kq->kq_sleep, &wait);
  return ret;
}

// Gathers events in kernel memory, so that the copy to the user, which may fault and sleep, runs
// with no spinlock held. n counts the records not yet copied, and up is where the next one goes.
struct kq_outbuf {
  struct kevent batch[KQ_BATCH];
  int n;
  char __user *up;
  const struct kevent_copyops *ops;
};

// With 11 events kq_collect calls this after the 8th and once more for the last 3. An empty buffer
// is not an error.
static long kq_flush_out(struct kq_outbuf *ob) {
  int err = 0;
  if (!ob->n) return 0;
  long w = ob->ops->copyout(ob->up, ob->batch, ob->n, &err);
  if (err) return -EFAULT;
  ob->up += w;
  ob->n = 0;
  return 0;
}

// Collects up to nevents events; returns their number or -EFAULT / -EBADF.
static long kq_collect(struct kqueue *kq, struct kq_outbuf *ob, int nevents) {
  LIST_HEAD(priv);
  LIST_HEAD(level);
  unsigned long flags;
  int remaining, nlevel = 0, nev = 0;
  long err = 0;

  // kq_scansem first: with it held nobody takes a knote off the queue, so the knotes on
  // the private list and the count moved with them stay in step.
  down(&kq->kq_scansem);
  if (kq_is_dead(kq)) {
    up(&kq->kq_scansem);
    return -EBADF;
  }
  spin_lock_irqsave(&kq->kq_lock, flags);
  list_splice_init(&kq->kq_head, &priv);
  // List and count are taken in one kq_lock section. Activations from now on go to the emptied
  // kq_head and count up from 0, while remaining covers priv alone.
  remaining = __atomic_exchange_n(&kq->kq_count, 0, __ATOMIC_SEQ_CST);
  spin_unlock_irqrestore(&kq->kq_lock, flags);

  while (!list_empty(&priv) && nev < nevents) {
    struct knote *kn = list_first_entry(&priv, struct knote, kn_tqe);
    list_del_init(&kn->kn_tqe);
    remaining--;

    spinlock_t *l = knote_lock(kn, &flags);
    u32 st = knote_status(kn);
    // KN_QUEUED must be cleared before knote_drop: a knote still marked queued would send it into
    // knote_dequeue, which would wait for the kq_scansem held here. The drop gives back the active
    // list's reference.
    if (st & KN_DYING) {
      knote_status_clear(kn, KN_QUEUED);
      spin_unlock_irqrestore(l, flags);
      knote_drop(kn);
      continue;
    }
    // KN_ACTIVE is left set, so that a later EV_ENABLE queues the knote again.
    if (st & KN_DISABLED) {
      knote_status_clear(kn, KN_QUEUED);
      spin_unlock_irqrestore(l, flags);
      knote_put(kn);
      continue;
    }
    // The condition may have passed since the activation, so the filter is asked again under the
    // knote's lock. One-shot knotes skip this and are reported with what their kevent holds.
    if (!(kn->kn_kevent.flags & EV_ONESHOT) && !kn->kn_fop->f_event(kn, KNOTE_HINT_SCAN)) {
      knote_status_clear(kn, KN_ACTIVE | KN_QUEUED);
      spin_unlock_irqrestore(l, flags);
      knote_put(kn);
      continue;
    }

    int slot = ob->n++;
    ob->batch[slot] = kn->kn_kevent;
    u16 evflags = kn->kn_kevent.flags;
    // The order of the branches decides when several flags are set: EV_ONESHOT wins over
    // EV_DISPATCH, and that over EV_CLEAR. KN_DYING is set in the same hold of the lock, so no
    // activation can queue the one-shot knote again.
    if (evflags & EV_ONESHOT) {
      knote_status_clear(kn, KN_QUEUED);
      knote_status_set(kn, KN_DYING);
      spin_unlock_irqrestore(l, flags);
      // f_special runs without the knote's lock, so the record is copied a second time afterwards
      // in case the event changed.
      if (kn->kn_fop->f_special) {
        kn->kn_fop->f_special(kn);
        l = knote_lock(kn, &flags);
        ob->batch[slot] = kn->kn_kevent;
        spin_unlock_irqrestore(l, flags);
      }
      knote_drop(kn);
    } else if (evflags & EV_DISPATCH) {
      knote_status_clear(kn, KN_QUEUED);
      knote_status_set(kn, KN_DISABLED);
      spin_unlock_irqrestore(l, flags);
      knote_put(kn);
    } else if (evflags & EV_CLEAR) {
      // Copy and reset share one hold of the lock, so no count is lost between them: a timer knote
      // reported with data 3 starts again from 0.
      knote_status_clear(kn, KN_ACTIVE | KN_QUEUED);
      kn->kn_kevent.data = 0;
      kn->kn_kevent.fflags = 0;
      spin_unlock_irqrestore(l, flags);
      knote_put(kn);
    } else {
      spin_unlock_irqrestore(l, flags);
      // The knote keeps KN_QUEUED and the list's reference, so an activation does not queue it
      // twice. It waits on a separate list because on priv this loop would meet it again in the
      // same pass.
      list_add_tail(&kn->kn_tqe, &level);
      nlevel++;
    }
    nev++;
    if (ob->n == KQ_BATCH && (err = kq_flush_out(ob))) break;
  }

  // Still under kq_scansem: the unprocessed knotes go back to the front in their order,
  // the reported level-triggered ones to the tail.
  if (remaining + nlevel > 0) {
    spin_lock_irqsave(&kq->kq_lock, flags);
    list_splice_init(&priv, &kq->kq_head);
    list_splice_tail_init(&level, &kq->kq_head);
    // Added and not stored, since activations may have raised the count during the scan. With 5
    // level-triggered knotes queued, all still true, and nevents 2, remaining is 3 and nlevel 2,
    // so 5 go back.
    __atomic_fetch_add(&kq->kq_count, remaining + nlevel, __ATOMIC_SEQ_CST);
    spin_unlock_irqrestore(&kq->kq_lock, flags);
  }
  up(&kq->kq_scansem);

  if (!err) err = kq_flush_out(ob);
  return err ? err : nev;
}

// ---- The call ---------------------------------------------------------------------

static long kevent_run(const struct kevent_args *a, const struct kevent_copyops *ops, int *nprocessed) {
  struct kevent kev[KQ_BATCH];
  const char __user *changes = (const char __user *)a->changelist + (size_t)*nprocessed * ops->recsize;
  int nchanges = a->nchanges - *nprocessed;
  char __user *events = (char __user *)a->eventlist;
  int nevents = a->nevents, nerrors = 0;
  long ret = 0;

  struct file *fp = fget((unsigned int)a->fd);
  if (!fp) return -EBADF;
  // Just a pointer until the f_op test below has passed; the order of that condition keeps kq from
  // being dereferenced for a file of another kind.
  struct kqueue *kq = (struct kqueue *)fp->private_data;
  // Only the creating files table (its threads included) may use the queue: its knotes
  // live in that table.
  if (fp->f_op != &kqueue_fops || !kq || kq->kq_fdp != current->files || kq_is_dead(kq)) {
    fput(fp);
    return -EBADF;
  }

  while (nchanges > 0) {
    int n = nchanges < KQ_BATCH ? nchanges : KQ_BATCH;
    int err = 0;
    long used = ops->copyin(kev, changes, n, &err);
    if (err) {
      ret = -EFAULT;
      goto out;
    }
    changes += used;
    nchanges -= n;
    for (int i = 0; i < n; i++) {
      kev[i].flags &= EV_CHANGE_MASK;
      int e = kqueue_register(kq, &kev[i]);
      if (!e) {
        (*nprocessed)++;
        continue;
      }
      // With no event slot to report it in, a failed change ends the call and is not counted: if
      // the third of 5 changes fails, *nprocessed has grown by 2.
      if (nevents == 0) {
        ret = e;
        goto out;
      }
      // With a slot free, the change comes back as an event with EV_ERROR and its code in data. It
      // counts as processed, and the changes after it still run.
      kev[i].flags |= EV_ERROR;
      kev[i].data = e;
      long w = ops->copyout(events, &kev[i], 1, &err);
      if (err) {
        ret = -EFAULT;
        goto out;
      }
      events += w;
      nevents--;
      nerrors++;
      (*nprocessed)++;
    }
  }
  // The error records are the result of this call, so events already pending stay queued for the
  // next one.
  if (nerrors) {
    ret = nerrors;
    goto out;
  }
  if (nevents == 0) goto out;

  {
    long timeo;
    ret = kq_read_timeout(a->timeout, ops, &timeo);
    if (ret) goto out;
    struct kq_outbuf ob;
    ob.n = 0;
    ob.up = events;
    ob.ops = ops;
    for (;;) {
      ret = kq_wait(kq, &timeo);
      if (ret <= 0) break;
      ret = kq_collect(kq, &ob, nevents);
      if (ret != 0) break;
      // Every queued knote turned out false, disabled or dropped: wait for the rest of the time.
    }
  }

out:
  fput(fp);
  return ret;
}

// The count of processed changes is written back whether the call succeeds or fails. A caller that
// gets -EINTR after 4 applied changes can repeat the call with the same arguments, and those 4 are
// skipped.
long kevent_common(const struct kevent_args *a, const struct kevent_copyops *ops) {
  int skip = 0;
  if (a->nprocessed) {
    if (get_user(skip, a->nprocessed)) return -EFAULT;
    if (skip < 0 || skip > a->nchanges) return -EINVAL;
  }
  if (a->nevents < 0) return -EINVAL;  // would collect past the caller's array

  int processed = skip;
  long ret = kevent_run(a, ops, &processed);
  if (a->nprocessed && put_user(processed, a->nprocessed)) ret = -EFAULT;
  return ret;
}

SYSCALL_DEFINE1(kevent, struct kevent_args __user *, uargs) {
  struct kevent_args a;
  if (copy_from_user(&a, uargs, sizeof(a))) return -EFAULT;
  return kevent_common(&a, &kq_native_copyops);
}

// The 32-bit entry: seven u32 words, pointers widened.
long sys32_kevent(u32 uargs) {
  struct kevent_args32 a32;
  if (copy_from_user(&a32, compat_ptr(uargs), sizeof(a32))) return -EFAULT;
  struct kevent_args a;
  a.fd = (int)a32.fd;
  a.changelist = (struct kevent __user *)compat_ptr(a32.changelist);
  a.nchanges = (int)a32.nchanges;
  a.eventlist = (struct kevent __user *)compat_ptr(a32.eventlist);
  a.nevents = (int)a32.nevents;
  a.timeout = (const struct timespec __user *)compat_ptr(a32.timeout);
  a.nprocessed = (int __user *)compat_ptr(a32.nprocessed);
  return kevent_common(&a, &kq_compat_copyops);
}
long __ia32_sys32_kevent(const struct pt_regs *r) { return sys32_kevent((u32)r->bx); }
