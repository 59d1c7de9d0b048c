/*
 * Treats an array of 64-bit words as one long bitmap, splitting each bit number into a word index
 * and a mask inside that word. The atomic helpers may race with one another on the same word; the
 * __ ones are plain read-modify-write and need other writers kept out. Searches return a bit
 * number, and for_each_set_bit stops once that reaches size.
 */
#pragma once
// Bit operations on arrays of unsigned long; the plain ones atomic, the __ ones not.
#include "linux/types.h"

// Bit 70 gives word 1 and mask 1UL << 6.
#define BIT_WORD(nr) ((nr) / 64)
#define BIT_MASK(nr) (1UL << ((nr) % 64))
// No modulo here, unlike BIT_MASK, so nr must stay below 64.
#define BIT(nr) (1UL << (nr))

static inline void set_bit(long nr, volatile unsigned long *addr) {
  __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(long nr, volatile unsigned long *addr) {
  __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
// Returns the old value, so when callers race to set a clear bit, just one gets false.
static inline bool test_and_set_bit(long nr, volatile unsigned long *addr) {
  return __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline bool test_and_clear_bit(long nr, volatile unsigned long *addr) {
  return __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline bool test_bit(long nr, const volatile unsigned long *addr) {
  return __atomic_load_n(&addr[BIT_WORD(nr)], __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline void __set_bit(long nr, unsigned long *addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
static inline void __clear_bit(long nr, unsigned long *addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size) {
  return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size) {
  return find_next_zero_bit(addr, size, 0);
}
// The body may clear the current bit, as the search resumes at bit + 1.
#define for_each_set_bit(bit, addr, size) \
  for ((bit) = find_first_bit((addr), (size)); (bit) < (size); (bit) = find_next_bit((addr), (size), (bit) + 1))
// Counts from 1: fls(8) is 4. Zero is tested first because __builtin_clz(0) is undefined.
static inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
// Counts from 0: 8 gives 3. x must be nonzero.
static inline unsigned long __ffs(unsigned long x) { return __builtin_ctzl(x); }
static inline int hweight_long(unsigned long x) { return __builtin_popcountl(x); }
