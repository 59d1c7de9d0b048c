// Sleeping locks. Waiters queue in order and sleep through schedule(); the releaser hands
// the lock (or a semaphore count) to the first waiter before waking it.
#include "linux/module.h"
#include "linux/mutex.h"
#include "linux/semaphore.h"
#include "linux/rwsem.h"
#include "linux/sched.h"

namespace {
// One waiter, on the stack of the thread inside wait_granted. It hangs in a lock's wait_list and
// is touched only under that lock's wait_lock.
struct sleeper {
  struct list_head list;
  struct task_struct *task;
  // Tells a real hand-off from any other wakeup, such as a signal.
  bool granted;
  // Matters only to rwsem_wake; mutexes and semaphores queue one kind of waiter.
  bool write;
};

// Sleeps until granted; false when a signal ended the wait (interruptible only).
bool wait_granted(struct khost_mutex *wl, struct list_head *q, bool write, long state, long *timeout) {
  sleeper w{{}, current, false, write};
  list_add_tail(&w.list, q);
  for (;;) {
    // Set before wait_lock is dropped: a grant that lands between the unlock and the sleep then
    // finds the task already marked as waiting, and its wakeup is not lost.
    __set_current_state(state);
    khost_mutex_unlock(wl);
    long left = schedule_timeout(timeout ? *timeout : MAX_SCHEDULE_TIMEOUT);
    // The remaining jiffies carry into the next round, so early wakeups do not stretch the total
    // wait.
    if (timeout) *timeout = left;
    khost_mutex_lock(wl);
    // Tested before signals and the timeout. grant() has already unlinked w and made this task the
    // holder, so giving up here would leave the lock held by nobody and unlink w twice.
    if (w.granted) return true;
    if ((state & TASK_INTERRUPTIBLE) && signal_pending(current)) break;
    if ((state & TASK_WAKEKILL) && fatal_signal_pending(current)) break;
    if (timeout && !*timeout) break;
  }
  // Not granted, so w is still queued; it must leave the list before this stack frame goes away.
  list_del(&w.list);
  return false;
}

sleeper *first_waiter(struct list_head *q) { return list_empty(q) ? nullptr : list_first_entry(q, sleeper, list); }

// The caller holds wait_lock and has already set the lock's state for the waiter. Holding
// wait_lock also keeps w alive up to the wakeup, as the waiter needs it to return.
void grant(sleeper *w) {
  list_del(&w->list);
  w->granted = true;
  wake_up_process(w->task);
}
}  // namespace

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key) {
  memset(&lock->wait_lock, 0, sizeof(lock->wait_lock));
  lock->locked = 0;
  lock->owner = nullptr;
  INIT_LIST_HEAD(&lock->wait_list);
  lockcheck_init_map(&lock->dep_map, name, key);
}

static int mutex_lock_common(struct mutex *lock, long state, const khost_loc &loc) {
  lockcheck_might_sleep(loc);
  // Recorded before any wait, so locking a mutex this context already holds is reported instead of
  // hanging. A wait ended by a signal takes the record back.
  lockcheck_acquire(&lock->dep_map, lock, LOCKCHECK_SLEEP, 0, loc);
  khost_mutex_lock(&lock->wait_lock);
  if (!lock->locked) {
    lock->locked = 1;
  } else if (!wait_granted(&lock->wait_lock, &lock->wait_list, true, state, nullptr)) {
    khost_mutex_unlock(&lock->wait_lock);
    lockcheck_release(&lock->dep_map, lock);
    return -EINTR;
  }
  // After a hand-off, locked stays 1 while owner is null until the waiter gets here.
  lock->owner = current;
  khost_mutex_unlock(&lock->wait_lock);
  return 0;
}

// The result can be dropped: without a timeout or a signal to end it, the wait ends only by a
// grant.
void mutex_lock(struct mutex *lock, const khost_loc &loc) { mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, loc); }

int mutex_lock_interruptible(struct mutex *lock, const khost_loc &loc) {
  return mutex_lock_common(lock, TASK_INTERRUPTIBLE, loc);
}

int mutex_trylock(struct mutex *lock, const khost_loc &loc) {
  khost_mutex_lock(&lock->wait_lock);
  int got = !lock->locked;
  if (got) {
    lock->locked = 1;
    lock->owner = current;
  }
  khost_mutex_unlock(&lock->wait_lock);
  // Recorded only on success, since a failed try never waits.
  if (got) lockcheck_acquire(&lock->dep_map, lock, LOCKCHECK_SLEEP, 0, loc);
  return got;
}

void mutex_unlock(struct mutex *lock) {
  lockcheck_release(&lock->dep_map, lock);
  khost_mutex_lock(&lock->wait_lock);
  lock->owner = nullptr;
  // With a waiter queued, locked never drops to 0, so a newcomer or a trylock cannot get in ahead
  // of it.
  if (sleeper *w = first_waiter(&lock->wait_list))
    grant(w);  // stays locked, now for the waiter
  else
    lock->locked = 0;
  khost_mutex_unlock(&lock->wait_lock);
}

// A snapshot without wait_lock; the answer may be stale once it returns.
bool mutex_is_locked(struct mutex *lock) { return __atomic_load_n(&lock->locked, __ATOMIC_SEQ_CST); }

void sema_init(struct semaphore *sem, int val) {
  memset(&sem->wait_lock, 0, sizeof(sem->wait_lock));
  sem->count = val;
  INIT_LIST_HEAD(&sem->wait_list);
}

// A timeout of 0 means no limit. Semaphores keep no owner and no lockcheck record, so a different
// context may call up().
static int down_common(struct semaphore *sem, long state, long timeout, const khost_loc &loc) {
  lockcheck_might_sleep(loc);
  khost_mutex_lock(&sem->wait_lock);
  int ret = 0;
  if (sem->count > 0) {
    sem->count--;
  } else {
    // wait_granted leaves the jiffies left in t. With a timeout of 10, a signal after 6 leaves 4
    // and gives -EINTR; running out leaves 0 and gives -ETIME.
    long t = timeout;
    if (!wait_granted(&sem->wait_lock, &sem->wait_list, false, state, timeout ? &t : nullptr))
      ret = (timeout && !t) ? -ETIME : -EINTR;
  }
  khost_mutex_unlock(&sem->wait_lock);
  return ret;
}

void down(struct semaphore *sem, const khost_loc &loc) { down_common(sem, TASK_UNINTERRUPTIBLE, 0, loc); }
int down_interruptible(struct semaphore *sem, const khost_loc &loc) {
  return down_common(sem, TASK_INTERRUPTIBLE, 0, loc);
}
int down_killable(struct semaphore *sem, const khost_loc &loc) { return down_common(sem, TASK_KILLABLE, 0, loc); }
int down_timeout(struct semaphore *sem, long j, const khost_loc &loc) {
  // Zero would mean waiting forever in down_common, so zero or less becomes one jiffy.
  return down_common(sem, TASK_UNINTERRUPTIBLE, j > 0 ? j : 1, loc);
}

// Returns 0 when the count was taken and 1 when not, the reverse of mutex_trylock.
int down_trylock(struct semaphore *sem) {
  khost_mutex_lock(&sem->wait_lock);
  int busy = sem->count == 0;
  if (!busy) sem->count--;
  khost_mutex_unlock(&sem->wait_lock);
  return busy;
}

void up(struct semaphore *sem) {
  khost_mutex_lock(&sem->wait_lock);
  // The unit goes straight to the waiter: count stays 0 and a newcomer cannot take it.
  if (sleeper *w = first_waiter(&sem->wait_list))
    grant(w);
  else
    sem->count++;
  khost_mutex_unlock(&sem->wait_lock);
}

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key) {
  memset(&sem->wait_lock, 0, sizeof(sem->wait_lock));
  // 0 is free, -1 is held by a writer, and a positive count is the number of readers.
  sem->count = 0;
  INIT_LIST_HEAD(&sem->wait_list);
  lockcheck_init_map(&sem->dep_map, name, key);
}

void down_read(struct rw_semaphore *sem, const khost_loc &loc) {
  lockcheck_might_sleep(loc);
  lockcheck_acquire(&sem->dep_map, sem, LOCKCHECK_SLEEP, 1, loc);
  khost_mutex_lock(&sem->wait_lock);
  // A reader also queues behind earlier waiters, so a stream of readers cannot starve a writer. A
  // nested read by one task can therefore block once a writer has queued between the two.
  if (sem->count >= 0 && list_empty(&sem->wait_list))
    sem->count++;
  else
    wait_granted(&sem->wait_lock, &sem->wait_list, false, TASK_UNINTERRUPTIBLE, nullptr);
  khost_mutex_unlock(&sem->wait_lock);
}

int down_read_trylock(struct rw_semaphore *sem, const khost_loc &loc) {
  khost_mutex_lock(&sem->wait_lock);
  int got = sem->count >= 0 && list_empty(&sem->wait_list);
  if (got) sem->count++;
  khost_mutex_unlock(&sem->wait_lock);
  if (got) lockcheck_acquire(&sem->dep_map, sem, LOCKCHECK_SLEEP, 1, loc);
  return got;
}

void down_write(struct rw_semaphore *sem, const khost_loc &loc) {
  lockcheck_might_sleep(loc);
  lockcheck_acquire(&sem->dep_map, sem, LOCKCHECK_SLEEP, 0, loc);
  khost_mutex_lock(&sem->wait_lock);
  // No look at wait_list is needed: rwsem_wake runs on each release, so count is 0 only when
  // nobody waits.
  if (sem->count == 0)
    sem->count = -1;
  else
    wait_granted(&sem->wait_lock, &sem->wait_list, true, TASK_UNINTERRUPTIBLE, nullptr);
  khost_mutex_unlock(&sem->wait_lock);
}

int down_write_trylock(struct rw_semaphore *sem, const khost_loc &loc) {
  khost_mutex_lock(&sem->wait_lock);
  int got = sem->count == 0;
  if (got) sem->count = -1;
  khost_mutex_unlock(&sem->wait_lock);
  if (got) lockcheck_acquire(&sem->dep_map, sem, LOCKCHECK_SLEEP, 0, loc);
  return got;
}

// Hands the semaphore to the next waiters: one writer, or every reader at the front.
static void rwsem_wake(struct rw_semaphore *sem) {
  sleeper *w = first_waiter(&sem->wait_list);
  if (!w) return;
  if (w->write) {
    // With two readers in and a writer then a reader queued, the first up_read leaves 1 and wakes
    // nobody. The second leaves 0 and the writer gets -1; its up_write then lets the queued reader
    // in with count 1.
    if (sem->count == 0) {
      sem->count = -1;
      grant(w);
    }
    return;
  }
  while ((w = first_waiter(&sem->wait_list)) && !w->write) {
    // Counted before the wakeup, so each reader already holds the semaphore when it runs. The loop
    // stops at the first writer, which keeps its place.
    sem->count++;
    grant(w);
  }
}

void up_read(struct rw_semaphore *sem) {
  lockcheck_release(&sem->dep_map, sem);
  khost_mutex_lock(&sem->wait_lock);
  sem->count--;
  rwsem_wake(sem);
  khost_mutex_unlock(&sem->wait_lock);
}

void up_write(struct rw_semaphore *sem) {
  lockcheck_release(&sem->dep_map, sem);
  khost_mutex_lock(&sem->wait_lock);
  sem->count = 0;
  rwsem_wake(sem);
  khost_mutex_unlock(&sem->wait_lock);
}

EXPORT_SYMBOL(mutex_lock);
EXPORT_SYMBOL(mutex_unlock);
