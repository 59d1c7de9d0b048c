// Busy waits. In real time they spin on the host clock; in virtual time the wait is charged
// to the clock, so a thousand mdelay(1) take a second of virtual time and no real time; the
// CPUs of a crash wait in lock step (linux/khost_cpu.h).
#include <chrono>
#include "kernel/khost_internal.h"
#include "linux/delay.h"

static void busy_wait_ns(u64 ns) {
  if (khost::virtual_time) {
    if (!khost::lockstep_delay(ns)) khost::charge_ns(ns);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < until) __builtin_ia32_pause();
}

void ndelay(unsigned long nsecs) { busy_wait_ns(nsecs); }
void udelay(unsigned long usecs) { busy_wait_ns((u64)usecs * 1000); }
void mdelay(unsigned long msecs) { busy_wait_ns((u64)msecs * 1000000); }
