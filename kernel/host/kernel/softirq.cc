// Softirqs: pending bits for the whole kernel; they run where bottom halves come back on,
// at idle advance, or on the softirq thread in real time.
#include <atomic>
#include "kernel/khost_internal.h"
#include "linux/interrupt.h"
#include "linux/rcupdate.h"

// Keeps one pending bit per softirq number and runs the registered actions on whichever thread
// next calls khost_do_softirq outside interrupt context with interrupts on. Raising only sets a
// bit, so several raises before a run collapse into one call.
static struct softirq_action softirq_vec[NR_SOFTIRQS];
static std::atomic<unsigned long> softirq_pending{0};
namespace khost {
extern std::condition_variable softirq_cv;
}

void open_softirq(int nr, void (*action)(struct softirq_action *)) { softirq_vec[nr].action = action; }

void raise_softirq_irqoff(unsigned int nr) {
  softirq_pending.fetch_or(1UL << nr);
  // In virtual time nothing is notified; the bit waits for one of the run points.
  if (!khost::virtual_time) khost::softirq_cv.notify_all();
}

void raise_softirq(unsigned int nr) { raise_softirq_irqoff(nr); }

bool khost_softirq_pending(void) { return softirq_pending.load() != 0; }

bool khost_do_softirq(void) {
  if (in_interrupt() || irqs_disabled()) return false;
  bool ran = false;
  // An action may raise softirqs again. After ten rounds any new bits stay pending for a later
  // call.
  for (int restart = 0; restart < 10; restart++) {
    unsigned long pending = softirq_pending.exchange(0);
    if (!pending) break;
    // This makes in_interrupt true, so an action that re-enables bottom halves does not start a
    // nested run.
    preempt_count_add(SOFTIRQ_OFFSET);
    for (int nr = 0; nr < NR_SOFTIRQS; nr++)
      if ((pending & (1UL << nr)) && softirq_vec[nr].action) softirq_vec[nr].action(&softirq_vec[nr]);
    preempt_count_sub(SOFTIRQ_OFFSET);
    ran = true;
  }
  return ran;
}

void local_bh_disable(void) { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }

void local_bh_enable(void) {
  preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
  if (!in_interrupt() && !irqs_disabled() && khost_softirq_pending()) khost_do_softirq();
}

void irq_enter(void) { preempt_count_add(HARDIRQ_OFFSET); }

void irq_exit(void) {
  // Dropped before the test, which would otherwise still see this interrupt.
  preempt_count_sub(HARDIRQ_OFFSET);
  if (!in_interrupt() && khost_softirq_pending()) khost_do_softirq();
}

static void rcu_softirq(struct softirq_action *) { rcu_quiescent(); }

namespace khost {
void softirq_init() { open_softirq(RCU_SOFTIRQ, rcu_softirq); }
}  // namespace khost
