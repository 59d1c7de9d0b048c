#pragma once
// Counting semaphores; not in the lock order graph (a count may exceed one), but down()
// is a sleep and is checked as one.
#include "linux/mutex.h"

struct semaphore {
  struct khost_mutex wait_lock;
  unsigned int count;
  struct list_head wait_list;
};
#define __SEMAPHORE_INITIALIZER(name, n) \
  { {}, (n), LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem, KHOST_HERE);
int down_interruptible(struct semaphore *sem, KHOST_HERE);
int down_killable(struct semaphore *sem, KHOST_HERE);
int down_trylock(struct semaphore *sem);
int down_timeout(struct semaphore *sem, long jiffies, KHOST_HERE);
void up(struct semaphore *sem);
