#pragma once
// Delays. The busy waits spin in real time; in virtual time they move the clock by their
// length and take no real time. usleep_range sleeps (virtual time moves by idle advance).
#include "linux/sched.h"

void ndelay(unsigned long nsecs);
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
void usleep_range(unsigned long min, unsigned long max);
