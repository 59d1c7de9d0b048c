// Work queues: one list per CPU, run by that CPU's kworker task (process context).
#include <thread>
#include <unordered_map>
#include "kernel/khost_internal.h"
#include "linux/workqueue.h"
#include "linux/interrupt.h"
#include "linux/rcupdate.h"
#include "linux/bug.h"
#include "linux/printk.h"
#include "linux/module.h"

struct workqueue_struct {
  const char *name;
};
static struct workqueue_struct system_wq_struct = {"events"};
struct workqueue_struct *system_wq = &system_wq_struct;

namespace {
struct pool {
  struct list_head list;
};
std::mutex wq_mutex;
std::condition_variable wq_cv;  // real time: items queued; both: an item finished
std::vector<pool> pools;
std::atomic<bool> workers_stop{false};
std::atomic<bool> workers_running{false};  // real time: the kworker threads run the items
std::vector<std::thread> workers;
unsigned long nr_running;  // items taken off a list and not yet finished (wq_mutex)
// Items running now, by address: a work function may free its own item, so nothing of the
// item is touched once its function has returned.
std::unordered_map<const struct work_struct *, int> running_items;

void mark_running(struct work_struct *w) {
  running_items[w]++;
  nr_running++;
}
bool is_running(const struct work_struct *w) { return running_items.count(w) != 0; }

void run_one(struct work_struct *work, int cpu) {
  struct khost_context ctx;
  khost_context_push(&ctx, khost::kworker_task(cpu), cpu);
  struct lockcheck_map map = work->lockdep_map;  // the item may be gone after its function
  lockcheck_acquire(&map, work, LOCKCHECK_PSEUDO, 0, khost_loc::here());
  work->func(work);
  lockcheck_release(&map, work);
  lockcheck_user_return("kworker item");
  rcu_quiescent();
  khost_context_pop(&ctx);
}

// Takes the first pending item (of one CPU, or of any with cpu < 0); marks it running.
struct work_struct *take_locked(int cpu, int *on) {
  for (int c = 0; c < (int)pools.size(); c++) {
    if (cpu >= 0 && c != cpu) continue;
    if (list_empty(&pools[c].list)) continue;
    struct work_struct *w = list_first_entry(&pools[c].list, struct work_struct, entry);
    list_del_init(&w->entry);
    atomic_long_set(&w->data, 0);
    mark_running(w);
    *on = c;
    return w;
  }
  return nullptr;
}

void finish(struct work_struct *w) {
  {
    std::lock_guard lk(wq_mutex);
    auto it = running_items.find(w);
    if (--it->second == 0) running_items.erase(it);
    nr_running--;
  }
  wq_cv.notify_all();
}
}  // namespace

namespace khost {

void workqueue_init() {
  pools.resize(nr_cpu_ids);
  for (auto &p : pools) INIT_LIST_HEAD(&p.list);
}

// In real time the kworker threads run the items: an item run here as well would run under
// the same task as its CPU's kworker thread, and two threads sharing one task lose each
// other's wake-ups (a mutex handed to the one that does not look). So the caller waits until
// the lists are empty and nothing is running.
bool run_pending_work(int cpu) {
  if (workers_running.load()) {
    std::unique_lock lk(wq_mutex);
    auto idle = [&] {
      for (int c = 0; c < (int)pools.size(); c++)
        if ((cpu < 0 || c == cpu) && !list_empty(&pools[c].list)) return false;
      return nr_running == 0;
    };
    if (idle()) return false;
    wq_cv.wait(lk, idle);
    return true;
  }
  bool ran = false;
  for (;;) {
    struct work_struct *w;
    int on = 0;
    {
      std::lock_guard lk(wq_mutex);
      w = take_locked(cpu, &on);
    }
    if (!w) return ran;
    run_one(w, on);
    finish(w);
    ran = true;
  }
}

bool work_pending_any() {
  std::lock_guard lk(wq_mutex);
  for (auto &p : pools)
    if (!list_empty(&p.list)) return true;
  return false;
}

bool wait_work_idle() {
  std::unique_lock lk(wq_mutex);
  if (!nr_running) return false;
  wq_cv.wait(lk, [] { return nr_running == 0; });
  return true;
}

bool run_idle_work() {
  bool did = run_pending_work(-1);
  if (khost_softirq_pending()) did |= khost_do_softirq();
  if (rcu_pending_callbacks()) {
    unsigned long before = rcu_pending_callbacks();
    rcu_quiescent();
    did |= rcu_pending_callbacks() != before;
  }
  return did;
}

void workqueue_realtime_start() {
  workers_running = true;
  for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    workers.emplace_back([cpu] {
      for (;;) {
        struct work_struct *w;
        int on = 0;
        {
          std::unique_lock lk(wq_mutex);
          wq_cv.wait(lk, [&] { return workers_stop.load() || !list_empty(&pools[cpu].list); });
          if (workers_stop.load()) return;
          w = take_locked(cpu, &on);
        }
        if (w) {
          run_one(w, on);
          finish(w);
        }
      }
    });
  }
}

void workqueue_realtime_stop() {
  workers_stop = true;
  wq_cv.notify_all();
  for (auto &t : workers) t.join();
  workers.clear();
  workers_running = false;
}

}  // namespace khost

void __init_work(struct work_struct *work, work_func_t func, const char *name, struct lock_class_key *key) {
  atomic_long_set(&work->data, 0);
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
  work->cpu = -1;
  lockcheck_init_map(&work->lockdep_map, name, key);
}

// The unload check: queued work items and their functions.
static void walk_work(khost_unload_visit_fn visit, void *ctx) {
  std::lock_guard lk(wq_mutex);
  for (auto &p : pools) {
    struct work_struct *w;
    list_for_each_entry(w, &p.list, entry) {
      visit(w, ctx);
      visit((const void *)w->func, ctx);
    }
  }
}
static const int work_walker = (khost_register_unload_walker("queued work", walk_work), 0);

bool queue_work_on(int cpu, struct workqueue_struct *, struct work_struct *work) {
  if (cpu < 0 || cpu >= nr_cpu_ids) cpu = smp_processor_id();
  // No work is placed on an offline CPU: the caller's mistake is reported, the work runs here.
  if (!cpu_online(cpu)) {
    printk(KERN_WARNING "workqueue: work queued on offline CPU %d\n", cpu);
    WARN_ON(1);
    cpu = smp_processor_id();
  }
  {
    std::lock_guard lk(wq_mutex);
    if (atomic_long_read(&work->data) & 1) return false;
    atomic_long_set(&work->data, 1);
    work->cpu = cpu;
    list_add_tail(&work->entry, &pools[cpu].list);
  }
  if (!khost::virtual_time) wq_cv.notify_all();
  return true;
}

bool queue_work(struct workqueue_struct *wq, struct work_struct *work) {
  return queue_work_on(smp_processor_id(), wq, work);
}
bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
bool schedule_work_on(int cpu, struct work_struct *work) { return queue_work_on(cpu, system_wq, work); }

bool flush_work(struct work_struct *work) {
  might_sleep();
  bool waited = false;
  std::unique_lock lk(wq_mutex);
  if (khost::virtual_time && (atomic_long_read(&work->data) & 1)) {
    // Run it now, as its CPU's kworker would.
    int cpu = work->cpu;
    list_del_init(&work->entry);
    atomic_long_set(&work->data, 0);
    mark_running(work);
    lk.unlock();
    run_one(work, cpu);
    finish(work);
    lk.lock();
    waited = true;
  }
  while ((atomic_long_read(&work->data) & 1) || is_running(work)) {
    waited = true;
    khost::harness_wait_begin();
    wq_cv.wait_for(lk, std::chrono::milliseconds(1));
    khost::harness_wait_end();
  }
  return waited;
}

bool cancel_work_sync(struct work_struct *work) {
  might_sleep();
  std::unique_lock lk(wq_mutex);
  bool was = atomic_long_read(&work->data) & 1;
  if (was) {
    list_del_init(&work->entry);
    atomic_long_set(&work->data, 0);
  }
  wq_cv.wait(lk, [&] { return !is_running(work); });
  return was;
}

void flush_workqueue(struct workqueue_struct *) {
  might_sleep();
  if (khost::virtual_time) {
    khost::run_pending_work(-1);
    return;
  }
  std::unique_lock lk(wq_mutex);
  wq_cv.wait_for(lk, std::chrono::seconds(5), [] {
    for (auto &p : pools)
      if (!list_empty(&p.list)) return false;
    return true;
  });
}

void flush_scheduled_work(void) { flush_workqueue(system_wq); }
