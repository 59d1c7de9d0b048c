// EVFILT_TIMER: one kernel timer per knote, counting expiries in the knote's data.
#include "kqueue_internal.h"

#include "linux/jiffies.h"
#include "linux/slab.h"
#include "linux/timer.h"

#define KQ_MAXCALLOUTS 4096

atomic_t kq_ncallouts = ATOMIC_INIT(0);

struct kq_timer {
  struct timer_list t;
  struct knote *kn;
  int dying;  // set by detach under the knote's lock: no count, no re-arm
};

static unsigned long filt_timer_period(const struct knote *kn) {
  struct timespec ts;
  ts.tv_sec = kn->kn_sdata / 1000;
  ts.tv_nsec = (kn->kn_sdata % 1000) * NSEC_PER_MSEC;
  return timespec_to_jiffies(&ts);
}

static void filt_timerexpire(unsigned long data) {
  struct kq_timer *kt = (struct kq_timer *)data;
  struct knote *kn = kt->kn;
  unsigned long flags;
  spin_lock_irqsave(&kn->kn_lock, flags);
  if (!kt->dying) {
    kn->kn_kevent.data++;
    knote_activate(kn);
    if (!(kn->kn_kevent.flags & EV_ONESHOT)) mod_timer(&kt->t, jiffies + filt_timer_period(kn));
  }
  spin_unlock_irqrestore(&kn->kn_lock, flags);
}

// A period of 0 would re-arm at once for ever; a negative one misfires. Attach and the
// update of an existing timer both refuse them.
int filt_timer_period_check(intptr_t msec) { return msec > 0 ? 0 : -EINVAL; }

static int filt_timerattach(struct knote *kn) {
  int error = filt_timer_period_check(kn->kn_sdata);
  if (error) return error;
  if (atomic_inc_return(&kq_ncallouts) > KQ_MAXCALLOUTS) {
    atomic_dec(&kq_ncallouts);
    return -ENOMEM;
  }
  struct kq_timer *kt = (struct kq_timer *)kzalloc(sizeof(*kt), GFP_KERNEL);
  if (!kt) {
    atomic_dec(&kq_ncallouts);
    return -ENOMEM;
  }
  setup_timer(&kt->t, filt_timerexpire, (unsigned long)kt);
  kt->kn = kn;
  kn->kn_kevent.flags |= EV_CLEAR;
  kn->kn_hook = kt;
  mod_timer(&kt->t, jiffies + filt_timer_period(kn));
  return 0;
}

// Under the knote's lock, which a running expiry may be waiting for: stop without waiting.
static void filt_timerdetach(struct knote *kn) {
  struct kq_timer *kt = (struct kq_timer *)kn->kn_hook;
  kt->dying = 1;
  del_timer(&kt->t);
  knote_status_set(kn, KN_DETACHED);
}

static int filt_timer(struct knote *kn, long) { return kn->kn_kevent.data != 0; }

// Outside every lock: wait for a running expiry, then free the timer.
static void filt_timerfree(struct knote *kn) {
  struct kq_timer *kt = (struct kq_timer *)kn->kn_hook;
  del_timer_sync(&kt->t);
  kfree(kt);
  atomic_dec(&kq_ncallouts);
}

const struct filterops timer_filtops = {{},      EVFILT_TIMER,  0, filt_timerattach, filt_timerdetach, filt_timer,
                                        nullptr, filt_timerfree};
