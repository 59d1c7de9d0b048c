/*
 * Lets tasks sleep until a condition holds and lets other code wake them. A sleeper links a wait
 * entry into a queue head, sets its task state, tests its condition and only then schedules; a
 * waker changes the condition first and then calls one of the wake_up forms, which reach the
 * sleeper through the entry's function. The head's spinlock guards the list, and the state mask
 * passed by the waker selects which sleepers it is meant for.
 */
#pragma once
// Wait queues. __wake_up runs every entry's function with the head's lock held.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/spinlock.h"

struct task_struct;
typedef struct __wait_queue wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int flags, void *key);
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01
// One waiter. The entry usually lives on the sleeper's stack, so it must be off the list before
// that frame ends.
struct __wait_queue {
  unsigned int flags;
  void *private_;  // the sleeping task (named `private` upstream, a C++ keyword)
  wait_queue_func_t func;
  struct list_head task_list;
};

struct __wait_queue_head {
  spinlock_t lock;
  struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
  { __SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT((name).task_list) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
void __init_waitqueue_head(wait_queue_head_t *q, const char *name, struct lock_class_key *key);
// The static key sits inside the macro, so each place that expands it gets a lock class of its
// own.
#define init_waitqueue_head(q)              \
  do {                                      \
    static struct lock_class_key __key;     \
    __init_waitqueue_head((q), #q, &__key); \
  } while (0)

// The list links start out null, so an entry made this way has to be added to a queue before it
// can be removed from one.
#define __WAITQUEUE_INITIALIZER(name, tsk)                \
  {                                                       \
    0, (tsk), default_wake_function, { nullptr, nullptr } \
  }
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)
// The links point at the entry itself, so list_empty can tell whether it is queued. The task is
// taken from current, so the entry belongs to the task that runs the definition.
#define DEFINE_WAIT_FUNC(name, function) wait_queue_t name = {0, current, function, LIST_HEAD_INIT((name).task_list)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p) {
  q->flags = 0;
  q->private_ = p;
  q->func = default_wake_function;
}
// For a waiter that is a callback rather than a task: private_ is null, so func must not treat it
// as a task to wake.
static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func) {
  q->flags = 0;
  q->private_ = nullptr;
  q->func = func;
}
// Reads the list without the lock. A waker that relies on it needs a full barrier between changing
// the condition and this test, or it may miss a sleeper that is just queueing; wq_has_sleeper in
// net/sock.h supplies one.
static inline int waitqueue_active(wait_queue_head_t *q) { return !list_empty(&q->task_list); }
// Does no locking, so the caller holds the head's lock, as for the two helpers below. Adding at
// the front puts the newest entry first in line.
static inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *n) {
  list_add(&n->task_list, &head->task_list);
}
// Adding at the back keeps arrival order, which suits exclusive waiters that are to be woken in
// turn.
static inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *n) {
  list_add_tail(&n->task_list, &head->task_list);
}
// The head is not needed to unlink an entry; the parameter only keeps the signature in line with
// the add helpers.
static inline void __remove_wait_queue(wait_queue_head_t *, wait_queue_t *old) { list_del(&old->task_list); }

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key);
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr);

// Zero, so no wake-up mask can match a running task; the sleeping states are single bits that can
// be combined.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define __TASK_STOPPED 4
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
// Equals 3, so a plain wake_up is aimed at interruptible and uninterruptible sleepers alike.
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
// An nr of 0 puts no limit on exclusive waiters; 1, as in wake_up, stops after the first one
// woken.
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
// The event mask m travels in the key pointer itself, so a wake function must convert key back to
// an integer and never dereference it.
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key((x), TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))

// The sleeping forms; their condition is re-checked after every wake-up.
#define __khost_wait_event(wq, condition, state, timeout, intr) \
  ({                                                            \
    long __ret = (timeout);                                     \
    DEFINE_WAIT(__wait);                                        \
    for (;;) {                                                  \
      prepare_to_wait(&(wq), &__wait, (state));                 \
      if (condition) break;                                     \
      if ((intr) && signal_pending(current)) {                  \
        __ret = -ERESTARTSYS;                                   \
        break;                                                  \
      }                                                         \
      __ret = schedule_timeout(__ret);                          \
      if (!__ret) break;                                        \
    }                                                           \
    finish_wait(&(wq), &__wait);                                \
    if (__ret == 0 && (condition)) __ret = 1;                   \
    __ret;                                                      \
  })
// The loop queues the entry and sets the state before it tests the condition, so a wake-up that
// comes between the test and schedule_timeout is not lost. The condition is evaluated repeatedly
// and should have no side effects.
#define wait_event(wq, condition) \
  (void)__khost_wait_event(wq, condition, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, false)
// Gives 0 only when time ran out with the condition still false, otherwise the ticks left. If the
// condition is true but no ticks remain, 0 becomes 1: a timeout of 0 with a true condition returns
// 1.
#define wait_event_timeout(wq, condition, timeout) \
  __khost_wait_event(wq, condition, TASK_UNINTERRUPTIBLE, (timeout), false)
// Gives 0 once the condition holds, or -ERESTARTSYS on a signal. The condition is tested before
// the signal, so a true condition wins when both are present.
#define wait_event_interruptible(wq, condition)                                                   \
  ({                                                                                              \
    long __r = __khost_wait_event(wq, condition, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, true); \
    (int)(__r < 0 ? __r : 0);                                                                     \
  })
// Three outcomes: positive when the condition holds, 0 on timeout and -ERESTARTSYS on a signal, so
// callers must test for a negative result separately.
#define wait_event_interruptible_timeout(wq, condition, timeout) \
  __khost_wait_event(wq, condition, TASK_INTERRUPTIBLE, (timeout), true)
