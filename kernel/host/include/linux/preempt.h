#pragma once
// Execution contexts as bookkeeping per host thread: the preempt count with its softirq and
// hardirq parts, and the irq-disabled flag. Nothing is really masked: interrupts here are the
// softirq runs that the stand-in makes at known points.
#include "linux/types.h"

#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x000f0000
#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define SOFTIRQ_DISABLE_OFFSET 0x200
#define HARDIRQ_OFFSET 0x10000
#define NMI_MASK 0x00100000
#define NMI_OFFSET 0x00100000

struct task_struct;
struct lockcheck_map;

struct lockcheck_held {
  struct lockcheck_map *map;
  const void *instance;
  const char *file;
  int line;
  int read;
};
#define LOCKCHECK_MAX_DEPTH 48

// What the stand-in keeps per execution context (a task's syscall, a softirq run by the
// idle path, a kworker's item). Contexts stack on a host thread.
struct khost_context {
  struct task_struct *task;
  int cpu;
  int preempt_count;
  int irqs_disabled;
  int held_depth;
  struct lockcheck_held held[LOCKCHECK_MAX_DEPTH];
  struct khost_context *prev;
};

extern thread_local struct khost_context *khost_cur;
struct khost_context *khost_context_default(void);
static inline struct khost_context *khost_ctx(void) {
  struct khost_context *c = khost_cur;
  return c ? c : khost_context_default();
}
void khost_context_push(struct khost_context *c, struct task_struct *task, int cpu);
void khost_context_pop(struct khost_context *c);

static inline int preempt_count(void) { return khost_ctx()->preempt_count; }
#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_atomic() (preempt_count() != 0)

static inline void preempt_count_add(int v) { khost_ctx()->preempt_count += v; }
static inline void preempt_count_sub(int v) { khost_ctx()->preempt_count -= v; }
#define preempt_disable() preempt_count_add(PREEMPT_OFFSET)
#define preempt_enable() preempt_count_sub(PREEMPT_OFFSET)
#define preempt_enable_no_resched() preempt_count_sub(PREEMPT_OFFSET)

static inline bool irqs_disabled(void) { return khost_ctx()->irqs_disabled != 0; }
#define local_irq_save(flags)                            \
  do {                                                   \
    (flags) = (unsigned long)khost_ctx()->irqs_disabled; \
    khost_ctx()->irqs_disabled = 1;                      \
  } while (0)
#define local_irq_restore(flags) (khost_ctx()->irqs_disabled = (int)(flags))
#define local_irq_disable() (khost_ctx()->irqs_disabled = 1)
#define local_irq_enable() (khost_ctx()->irqs_disabled = 0)

// Softirq ends: local_bh_enable runs what is pending when the count drops to zero.
void local_bh_disable(void);
void local_bh_enable(void);
void irq_enter(void);
void irq_exit(void);
// NMI context: counted as hard-IRQ context too, as upstream.
#define nmi_enter() preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET)
#define nmi_exit() preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET)
