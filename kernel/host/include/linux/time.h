/*
 * Provides unit constants, clock-reading calls and a range check for struct timespec.
 */
#pragma once
// struct timespec is the host's (native layout); the wall clock is virtual.
#include <ctime>
#include "linux/types.h"

#include <sys/time.h>

#define NSEC_PER_SEC 1000000000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_USEC 1000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L

struct compat_timespec {
  s32 tv_sec;
  s32 tv_nsec;
};

void getnstimeofday(struct timespec *ts);
void do_gettimeofday(struct timeval *tv);
struct timespec current_kernel_time(void);
#define CURRENT_TIME current_kernel_time()
void ktime_get_ts(struct timespec *ts);
u64 local_clock(void);
// The cast turns a negative tv_nsec into a huge value, so one comparison rejects both -1 and
// 1000000000, while 999999999 passes.
static inline bool timespec_valid(const struct timespec *ts) {
  return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}
