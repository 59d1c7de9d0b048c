// Spinlocks and rwlocks: a host lock plus the context bookkeeping the kernel does around it.
#include <pthread.h>
#include "linux/spinlock.h"
#include "linux/interrupt.h"

// Each lock operation joins three things: a context change (preemption, and in some variants
// bottom halves or interrupts), a lockcheck record, and a pthread lock kept in the opaque storage.
// Locking does them in that order. Unlocking drops the record first, then the host lock, and
// restores the context last. The khost_mutex functions are the bare host lock without bookkeeping,
// for code such as the wait_lock of the sleeping locks.
static_assert(sizeof(pthread_mutex_t) <= sizeof(khost_mutex), "khost_mutex too small");
static_assert(sizeof(pthread_rwlock_t) <= sizeof(khost_rwlock), "khost_rwlock too small");

// The pthread object lives in place inside opaque, hence the size checks above.
static pthread_mutex_t *hm(struct khost_mutex *m) { return reinterpret_cast<pthread_mutex_t *>(m->opaque); }
static pthread_rwlock_t *hrw(struct khost_rwlock *m) { return reinterpret_cast<pthread_rwlock_t *>(m->opaque); }

void khost_mutex_lock(struct khost_mutex *m) { pthread_mutex_lock(hm(m)); }
bool khost_mutex_trylock(struct khost_mutex *m) { return pthread_mutex_trylock(hm(m)) == 0; }
void khost_mutex_unlock(struct khost_mutex *m) { pthread_mutex_unlock(hm(m)); }

void __spin_lock_init(spinlock_t *lock, const char *name, struct lock_class_key *key) {
  pthread_mutex_init(hm(&lock->m), nullptr);
  lockcheck_init_map(&lock->dep_map, name, key);
}

void __rwlock_init(rwlock_t *lock, const char *name, struct lock_class_key *key) {
  pthread_rwlock_init(hrw(&lock->rw), nullptr);
  lockcheck_init_map(&lock->dep_map, name, key);
}

// Lockcheck comes first so that taking a lock twice is reported before the host mutex would block
// for good. It also reads the current irq and softirq state, so callers must have changed the
// context already.
static void spin_acquire(spinlock_t *lock, const khost_loc &loc) {
  lockcheck_acquire(&lock->dep_map, lock, LOCKCHECK_SPIN, 0, loc);
  pthread_mutex_lock(hm(&lock->m));
}

static void spin_release(spinlock_t *lock) {
  lockcheck_release(&lock->dep_map, lock);
  pthread_mutex_unlock(hm(&lock->m));
}

void spin_lock(spinlock_t *lock, const khost_loc &loc) {
  // Off before the lock is taken, so the holder is never preemptible.
  preempt_disable();
  spin_acquire(lock, loc);
}

void spin_unlock(spinlock_t *lock) {
  spin_release(lock);
  preempt_enable();
}

int spin_trylock(spinlock_t *lock, const khost_loc &loc) {
  preempt_disable();
  if (pthread_mutex_trylock(hm(&lock->m)) != 0) {
    preempt_enable();
    return 0;
  }
  // Recorded after the host lock is won; the failed path leaves no record and undoes its preempt
  // count.
  lockcheck_acquire(&lock->dep_map, lock, LOCKCHECK_SPIN, 0, loc);
  return 1;
}

void spin_lock_bh(spinlock_t *lock, const khost_loc &loc) {
  // Must precede spin_acquire, or lockcheck would note the class as taken with softirqs on.
  local_bh_disable();
  preempt_disable();
  spin_acquire(lock, loc);
}

void spin_unlock_bh(spinlock_t *lock) {
  spin_release(lock);
  preempt_enable();
  // Last, because enabling bottom halves can run pending softirqs, and one of them may want this
  // lock.
  local_bh_enable();
}

void spin_lock_irq(spinlock_t *lock, const khost_loc &loc) {
  local_irq_disable();
  preempt_disable();
  spin_acquire(lock, loc);
}

// Turns interrupts on whatever their state before the lock. Where they may already be off, the
// irqsave pair is needed.
void spin_unlock_irq(spinlock_t *lock) {
  spin_release(lock);
  local_irq_enable();
  preempt_enable();
}

unsigned long _spin_lock_irqsave(spinlock_t *lock, const khost_loc &loc) {
  unsigned long flags;
  // The earlier state travels in flags, so an inner pair leaves interrupts off if the outer code
  // had them off.
  local_irq_save(flags);
  preempt_disable();
  spin_acquire(lock, loc);
  return flags;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
  spin_release(lock);
  local_irq_restore(flags);
  preempt_enable();
}

static void rw_acquire(rwlock_t *lock, int read, const khost_loc &loc) {
  // Passing read on lets lockcheck accept nested readers of one rwlock.
  lockcheck_acquire(&lock->dep_map, lock, LOCKCHECK_SPIN, read, loc);
  if (read)
    pthread_rwlock_rdlock(hrw(&lock->rw));
  else
    pthread_rwlock_wrlock(hrw(&lock->rw));
}

static void rw_release(rwlock_t *lock) {
  lockcheck_release(&lock->dep_map, lock);
  // One call serves both modes, as pthread releases whichever the thread holds.
  pthread_rwlock_unlock(hrw(&lock->rw));
}

void read_lock(rwlock_t *lock, const khost_loc &loc) {
  preempt_disable();
  rw_acquire(lock, 1, loc);
}
void read_unlock(rwlock_t *lock) {
  rw_release(lock);
  preempt_enable();
}
void write_lock(rwlock_t *lock, const khost_loc &loc) {
  preempt_disable();
  rw_acquire(lock, 0, loc);
}
void write_unlock(rwlock_t *lock) {
  rw_release(lock);
  preempt_enable();
}
void read_lock_bh(rwlock_t *lock, const khost_loc &loc) {
  local_bh_disable();
  read_lock(lock, loc);
}
void read_unlock_bh(rwlock_t *lock) {
  read_unlock(lock);
  local_bh_enable();
}
void write_lock_bh(rwlock_t *lock, const khost_loc &loc) {
  local_bh_disable();
  write_lock(lock, loc);
}
void write_unlock_bh(rwlock_t *lock) {
  write_unlock(lock);
  local_bh_enable();
}
void read_lock_irq(rwlock_t *lock, const khost_loc &loc) {
  local_irq_disable();
  read_lock(lock, loc);
}
// Like spin_unlock_irq, this enables interrupts unconditionally.
void read_unlock_irq(rwlock_t *lock) {
  read_unlock(lock);
  local_irq_enable();
}
void write_lock_irq(rwlock_t *lock, const khost_loc &loc) {
  local_irq_disable();
  write_lock(lock, loc);
}
void write_unlock_irq(rwlock_t *lock) {
  write_unlock(lock);
  local_irq_enable();
}
unsigned long _read_lock_irqsave(rwlock_t *lock, const khost_loc &loc) {
  unsigned long flags;
  local_irq_save(flags);
  read_lock(lock, loc);
  return flags;
}
unsigned long _write_lock_irqsave(rwlock_t *lock, const khost_loc &loc) {
  unsigned long flags;
  local_irq_save(flags);
  write_lock(lock, loc);
  return flags;
}
void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) {
  read_unlock(lock);
  local_irq_restore(flags);
}
void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) {
  // The lock goes before interrupts return, so a handler on this CPU that takes it cannot run into
  // its own holder.
  write_unlock(lock);
  local_irq_restore(flags);
}
