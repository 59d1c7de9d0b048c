#pragma once
// RCU: readers are counted per host thread with the grace-period generation they entered;
// a callback runs only when every reader that was inside when it was queued has left.
// Callbacks run at quiescent points (syscall return, sleep, idle) and at barriers.
// Left out: separate flavours (rcu and rcu_sched share one), expedited grace periods.
#include "linux/types.h"
#include "linux/preempt.h"

struct rcu_head {
  struct rcu_head *next;
  void (*func)(struct rcu_head *head);
  u64 gen;
};

void rcu_read_lock(void);
void rcu_read_unlock(void);
static inline void rcu_read_lock_sched(void) {
  preempt_disable();
  rcu_read_lock();
}
static inline void rcu_read_unlock_sched(void) {
  rcu_read_unlock();
  preempt_enable();
}
static inline void rcu_read_lock_bh(void) {
  local_bh_disable();
  rcu_read_lock();
}
static inline void rcu_read_unlock_bh(void) {
  rcu_read_unlock();
  local_bh_enable();
}
bool rcu_read_lock_held(void);
bool rcu_read_lock_sched_held(void);
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
#define call_rcu_sched call_rcu
#define call_rcu_bh call_rcu
void synchronize_rcu(void);
#define synchronize_sched synchronize_rcu
void rcu_barrier(void);
#define rcu_barrier_sched rcu_barrier
#define rcu_barrier_bh rcu_barrier
// A quiescent point of the calling thread: runs callbacks whose grace period has ended.
void rcu_quiescent(void);
unsigned long rcu_pending_callbacks(void);

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_sched(p) rcu_dereference(p)
#define rcu_dereference_bh(p) rcu_dereference(p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) ((p) = (v))
#define kfree_rcu(ptr, field) \
  call_rcu(&(ptr)->field, khost_kfree_rcu_cb<__typeof__(*(ptr)), offsetof(__typeof__(*(ptr)), field)>)
void kfree(const void *p);
template <typename T, size_t Off>
void khost_kfree_rcu_cb(struct rcu_head *h) {
  kfree((char *)h - Off);
}
