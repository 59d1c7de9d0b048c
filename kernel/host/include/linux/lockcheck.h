#pragma once
// lockcheck: a small lock validator. Classes are keyed by the init site (a static key), or
// by the lock's address for statically defined locks. It reports, once each and counted:
// class-order cycles that can deadlock (read acquisitions of an rwlock_t are recursive:
// a cycle closed only through readers passing readers is none), re-taking a held instance
// (then aborts), irq/softirq-unsafe use, sleeping in atomic context, locks left held at
// syscall return, and del_timer_sync under a lock its callback takes. Left out: lock statistics and the chain cache.
#include "linux/types.h"
#include "linux/preempt.h"

struct lock_class_key {
  char dummy;
};
struct lockcheck_class;
struct lockcheck_map {
  struct lock_class_key *key;
  const char *name;
  struct lockcheck_class *cls;
};

enum lockcheck_kind {
  LOCKCHECK_SPIN = 0,   // spinlock or rwlock: irq-safety is tracked
  LOCKCHECK_SLEEP = 1,  // mutex, rwsem
  LOCKCHECK_PSEUDO = 2  // a timer or work item held across its callback
};

#define LOCKCHECK_MAP_INIT(lockname) \
  { nullptr, lockname, nullptr }

void lockcheck_init_map(struct lockcheck_map *map, const char *name, struct lock_class_key *key);
void lockcheck_acquire(struct lockcheck_map *map, const void *instance, int kind, int read, const khost_loc &loc);
void lockcheck_release(struct lockcheck_map *map, const void *instance);
bool lockcheck_is_held(const struct lockcheck_map *map, const void *instance);
void lockcheck_might_sleep(const khost_loc &loc);
// Return-to-user check: no lock held, preempt count zero.
void lockcheck_user_return(const char *what);
unsigned long lockcheck_reports(void);

#define might_sleep() lockcheck_might_sleep(khost_loc::here())
#define lockdep_assert_held(l) WARN_ON(!lockcheck_is_held(&(l)->dep_map, (l)))
