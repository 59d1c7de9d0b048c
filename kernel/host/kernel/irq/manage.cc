// Interrupt lines: actions, the shared-line rule, nesting disable, and delivery between
// irq_enter and irq_exit on the line's CPU, one delivery at a time per line.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include "kernel/khost_internal.h"
#include "linux/interrupt.h"
#include "linux/khost.h"
#include "linux/khost_dev.h"
#include "linux/cpumask.h"
#include "linux/printk.h"
#include "linux/module.h"
#include "linux/smp.h"

namespace {
struct action {
  irq_handler_t handler;
  unsigned long flags;
  const char *name;
  void *dev_id;
  unsigned long handled, none;
};
// Deliverable when pending is set, depth is 0, running is false and an action is installed. depth
// counts nested disables; running stays set while handlers run without irq_mutex.
struct line {
  std::vector<action> actions;
  int depth = 1;  // disabled until a handler is installed
  bool pending = false, running = false, allocated = false;
  int cpu = 0;
  unsigned long raised = 0, delivered = 0;
};
std::mutex irq_mutex;
std::condition_variable irq_cv;  // a delivery ended
line lines[KHOST_NR_IRQS];
// Number of lines with pending set. It changes together with that flag under irq_mutex, but is
// read without the mutex to skip the scan when nothing waits.
std::atomic<unsigned long> nr_pending{0};

bool valid(unsigned int irq) { return irq < KHOST_NR_IRQS; }

// Runs the handlers of one line if it is pending, enabled and not running elsewhere; out
// collects each handler's result.
bool deliver_line(unsigned int irq, std::vector<khost_irq_result> *out = nullptr) {
  line &l = lines[irq];
  std::unique_lock lk(irq_mutex);
  bool ran = false;
  // Loops because a handler, or another thread, may raise the line again while the mutex is
  // dropped; that raise is delivered here too.
  while (l.pending && l.depth == 0 && !l.running && !l.actions.empty()) {
    l.pending = false;
    nr_pending--;
    l.running = true;
    l.delivered++;
    // Handlers run from a copy with the mutex released, so they may call functions here that take
    // it, and the list may change meanwhile.
    std::vector<action> acts = l.actions;
    int cpu = l.cpu;
    lk.unlock();
    struct khost_context ctx;
    khost_context_push(&ctx, current, cpu);
    irq_enter();
    std::vector<irqreturn_t> rets;
    for (auto &a : acts) rets.push_back(a.handler((int)irq, a.dev_id));
    irq_exit();
    if (out)
      for (size_t i = 0; i < acts.size(); i++) out->push_back({acts[i].name, rets[i]});
    khost_context_pop(&ctx);
    lk.lock();
    // Results are matched back by cookie and handler, as positions may have shifted; an action
    // freed during the delivery gets no count.
    for (size_t i = 0; i < acts.size(); i++)
      for (auto &a : l.actions)
        if (a.dev_id == acts[i].dev_id && a.handler == acts[i].handler) (rets[i] == IRQ_NONE ? a.none : a.handled)++;
    l.running = false;
    irq_cv.notify_all();
    ran = true;
  }
  return ran;
}

// Returns once no delivery is running on the line. Called from one of the line's own handlers it
// would never return, since running is cleared only after they finish.
void wait_not_running(unsigned int irq) {
  std::unique_lock lk(irq_mutex);
  irq_cv.wait(lk, [&] { return !lines[irq].running; });
}
}  // namespace

// The unload check: installed interrupt handlers and their device cookies.
static void walk_irq_actions(khost_unload_visit_fn visit, void *ctx) {
  // visit runs with irq_mutex held, so it must not call back into functions that lock it.
  std::lock_guard lk(irq_mutex);
  for (const line &l : lines)
    for (const action &a : l.actions) {
      visit((const void *)a.handler, ctx);
      visit(a.dev_id, ctx);
    }
}
static const int irq_walker = (khost_register_unload_walker("IRQ handlers", walk_irq_actions), 0);

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev) {
  // free_irq finds an action by its cookie alone, so a shared line can't do without one.
  if ((flags & IRQF_SHARED) && !dev) return -EINVAL;
  if (!valid(irq) || !handler) return -EINVAL;
  if (khost_should_fail("irq", 0)) return -ENOMEM;  // the action's allocation
  std::lock_guard lk(irq_mutex);
  line &l = lines[irq];
  if (!l.actions.empty()) {
    const action &old = l.actions.front();
    // Both sides must ask for sharing and agree on the trigger bits. Checking the first action is
    // enough, because the others were accepted under the same rule.
    if (!((old.flags & flags) & IRQF_SHARED) || ((old.flags ^ flags) & IRQF_TRIGGER_MASK)) {
      printk(KERN_ERR "genirq: Flags mismatch irq %u. %08lx (%s) vs. %08lx (%s)\n", irq, flags, name, old.flags,
             old.name);
      return -EBUSY;
    }
  }
  bool first = l.actions.empty();
  l.actions.push_back(action{handler, flags, name, dev, 0, 0});
  // Only the first action sets depth, replacing any earlier disables; with IRQF_NOAUTOEN the line
  // waits for one enable_irq. Later sharers leave depth alone.
  if (first) l.depth = (flags & IRQF_NOAUTOEN) ? 1 : 0;
  return 0;
}

void free_irq(unsigned int irq, void *dev_id) {
  if (!valid(irq)) return;
  {
    std::lock_guard lk(irq_mutex);
    auto &acts = lines[irq].actions;
    auto it = acts.begin();
    while (it != acts.end() && it->dev_id != dev_id) ++it;
    if (it == acts.end()) {
      WARN(1, "Trying to free already-free IRQ %d\n", irq);
      return;
    }
    acts.erase(it);
    // With no action left the line returns to its disabled state, and a waiting interrupt is
    // dropped along with its share of nr_pending.
    if (acts.empty()) {
      lines[irq].depth = 1;
      if (lines[irq].pending) {
        lines[irq].pending = false;
        nr_pending--;
      }
    }
  }
  // The action may still be in a running delivery's copy, so the caller may release what dev_id
  // points to only after this wait. The mutex must be free by now, as the wait takes it.
  wait_not_running(irq);
}

// Doesn't wait for a running delivery, so a handler can call it for its own line.
void disable_irq_nosync(unsigned int irq) {
  if (!valid(irq)) return;
  std::lock_guard lk(irq_mutex);
  lines[irq].depth++;
}

void disable_irq(unsigned int irq) {
  disable_irq_nosync(irq);
  if (valid(irq)) wait_not_running(irq);
}

void enable_irq(unsigned int irq) {
  if (!valid(irq)) return;
  {
    std::lock_guard lk(irq_mutex);
    line &l = lines[irq];
    if (l.depth == 0) {
      WARN(1, "Unbalanced enable for IRQ %d\n", irq);
      return;
    }
    // Disables nest: after two disable_irq calls, the first enable leaves depth at 1 and the
    // second makes the line deliverable.
    l.depth--;
  }
  khost_irq_deliver();  // what waited while it was disabled
}

void synchronize_irq(unsigned int irq) {
  if (valid(irq)) wait_not_running(irq);
}

int irq_set_affinity(unsigned int irq, const struct cpumask *mask) {
  if (!valid(irq)) return -EINVAL;
  // The lowest CPU in the mask wins: a mask of 2 and 3 picks 2. A delivery already running keeps
  // the CPU it started with.
  for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpumask_test_cpu(cpu, mask)) {
      std::lock_guard lk(irq_mutex);
      lines[irq].cpu = cpu;
      return 0;
    }
  return -EINVAL;
}

unsigned int khost_irq_alloc(void) {
  std::lock_guard lk(irq_mutex);
  // Numbers below 32 are not handed out, which leaves 0 free to mean that no line was found.
  for (unsigned int irq = 32; irq < KHOST_NR_IRQS; irq++)
    if (!lines[irq].allocated && lines[irq].actions.empty()) {
      lines[irq] = line{};
      lines[irq].allocated = true;
      return irq;
    }
  return 0;
}

void khost_irq_free(unsigned int irq) {
  if (!valid(irq)) return;
  std::lock_guard lk(irq_mutex);
  // Clears only the reservation; khost_irq_alloc still passes the line over while actions are
  // installed.
  lines[irq].allocated = false;
}

void khost_irq_raise(unsigned int irq) {
  if (!valid(irq)) return;
  std::lock_guard lk(irq_mutex);
  line &l = lines[irq];
  l.raised++;
  // Raises merge until delivery: three in a row count 3 in raised but add 1 to nr_pending and lead
  // to one delivery.
  if (!l.pending) {
    l.pending = true;
    nr_pending++;
  }
}

void khost_irq_lower(unsigned int irq) {
  if (!valid(irq)) return;
  std::lock_guard lk(irq_mutex);
  line &l = lines[irq];
  if (l.pending) {
    l.pending = false;
    nr_pending--;
  }
}

// Delivers at once, without the context check of khost_irq_deliver. The result is empty if the
// line is disabled, has no action or is already running, and the interrupt then stays pending.
std::vector<khost_irq_result> khost_raise_irq(unsigned int irq) {
  std::vector<khost_irq_result> out;
  khost_irq_raise(irq);
  if (valid(irq)) deliver_line(irq, &out);
  return out;
}

bool khost_irq_pending(unsigned int irq) {
  std::lock_guard lk(irq_mutex);
  return valid(irq) && lines[irq].pending;
}

// A context takes interrupts when it holds no lock and has interrupts, preemption and bottom
// halves on: the handler may take any lock the interrupted code could hold.
bool khost_irq_deliver(void) {
  if (!nr_pending.load()) return false;
  struct khost_context *c = khost_ctx();
  if (c->irqs_disabled || c->preempt_count || c->held_depth) return false;
  bool ran = false;
  // Lower numbers go first, and the scan stops once nothing is pending. deliver_line repeats the
  // pending test under the mutex.
  for (unsigned int irq = 0; irq < KHOST_NR_IRQS && nr_pending.load(); irq++)
    if (lines[irq].pending) ran |= deliver_line(irq);
  return ran;
}

khost_irq_counts khost_irq_stats(unsigned int irq) {
  std::lock_guard lk(irq_mutex);
  khost_irq_counts c{lines[irq].raised, lines[irq].delivered, 0, 0};
  // Sums the installed actions only, so freeing a handler takes its counts out while raised and
  // delivered stay.
  for (auto &a : lines[irq].actions) {
    c.handled += a.handled;
    c.none += a.none;
  }
  return c;
}

khost_irq_counts khost_irq_action_stats(unsigned int irq, void *dev_id) {
  std::lock_guard lk(irq_mutex);
  for (auto &a : lines[irq].actions)
    if (a.dev_id == dev_id) return {lines[irq].raised, lines[irq].delivered, a.handled, a.none};
  // All counts are zero when no action has this cookie.
  return {};
}

int khost_irq_cpu(unsigned int irq) {
  std::lock_guard lk(irq_mutex);
  return lines[irq].cpu;
}
