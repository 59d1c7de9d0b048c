// EVFILT_PROC: knotes hang on the task's knote_wait. The system posts no process events,
// so only the attach-time NOTE_CHILD report of a tracked child is ever seen.
#include <climits>

#include "kqueue_internal.h"
#include "linux/sched.h"

static int filt_procattach(struct knote *kn) {
  struct task_struct *p = nullptr;
  if (kn->kn_kevent.ident <= (uintptr_t)INT_MAX) {
    read_lock(&tasklist_lock);
    p = find_task_by_vpid((pid_t)kn->kn_kevent.ident);
    if (p) get_task_struct(p);  // the knote outlives neither the task struct nor its wait queue
    read_unlock(&tasklist_lock);
  }
  if (!p) return -ESRCH;
  kn->kn_hook = p;
  kn->kn_kevent.flags |= EV_CLEAR;
  if (kn->kn_kevent.flags & EV_FLAG1) {
    kn->kn_kevent.flags &= ~EV_FLAG1;
    kn->kn_kevent.fflags = NOTE_CHILD;
    kn->kn_kevent.data = kn->kn_sdata;
  }
  knote_wqattach(kn, &p->knote_wait);
  return 0;
}

static void filt_procdetach(struct knote *kn) {
  if (!(knote_status(kn) & KN_DETACHED)) knote_wqdetach(kn);
}

static int filt_proc(struct knote *kn, long hint) {
  u32 event = (u32)hint & NOTE_PCTRLMASK;
  if (event & kn->kn_sfflags) kn->kn_kevent.fflags |= event;
  if (event & NOTE_EXIT) {
    filt_procdetach(kn);
    kn->kn_kevent.flags |= EV_EOF | EV_ONESHOT;
    return 1;
  }
  // Registering the child's knote would sleep under the wait queue's lock: report the
  // tracking failure instead.
  if ((event & NOTE_FORK) && (kn->kn_sfflags & NOTE_TRACK)) kn->kn_kevent.fflags |= NOTE_TRACKERR;
  return kn->kn_kevent.fflags != 0;
}

static void filt_procfree(struct knote *kn) { put_task_struct((struct task_struct *)kn->kn_hook); }

const struct filterops proc_filtops = {{},      EVFILT_PROC,  0, filt_procattach, filt_procdetach, filt_proc,
                                       nullptr, filt_procfree};
