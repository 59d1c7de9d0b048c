#pragma once
#include "linux/cpumask.h"
#include "linux/preempt.h"
// The CPU the calling thread's context is bound to.
static inline int smp_processor_id(void) { return khost_ctx()->cpu; }
#define raw_smp_processor_id() smp_processor_id()
static inline int get_cpu(void) {
  preempt_disable();
  return smp_processor_id();
}
#define put_cpu() preempt_enable()
