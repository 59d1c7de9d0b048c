#pragma once
// Sleeping locks (mutex, semaphore, rw_semaphore): waiters sleep through the scheduler, so
// a holder may sleep and idle advance still sees every thread asleep. Left out: optimistic
// spinning, priority inheritance of the real-time patch set.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/spinlock.h"

struct task_struct;

struct mutex {
  struct khost_mutex wait_lock;  // host lock over the fields below, never held across sleep
  int locked;
  struct task_struct *owner;
  struct list_head wait_list;
  struct lockcheck_map dep_map;
};
#define __MUTEX_INITIALIZER(name) \
  { {}, 0, nullptr, LIST_HEAD_INIT(name.wait_list), LOCKCHECK_MAP_INIT(#name) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
#define mutex_init(m)                   \
  do {                                  \
    static struct lock_class_key __key; \
    __mutex_init((m), #m, &__key);      \
  } while (0)
void mutex_lock(struct mutex *lock, KHOST_HERE);
int mutex_lock_interruptible(struct mutex *lock, KHOST_HERE);
int mutex_trylock(struct mutex *lock, KHOST_HERE);
void mutex_unlock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);
#define mutex_lock_nested(m, sub) mutex_lock(m)
static inline void mutex_destroy(struct mutex *) {}

struct mutex_guard {
  struct mutex *m;
  explicit mutex_guard(struct mutex *lock, KHOST_HERE) : m(lock) { mutex_lock(lock, loc); }
  ~mutex_guard() { mutex_unlock(m); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;
};
