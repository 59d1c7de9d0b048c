// Completions on a wait queue: done counts completions not yet consumed by a waiter.
#include "linux/completion.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/spinlock.h"

void init_completion(struct completion *x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}

// The count rises before the wake-up, so a woken waiter finds it; with nobody waiting it stays for
// a later wait.
void complete(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  x->done++;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  wake_up(&x->wait);
}

// Tests and decrements under one hold of the lock: with done at 1, two waiters can't both get
// true.
static bool take_done(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  bool got = x->done > 0;
  if (got) x->done--;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  return got;
}

void wait_for_completion(struct completion *x) {
  might_sleep();
  wait_event(x->wait, take_done(x));
}

EXPORT_SYMBOL(init_completion);
EXPORT_SYMBOL(complete);
EXPORT_SYMBOL(wait_for_completion);
