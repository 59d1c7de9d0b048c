#pragma once
// Softirqs: raised bits per kernel, run on the raising thread when bottom halves come back
// on, or by the idle path (virtual time) or the softirq thread (real time).
#include "linux/types.h"
#include "linux/preempt.h"

enum {
  HI_SOFTIRQ = 0,
  TIMER_SOFTIRQ,
  NET_TX_SOFTIRQ,
  NET_RX_SOFTIRQ,
  BLOCK_SOFTIRQ,
  BLOCK_IOPOLL_SOFTIRQ,
  TASKLET_SOFTIRQ,
  SCHED_SOFTIRQ,
  HRTIMER_SOFTIRQ,
  RCU_SOFTIRQ,
  NR_SOFTIRQS
};
struct softirq_action {
  void (*action)(struct softirq_action *);
};
void open_softirq(int nr, void (*action)(struct softirq_action *));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
// Runs pending softirqs now unless the context forbids it; true if anything ran.
bool khost_do_softirq(void);
bool khost_softirq_pending(void);
