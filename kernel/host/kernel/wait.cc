// Wait queues: entries are woken with the head's lock held, exclusive ones counted.
#include "linux/wait.h"
#include "linux/sched.h"

void __init_waitqueue_head(wait_queue_head_t *q, const char *name, struct lock_class_key *key) {
  __spin_lock_init(&q->lock, name, key);
  INIT_LIST_HEAD(&q->task_list);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
  unsigned long flags;
  // The entry may have been queued as exclusive before; a stale flag would make __wake_up_common
  // count it.
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  __add_wait_queue(q, wait);
  spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait) {
  unsigned long flags;
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  // Exclusive entries go to the tail and others to the head, so a wake-up reaches the
  // non-exclusive waiters before its exclusive count can end the walk.
  __add_wait_queue_tail(q, wait);
  spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __remove_wait_queue(q, wait);
  spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state) {
  unsigned long flags;
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  // Wait loops may call this again on each pass: an entry still queued stays put, and one removed
  // by autoremove_wake_function is queued again. The state is set under the same lock, so the
  // caller must test its condition after this call, or a wake-up in between is lost.
  if (list_empty(&wait->task_list)) __add_wait_queue(q, wait);
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state) {
  unsigned long flags;
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  if (list_empty(&wait->task_list)) __add_wait_queue_tail(q, wait);
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) {
  unsigned long flags;
  __set_current_state(TASK_RUNNING);
  // The lock is skipped only when both links point back at the entry; a removal still half done by
  // a waker leaves one of them different, and then the lock waits for it to end.
  if (!(wait->task_list.next == &wait->task_list && wait->task_list.prev == &wait->task_list)) {
    spin_lock_irqsave(&q->lock, flags);
    list_del_init(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
  }
}

int default_wake_function(wait_queue_t *wait, unsigned mode, int, void *) {
  return wake_up_state((struct task_struct *)wait->private_, mode);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key) {
  int ret = default_wake_function(wait, mode, sync, key);
  // Runs with the queue lock held by the waker, so it takes none. A wake-up that did not take
  // effect leaves the entry queued for a later one.
  if (ret) list_del_init(&wait->task_list);
  return ret;
}

static void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int wake_flags, void *key) {
  wait_queue_t *curr, *next;
  // The safe walk is needed because func may unlink curr.
  list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
    // Read before func, since the woken task may reuse or discard its entry at once.
    unsigned flags = curr->flags;
    // Only successful exclusive wake-ups count: nr_exclusive 1 stops after the first, while 0
    // drops to -1 and so wakes the whole queue.
    if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
  }
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __wake_up_common(q, mode, nr, 0, key);
  spin_unlock_irqrestore(&q->lock, flags);
}

// The caller must already hold the queue lock.
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr) { __wake_up_common(q, mode, nr, 0, nullptr); }
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key) { __wake_up_common(q, mode, 1, 0, key); }

void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr, void *key) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  // The 1 reaches func as its sync argument, which default_wake_function ignores.
  __wake_up_common(q, mode, nr, 1, key);
  spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr) { __wake_up_sync_key(q, mode, nr, nullptr); }
