/*
 * Declares a sleeping lock shared by readers or held by one writer, with static and run-time
 * initialisers that give lock checking a name.
 */
#pragma once
#include "linux/mutex.h"

struct rw_semaphore {
  struct khost_mutex wait_lock;
  long count;  // readers inside, or -1 for a writer
  struct list_head wait_list;
  struct lockcheck_map dep_map;
};
// wait_list links to itself, so name must be the very object being initialised.
#define __RWSEM_INITIALIZER(name) \
  { {}, 0, LIST_HEAD_INIT((name).wait_list), LOCKCHECK_MAP_INIT(#name) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
// Semaphores set up at one call site share one static key.
#define init_rwsem(sem)                 \
  do {                                  \
    static struct lock_class_key __key; \
    __init_rwsem((sem), #sem, &__key);  \
  } while (0)
void down_read(struct rw_semaphore *sem, KHOST_HERE);
int down_read_trylock(struct rw_semaphore *sem, KHOST_HERE);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem, KHOST_HERE);
int down_write_trylock(struct rw_semaphore *sem, KHOST_HERE);
void up_write(struct rw_semaphore *sem);
