/*
 * Gives counters and barriers the kernel's names on top of the compiler's __atomic builtins. One
 * macro writes the same set of operations for three counter types, with the test and conditional
 * forms built on a few primitives within it. Those operations are sequentially consistent, so they
 * also order the memory accesses around them. cmpxchg and xchg offer the same for plain variables
 * reached by pointer, and both return the value they found.
 */
#pragma once
// Atomics and barriers on the compiler's builtins (sequentially consistent where it matters).
#include "linux/types.h"

// The struct wrapper keeps the counter from being used as a plain int by mistake, so access goes
// through the atomic_ functions.
typedef struct {
  int counter;
} atomic_t;
typedef struct {
  long counter;
} atomic_long_t;
typedef struct {
  long counter;
} atomic64_t;

// Braces for initialising a counter where it is defined; to change an existing one, use
// atomic_set.
#define ATOMIC_INIT(i) \
  { (i) }
#define ATOMIC_LONG_INIT(i) \
  { (i) }

// Full fence: the only one of the three that also keeps an earlier store ahead of a later load.
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// Orders earlier loads before later loads and stores. It pairs with smp_wmb on the writing side,
// which puts the data before the flag that publishes it.
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define mb() smp_mb()
#define rmb() smp_rmb()
#define wmb() smp_wmb()
#define smp_mb__before_atomic_dec() smp_mb()
#define smp_mb__after_atomic_dec() smp_mb()
#define smp_mb__before_clear_bit() smp_mb()
#define smp_mb__after_clear_bit() smp_mb()

// The generated cmpxchg returns what the counter held: on failure the builtin writes the found
// value into old, and on success old already equals it. dec_and_test is true just for the caller
// that brings the counter to 0, which lets a reference count free its object once. add_unless
// retries with the value that a failed exchange reloaded into c, and gives up when it meets u.
// inc_not_zero uses it with u = 0, so 3 becomes 4 and returns true, while 0 stays 0 and returns
// false.
#define KHOST_ATOMIC_OPS(prefix, atype, vtype)                                                                         \
  static inline vtype prefix##_read(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }         \
  static inline void prefix##_set(atype *v, vtype i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }           \
  static inline void prefix##_add(vtype i, atype *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }         \
  static inline void prefix##_sub(vtype i, atype *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); }         \
  static inline void prefix##_inc(atype *v) { prefix##_add(1, v); }                                                    \
  static inline void prefix##_dec(atype *v) { prefix##_sub(1, v); }                                                    \
  static inline vtype prefix##_add_return(vtype i, atype *v) {                                                         \
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                                                       \
  }                                                                                                                    \
  static inline vtype prefix##_sub_return(vtype i, atype *v) {                                                         \
    return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                                                       \
  }                                                                                                                    \
  static inline vtype prefix##_inc_return(atype *v) { return prefix##_add_return(1, v); }                              \
  static inline vtype prefix##_dec_return(atype *v) { return prefix##_sub_return(1, v); }                              \
  static inline bool prefix##_dec_and_test(atype *v) { return prefix##_sub_return(1, v) == 0; }                        \
  static inline bool prefix##_inc_and_test(atype *v) { return prefix##_add_return(1, v) == 0; }                        \
  static inline bool prefix##_sub_and_test(vtype i, atype *v) { return prefix##_sub_return(i, v) == 0; }               \
  static inline vtype prefix##_cmpxchg(atype *v, vtype old, vtype n) {                                                 \
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                      \
    return old;                                                                                                        \
  }                                                                                                                    \
  static inline vtype prefix##_xchg(atype *v, vtype n) {                                                               \
    return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST);                                                      \
  }                                                                                                                    \
  static inline bool prefix##_add_unless(atype *v, vtype a, vtype u) {                                                 \
    vtype c = prefix##_read(v);                                                                                        \
    while (c != u) {                                                                                                   \
      if (__atomic_compare_exchange_n(&v->counter, &c, c + a, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true; \
    }                                                                                                                  \
    return false;                                                                                                      \
  }                                                                                                                    \
  static inline bool prefix##_inc_not_zero(atype *v) { return prefix##_add_unless(v, 1, 0); }

// The value type must match the counter's type in the struct, since the builtins work on the
// counter's address.
KHOST_ATOMIC_OPS(atomic, atomic_t, int)
KHOST_ATOMIC_OPS(atomic_long, atomic_long_t, long)
KHOST_ATOMIC_OPS(atomic64, atomic64_t, long)

#define cmpxchg(ptr, o, n)                                                                      \
  ({                                                                                            \
    __typeof__(*(ptr)) __old = (o);                                                             \
    __atomic_compare_exchange_n((ptr), &__old, (n), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    __old;                                                                                      \
  })
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
