// RCU: each host thread's reader state is 0 (outside) or the grace-period generation it
// entered at; a callback queued at generation g runs once no reader entered at or before g
// is still inside.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include "kernel/khost_internal.h"
#include "linux/module.h"
#include "linux/rcupdate.h"
#include "linux/interrupt.h"

namespace {
struct reader {
  std::atomic<u64> in{0};
  int nesting = 0;
  reader();
  ~reader();
};
std::mutex rcu_mutex;
std::set<reader *> *readers;
std::deque<struct rcu_head *> *callbacks;
std::atomic<u64> gp_gen{1};
std::atomic<unsigned long> nr_callbacks{0};  // queued or still running
std::atomic<int> running_callbacks{0};

reader::reader() {
  std::lock_guard lk(rcu_mutex);
  if (!readers) readers = new std::set<reader *>;
  readers->insert(this);
}
reader::~reader() {
  std::lock_guard lk(rcu_mutex);
  readers->erase(this);
}
thread_local reader self;

// Oldest generation of a reader inside now, or UINT64_MAX. (rcu_mutex held)
u64 oldest_reader_locked() {
  u64 oldest = UINT64_MAX;
  if (readers)
    for (auto *r : *readers) {
      u64 g = r->in.load();
      if (g && g < oldest) oldest = g;
    }
  return oldest;
}
}  // namespace

void rcu_read_lock(void) {
  if (self.nesting++ == 0) self.in.store(gp_gen.load());
}

void rcu_read_unlock(void) {
  if (--self.nesting == 0) self.in.store(0);
  WARN_ON(self.nesting < 0);
}

bool rcu_read_lock_held(void) { return self.nesting > 0; }
bool rcu_read_lock_sched_held(void) { return self.nesting > 0 || preempt_count() || irqs_disabled(); }

void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head)) {
  head->func = func;
  {
    std::lock_guard lk(rcu_mutex);
    if (!callbacks) callbacks = new std::deque<struct rcu_head *>;
    head->gen = gp_gen.fetch_add(1);
    callbacks->push_back(head);
    nr_callbacks++;
  }
  raise_softirq(RCU_SOFTIRQ);
}

unsigned long rcu_pending_callbacks(void) { return nr_callbacks.load(); }

void rcu_quiescent(void) {
  if (self.nesting) return;  // not a quiescent point for this thread
  for (;;) {
    struct rcu_head *h = nullptr;
    {
      std::lock_guard lk(rcu_mutex);
      if (!callbacks || callbacks->empty()) return;
      if (callbacks->front()->gen >= oldest_reader_locked()) return;
      h = callbacks->front();
      callbacks->pop_front();
      running_callbacks++;
    }
    preempt_count_add(SOFTIRQ_OFFSET);
    h->func(h);
    preempt_count_sub(SOFTIRQ_OFFSET);
    // Counted until it has finished, so a check on another thread waits for it.
    running_callbacks--;
    nr_callbacks--;
  }
}

void synchronize_rcu(void) {
  might_sleep();
  if (self.nesting) {
    printk(KERN_ERR "rcu: synchronize_rcu inside a read-side critical section\n");
    dump_stack();
    return;
  }
  u64 g = gp_gen.fetch_add(1);
  for (;;) {
    {
      std::lock_guard lk(rcu_mutex);
      if (oldest_reader_locked() > g) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  rcu_quiescent();
}

void rcu_barrier(void) {
  might_sleep();
  u64 g = gp_gen.load();
  for (;;) {
    rcu_quiescent();
    {
      std::lock_guard lk(rcu_mutex);
      bool left = callbacks && !callbacks->empty() && callbacks->front()->gen < g;
      if (!left && running_callbacks.load() == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
EXPORT_SYMBOL_GPL(synchronize_rcu);
