/*
 * Declares the tick counters, comparisons that survive their wrap, and conversions between ticks
 * and other time units.
 */
#pragma once
// Time in ticks. HZ is 1000; jiffies start 5 minutes before the wrap of 32-bit counters.
#include "linux/types.h"
#include "linux/time.h"

#define HZ 1000
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)
#define MAX_SCHEDULE_TIMEOUT LONG_MAX
// The unsigned int cast keeps 32 bits and the outer one zero-extends: -300000 becomes 0xfffb6c20.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

extern volatile unsigned long jiffies;
extern volatile u64 jiffies_64;
static inline u64 get_jiffies_64(void) { return __atomic_load_n(&jiffies_64, __ATOMIC_SEQ_CST); }

// The sign of the difference decides, so a and b must be less than half the range apart: a = 2, b
// = ULONG_MAX gives -3, so a is later.
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

unsigned long msecs_to_jiffies(unsigned int m);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long timespec_to_jiffies(const struct timespec *value);
void jiffies_to_timespec(unsigned long j, struct timespec *value);
