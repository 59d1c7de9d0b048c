/*
 * Declares the spinning locks and their variants for bh and interrupt state. Each lock pairs
 * opaque host storage with a lockcheck map, filled in by a static initialiser or by a runtime init
 * macro that also supplies a class key. A lock must be released by the counterpart of the call
 * that took it, so that the context state is unwound too; the irqsave forms return flags that the
 * caller keeps and hands back on release.
 */
#pragma once
// Spinlocks and rwlocks: one host lock each, plus context bookkeeping (preempt count,
// bh and irq state) and lockcheck. Left out: real interrupt masking, ticket fairness.
#include "linux/types.h"
#include "linux/preempt.h"
#include "linux/lockcheck.h"
#include "linux/bug.h"

// Storage for the host locks, sized for glibc's pthread types; zero is the unlocked state.
struct khost_mutex {
  alignas(8) unsigned char opaque[40];
};
struct khost_rwlock {
  alignas(8) unsigned char opaque[56];
};
void khost_mutex_lock(struct khost_mutex *m);
bool khost_mutex_trylock(struct khost_mutex *m);
void khost_mutex_unlock(struct khost_mutex *m);

typedef struct spinlock {
  struct khost_mutex m;
  struct lockcheck_map dep_map;
} spinlock_t;
typedef spinlock_t raw_spinlock_t;

typedef struct {
  struct khost_rwlock rw;
  struct lockcheck_map dep_map;
} rwlock_t;

// The empty braces zero the host storage, which is its unlocked state, so a static lock can be
// taken without a runtime init. The lock's own name becomes the map's name.
#define __SPIN_LOCK_UNLOCKED(lockname) \
  { {}, LOCKCHECK_MAP_INIT(#lockname) }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define __RW_LOCK_UNLOCKED(lockname) \
  { {}, LOCKCHECK_MAP_INIT(#lockname) }
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)

void __spin_lock_init(spinlock_t *lock, const char *name, struct lock_class_key *key);
void __rwlock_init(rwlock_t *lock, const char *name, struct lock_class_key *key);
// A macro because the static key must be distinct for each place of use. Eight locks set up in a
// loop share one key, while locks set up at two places get two.
#define spin_lock_init(lock)                 \
  do {                                       \
    static struct lock_class_key __key;      \
    __spin_lock_init((lock), #lock, &__key); \
  } while (0)
#define rwlock_init(lock)                 \
  do {                                    \
    static struct lock_class_key __key;   \
    __rwlock_init((lock), #lock, &__key); \
  } while (0)

void spin_lock(spinlock_t *lock, KHOST_HERE);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock, KHOST_HERE);
void spin_lock_bh(spinlock_t *lock, KHOST_HERE);
void spin_unlock_bh(spinlock_t *lock);
void spin_lock_irq(spinlock_t *lock, KHOST_HERE);
void spin_unlock_irq(spinlock_t *lock);
unsigned long _spin_lock_irqsave(spinlock_t *lock, KHOST_HERE);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
// A macro so that flags can be assigned by name: pass an unsigned long variable, not its address.
#define spin_lock_irqsave(lock, flags) ((flags) = _spin_lock_irqsave(lock))
// The subclass is dropped, so lockcheck sees a nested acquisition as an ordinary one.
#define spin_lock_nested(lock, subclass) spin_lock(lock)
#define spin_lock_irqsave_nested(lock, flags, subclass) spin_lock_irqsave(lock, flags)
#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_unlock spin_unlock
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore
// Asks lockcheck's records about this lock's address rather than probing the host lock.
static inline bool spin_is_held(spinlock_t *lock) { return lockcheck_is_held(&lock->dep_map, lock); }
#define assert_spin_locked(lock) WARN_ON(!spin_is_held(lock))

void read_lock(rwlock_t *lock, KHOST_HERE);
void read_unlock(rwlock_t *lock);
void write_lock(rwlock_t *lock, KHOST_HERE);
void write_unlock(rwlock_t *lock);
void read_lock_bh(rwlock_t *lock, KHOST_HERE);
void read_unlock_bh(rwlock_t *lock);
void write_lock_bh(rwlock_t *lock, KHOST_HERE);
void write_unlock_bh(rwlock_t *lock);
void read_lock_irq(rwlock_t *lock, KHOST_HERE);
void read_unlock_irq(rwlock_t *lock);
void write_lock_irq(rwlock_t *lock, KHOST_HERE);
void write_unlock_irq(rwlock_t *lock);
unsigned long _read_lock_irqsave(rwlock_t *lock, KHOST_HERE);
unsigned long _write_lock_irqsave(rwlock_t *lock, KHOST_HERE);
void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
#define read_lock_irqsave(lock, flags) ((flags) = _read_lock_irqsave(lock))
#define write_lock_irqsave(lock, flags) ((flags) = _write_lock_irqsave(lock))

// Scoped guard for a spinlock whose unlock would otherwise sit far away.
struct spin_guard {
  spinlock_t *l;
  // Passes on its own caller's location, so the acquisition is recorded where the guard is
  // declared and not here.
  explicit spin_guard(spinlock_t *lock, KHOST_HERE) : l(lock) { spin_lock(lock, loc); }
  ~spin_guard() { spin_unlock(l); }
  spin_guard(const spin_guard &) = delete;
  spin_guard &operator=(const spin_guard &) = delete;
};
