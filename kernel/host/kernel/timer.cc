// Time and timers. Virtual time moves only when told to (a test, or idle advance); real time
// has a 1 ms ticker. Timers sit in one ordered set; their callbacks run in TIMER softirq.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include "kernel/khost_internal.h"
#include "linux/interrupt.h"
#include "linux/timer.h"
#include "linux/rcupdate.h"
#include "linux/delay.h"
#include "linux/khost.h"
#include "linux/module.h"

volatile unsigned long jiffies = INITIAL_JIFFIES;
volatile u64 jiffies_64 = INITIAL_JIFFIES;

namespace {
std::mutex timer_mutex;
std::condition_variable timer_cv;  // del_timer_sync waits for a running callback
std::set<std::tuple<unsigned long, u64, struct timer_list *>> timers;
u64 timer_seq = 0;
struct timespec boot_wall;
std::chrono::steady_clock::time_point boot_steady;
std::atomic<bool> rt_stop{false};
std::vector<std::thread> rt_threads;
std::set<std::string> frozen_timers;  // by name: their runs are skipped
}  // namespace

namespace khost {
std::condition_variable softirq_cv;
static std::mutex softirq_mutex;

void clock_init(bool virt) {
  virtual_time = virt;
  clock_gettime(CLOCK_REALTIME, &boot_wall);
  boot_steady = std::chrono::steady_clock::now();
}

static void set_jiffies(unsigned long j) {
  __atomic_store_n(&jiffies_64, (u64)j, __ATOMIC_SEQ_CST);
  __atomic_store_n(&jiffies, j, __ATOMIC_SEQ_CST);
}

void clock_set_jiffies(unsigned long j) { set_jiffies(j); }

u64 clock_ns() {
  if (virtual_time) return (u64)(jiffies - INITIAL_JIFFIES) * NSEC_PER_MSEC;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - boot_steady).count();
}

bool timers_earliest(unsigned long *j) {
  std::lock_guard lk(timer_mutex);
  if (timers.empty()) return false;
  *j = std::get<0>(*timers.begin());
  return true;
}

static void run_timers(struct softirq_action *) {
  for (;;) {
    struct timer_list *t;
    {
      std::lock_guard lk(timer_mutex);
      if (timers.empty()) return;
      auto it = timers.begin();
      if (time_after(std::get<0>(*it), jiffies)) return;
      t = std::get<2>(*it);
      timers.erase(it);
      t->seq = 0;
      if (t->lockdep_map.name && frozen_timers.count(t->lockdep_map.name)) continue;
      t->running++;
    }
    void (*fn)(unsigned long) = t->function;
    unsigned long data = t->data;
    lockcheck_acquire(&t->lockdep_map, t, LOCKCHECK_PSEUDO, 0, khost_loc::here());
    fn(data);
    lockcheck_release(&t->lockdep_map, t);
    {
      std::lock_guard lk(timer_mutex);
      t->running--;
    }
    timer_cv.notify_all();
  }
}

void timer_init() { open_softirq(TIMER_SOFTIRQ, run_timers); }
}  // namespace khost

void khost_timer_freeze(const char *name, bool frozen) {
  std::lock_guard lk(timer_mutex);
  if (frozen)
    frozen_timers.insert(name);
  else
    frozen_timers.erase(name);
}

namespace khost {

// Charged time (busy waits, device work): nanoseconds add up, and each whole millisecond moves
// the clock by one jiffy, so every due timer and sleeper sees its own tick. Virtual time only.
static std::mutex charge_mutex;
static u64 charge_rem_ns;

void charge_ns(u64 ns) {
  if (!virtual_time) return;
  std::lock_guard lk(charge_mutex);
  charge_rem_ns += ns;
  for (; charge_rem_ns >= NSEC_PER_MSEC; charge_rem_ns -= NSEC_PER_MSEC) {
    set_jiffies(jiffies + 1);
    time_changed();
  }
}

// The clock with the charged nanoseconds not yet a whole jiffy: device models time their
// sub-millisecond work by it. In real time the plain clock.
u64 clock_fine_ns() {
  if (!virtual_time) return clock_ns();
  std::lock_guard lk(charge_mutex);
  return clock_ns() + charge_rem_ns;
}

// Moves virtual time forward by ms, stopping at every timer and sleeper deadline on the way.
void advance(unsigned long ms) {
  const unsigned long target = jiffies + ms;
  struct khost_context ctx;
  khost_context_push(&ctx, idle_task(0), 0);
  for (;;) {
    unsigned long next;
    bool have = earliest_deadline(&next);
    unsigned long step = (have && time_before_eq(next, target)) ? next : target;
    if (time_after(step, jiffies)) set_jiffies(step);
    time_changed();
    khost_do_softirq();
    devices_idle();
    if (!time_before(jiffies, target)) {
      // Deadlines exactly at the target may have been added by callbacks just now.
      if (!earliest_deadline(&next) || time_after(next, target)) break;
    }
  }
  rcu_quiescent();
  khost_context_pop(&ctx);
}

void realtime_start() {
  rt_threads.emplace_back([] {
    struct khost_context ctx;
    khost_context_push(&ctx, idle_task(0), 0);
    auto next = std::chrono::steady_clock::now();
    while (!rt_stop.load()) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      set_jiffies(jiffies + 1);
      time_changed();
      softirq_cv.notify_all();
    }
  });
  rt_threads.emplace_back([] {
    struct khost_context ctx;
    khost_context_push(&ctx, idle_task(0), 0);
    while (!rt_stop.load()) {
      {
        std::unique_lock lk(softirq_mutex);
        softirq_cv.wait_for(lk, std::chrono::milliseconds(1));
      }
      khost_do_softirq();
      rcu_quiescent();
    }
  });
}

void realtime_stop() {
  rt_stop = true;
  softirq_cv.notify_all();
  for (auto &t : rt_threads) t.join();
  rt_threads.clear();
}

}  // namespace khost

void __init_timer(struct timer_list *timer, const char *name, struct lock_class_key *key) {
  timer->seq = 0;
  timer->running = 0;
  lockcheck_init_map(&timer->lockdep_map, name, key);
}

int mod_timer(struct timer_list *timer, unsigned long expires) {
  int was;
  {
    std::lock_guard lk(timer_mutex);
    was = timer->seq != 0;
    if (was) timers.erase({timer->expires, timer->seq, timer});
    timer->expires = expires;
    timer->seq = ++timer_seq;
    timers.insert({expires, timer->seq, timer});
  }
  if (!khost::virtual_time && time_after_eq(jiffies, expires)) raise_softirq(TIMER_SOFTIRQ);
  return was;
}

void add_timer(struct timer_list *timer) {
  BUG_ON(timer_pending(timer));
  mod_timer(timer, timer->expires);
}

int del_timer(struct timer_list *timer) {
  std::lock_guard lk(timer_mutex);
  if (!timer->seq) return 0;
  timers.erase({timer->expires, timer->seq, timer});
  timer->seq = 0;
  return 1;
}

// The unload check: armed timers, their records and functions.
static void walk_timers(khost_unload_visit_fn visit, void *ctx) {
  std::lock_guard lk(timer_mutex);
  for (auto &[expires, seq, t] : timers) {
    visit(t, ctx);
    visit((const void *)t->function, ctx);
  }
}
static const int timers_walker = (khost_register_unload_walker("armed timers", walk_timers), 0);

int timer_pending(const struct timer_list *timer) {
  std::lock_guard lk(timer_mutex);
  return timer->seq != 0;
}

int del_timer_sync(struct timer_list *timer, const khost_loc &loc) {
  // Taking the timer's own class here orders it after every lock held now; the callback
  // takes it before its locks, so a lock shared with the callback shows up as a cycle.
  lockcheck_acquire(&timer->lockdep_map, timer, LOCKCHECK_PSEUDO, 0, loc);
  lockcheck_release(&timer->lockdep_map, timer);
  WARN_ON(in_irq());
  int ret = del_timer(timer);
  if (in_serving_softirq()) return ret;  // a callback on this thread cannot be waited for
  std::unique_lock lk(timer_mutex);
  timer_cv.wait(lk, [&] { return timer->running == 0; });
  return ret;
}

void usleep_range(unsigned long min, unsigned long) {
  long left = (long)usecs_to_jiffies((unsigned int)min);
  while (left) left = schedule_timeout_uninterruptible(left);
}

unsigned long msecs_to_jiffies(unsigned int m) { return m; }
unsigned long usecs_to_jiffies(unsigned int u) { return (u + 999) / 1000; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * 1000); }

unsigned long timespec_to_jiffies(const struct timespec *value) {
  unsigned long sec = value->tv_sec;
  long nsec = value->tv_nsec;
  if (sec >= (unsigned long)(MAX_JIFFY_OFFSET / HZ)) return MAX_JIFFY_OFFSET;
  return sec * HZ + (nsec + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC;
}

void jiffies_to_timespec(unsigned long j, struct timespec *value) {
  value->tv_sec = j / HZ;
  value->tv_nsec = (j % HZ) * NSEC_PER_MSEC;
}

void getnstimeofday(struct timespec *ts) {
  u64 ns = khost::clock_ns() + boot_wall.tv_nsec;
  ts->tv_sec = boot_wall.tv_sec + ns / NSEC_PER_SEC;
  ts->tv_nsec = ns % NSEC_PER_SEC;
}

void do_gettimeofday(struct timeval *tv) {
  struct timespec ts;
  getnstimeofday(&ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

struct timespec current_kernel_time(void) {
  struct timespec ts;
  getnstimeofday(&ts);
  return ts;
}

void ktime_get_ts(struct timespec *ts) {
  u64 ns = khost::clock_ns();
  ts->tv_sec = ns / NSEC_PER_SEC;
  ts->tv_nsec = ns % NSEC_PER_SEC;
}

u64 local_clock(void) { return khost::clock_ns(); }
EXPORT_SYMBOL(jiffies);
EXPORT_SYMBOL(__init_timer);
EXPORT_SYMBOL(mod_timer);
EXPORT_SYMBOL(del_timer_sync);
EXPORT_SYMBOL(msecs_to_jiffies);
EXPORT_SYMBOL(jiffies_to_msecs);
