// Tasks on host threads: contexts, sleeping and waking, idle advance of virtual time.
// Left out: run queues and priorities; a woken task simply continues on its own host thread.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>
#include "kernel/khost_internal.h"
#include "linux/interrupt.h"
#include "linux/rcupdate.h"
#include "linux/slab.h"
#include "linux/fdtable.h"
#include "linux/mm_types.h"

// Gives every host thread a current task through a stack of contexts, and lets tasks sleep on a
// condition variable of their own under sched_mutex. nr_running counts the participant threads
// that are awake. When it reaches zero in virtual time, a sleeping thread becomes the advancer: it
// runs pending work or moves jiffies to the next deadline, which wakes the sleepers that are due.
// Task lifetime is handled alongside, with reference counts, credentials and a pid table under
// pid_mutex. sched_init must come before task_alloc, because it creates the cache that tasks are
// allocated from.
int nr_cpu_ids = 1;
struct cpumask __cpu_online_mask = {{1}};
struct cpumask __cpu_possible_mask = {{1}};
struct pid_namespace init_pid_ns = {0};
DEFINE_RWLOCK(tasklist_lock);

static struct cred init_cred = {ATOMIC_INIT(1), 0, 0, 0, 0, 0, 0, 0, 0, {(1ULL << (CAP_LAST_CAP + 1)) - 1}};
static struct khost_task init_task_host;
struct task_struct init_task = {};

thread_local struct khost_context *khost_cur = nullptr;
static thread_local struct khost_context thread_default_ctx;

namespace khost {
std::mutex sched_mutex;
bool virtual_time = true;
bool idle_advance = true;
thread_local bool participant = false;
static int nr_running = 0;
static std::thread::id advancer;
static bool advancing = false;
static std::set<struct task_struct *> asleep;
static std::vector<struct task_struct *> idle_tasks, kworkers;
static std::unordered_map<pid_t, struct task_struct *> pid_hash;
static std::mutex pid_mutex;
static pid_t last_pid = 1;
static struct kmem_cache *task_cachep;
}  // namespace khost

using namespace khost;

struct khost_context *khost_context_default(void) {
  struct khost_context *c = &thread_default_ctx;
  // A thread that has pushed no context acts as init_task.
  if (!c->task) c->task = &init_task;
  khost_cur = c;
  return c;
}

void khost_context_push(struct khost_context *c, struct task_struct *task, int cpu) {
  // The previous context is read before khost_cur moves, and linked from the new one. The storage
  // belongs to the caller, so it must outlive the push, and pops must run in reverse order.
  struct khost_context *prev = khost_ctx();
  memset(c, 0, sizeof(*c));
  c->task = task;
  c->cpu = cpu;
  c->prev = prev;
  khost_cur = c;
}

void khost_context_pop(struct khost_context *c) { khost_cur = c->prev; }

struct task_struct *khost_current(void) {
  return khost_ctx()->task;
}

const struct cred *current_cred(void) { return current->cred; }
uid_t current_uid(void) { return current_cred()->uid; }
gid_t current_gid(void) { return current_cred()->gid; }
uid_t current_euid(void) { return current_cred()->euid; }
gid_t current_egid(void) { return current_cred()->egid; }
uid_t current_fsuid(void) { return current_cred()->fsuid; }
gid_t current_fsgid(void) { return current_cred()->fsgid; }
bool capable(int cap) { return cap_raised(current_cred()->cap_effective, cap); }

const struct cred *get_cred(const struct cred *c) {
  atomic_inc(&const_cast<struct cred *>(c)->usage);
  return c;
}
void put_cred(const struct cred *c) {
  if (c && atomic_dec_and_test(&const_cast<struct cred *>(c)->usage)) kfree(c);
}
struct cred *prepare_creds(void) {
  struct cred *n = (struct cred *)kmalloc(sizeof(*n), GFP_KERNEL);
  if (!n) return nullptr;
  *n = *current_cred();
  // The struct copy also brought over the old reference count, so the new copy starts again at
  // one, owned by the caller.
  atomic_set(&n->usage, 1);
  return n;
}
// The caller's reference to n passes to the task, so n is not counted again; the reference the
// task held on its old credentials is dropped after the switch.
int commit_creds(struct cred *n) {
  const struct cred *old = current->cred;
  current->cred = n;
  put_cred(old);
  return 0;
}
void abort_creds(struct cred *n) { put_cred(n); }

namespace khost {

// Notifies one participant without clearing its sleeping flag. It stays asleep as a task, but its
// loop in sleep_locked runs again, sees nr_running at zero and takes the idle step.
static void kick_idle_locked() {
  if (nr_running != 0 || !virtual_time || !idle_advance) return;
  for (auto *t : asleep)
    if (t->host->sleeper_participant) {
      t->host->cv.notify_all();
      return;
    }
}

void participant_enter() {
  std::lock_guard lk(sched_mutex);
  participant = true;
  nr_running++;
}

// Counts a thread before it runs, so the clock cannot jump while it is starting. That thread then
// calls participant_adopt, which sets only its thread-local flag; participant_enter would count it
// twice.
void participant_reserve() {
  std::lock_guard lk(sched_mutex);
  nr_running++;
}

void participant_adopt() { participant = true; }

void participant_leave() {
  std::lock_guard lk(sched_mutex);
  participant = false;
  nr_running--;
  kick_idle_locked();
}

// The participant flag stays set during the wait, which is how harness_wait_end knows to add the
// thread back.
void harness_wait_begin() {
  std::lock_guard lk(sched_mutex);
  if (!participant) return;
  nr_running--;
  kick_idle_locked();
}

void harness_wait_end() {
  std::lock_guard lk(sched_mutex);
  if (participant) nr_running++;
}

static bool wake_locked(struct task_struct *t) {
  struct khost_task *h = t->host;
  if (!h || !h->sleeping) return false;
  h->sleeping = false;
  h->deadline = 0;
  // The waker raises the count, not the woken thread. Otherwise nr_running could still be zero
  // until that thread got the mutex, and time could advance past a task that is ready. As sleeping
  // is already cleared, a second wake returns early and does not count twice.
  if (h->sleeper_participant) nr_running++;
  h->cv.notify_all();
  return true;
}

[[noreturn]] static void nothing_runnable(struct task_struct *t) {
  printk(KERN_EMERG "khost: nothing runnable: %s (pid %d) sleeps and nothing can wake it\n", t->comm, t->pid);
  panic("nothing runnable");
}

// One step of idle advance: pending work first; else jump the clock to the next deadline.
static bool idle_step() {
  struct khost_context ctx;
  // Work done here sees the idle task as current, not the task whose thread happens to be
  // sleeping.
  khost_context_push(&ctx, idle_task(0), 0);
  bool did = run_idle_work();
  if (!did) did = devices_idle();
  if (!did) {
    unsigned long j;
    if (earliest_deadline(&j)) {
      // A deadline that has already passed leaves the clock alone, so jiffies does not go
      // backwards.
      if (time_after(j, jiffies)) clock_set_jiffies(j);
      // This wakes expired sleepers and raises the timer softirq, so it has to precede the softirq
      // run that fires the timers.
      time_changed();
      khost_do_softirq();
      did = true;
    }
  }
  khost_context_pop(&ctx);
  return did;
}

// Called with sched_mutex held through lk, and returns with it held. The task leaves the loop only
// when a waker clears sleeping; a bare notification just makes it check again whether it should
// advance time.
static void sleep_locked(std::unique_lock<std::mutex> &lk, struct task_struct *t, unsigned long deadline) {
  struct khost_task *h = t->host;
  h->sleeping = true;
  // Saved in the task because participant is thread-local and the waker usually runs on another
  // thread.
  h->sleeper_participant = participant;
  h->deadline = deadline;
  asleep.insert(t);
  if (participant) nr_running--;
  const auto self = std::this_thread::get_id();
  while (h->sleeping) {
    // One thread advances at a time. The advancer itself may come back here when work in its idle
    // step sleeps, and must be let through, or nobody could move time on for that inner sleep.
    if (virtual_time && idle_advance && nr_running == 0 && (!advancing || advancer == self)) {
      bool nested = advancing;
      advancing = true;
      advancer = self;
      // The advancer counts as running while the lock is off. The lock must be dropped because
      // idle_step takes sched_mutex again in time_changed and earliest_deadline, and std::mutex is
      // not recursive.
      nr_running++;
      lk.unlock();
      bool did = idle_step();
      lk.lock();
      nr_running--;
      // An inner step leaves the flag set for the outer step that is still under way on this
      // thread.
      if (!nested) advancing = false;
      if (!did && h->sleeping && nr_running == 0) {
        // Nothing pending and no deadline: give an outside waker a moment, then fail.
        if (!h->cv.wait_for(lk, std::chrono::seconds(2), [&] { return !h->sleeping || nr_running > 0; }))
          nothing_runnable(t);
      }
      continue;
    }
    h->cv.wait(lk);
  }
  h->deadline = 0;
  asleep.erase(t);
}

void time_changed() {
  {
    std::lock_guard lk(sched_mutex);
    for (auto it = asleep.begin(); it != asleep.end();) {
      struct task_struct *t = *it++;
      // A deadline of 0 means no timeout. wake_locked also resets it to 0, so a task already woken
      // but not yet out of the set is skipped on a later pass.
      if (t->host->deadline && time_after_eq(jiffies, t->host->deadline)) {
        __atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
        wake_locked(t);
      }
    }
  }
  unsigned long tj;
  if (timers_earliest(&tj) && time_after_eq(jiffies, tj)) raise_softirq(TIMER_SOFTIRQ);
}

// Takes the earliest of timers, devices and sleeping tasks. The comparisons use time_before, so
// they hold when jiffies wraps; on false there is no deadline to use.
bool earliest_deadline(unsigned long *j) {
  bool found = timers_earliest(j);
  unsigned long d;
  if (devices_deadline(&d) && (!found || time_before(d, *j))) {
    *j = d;
    found = true;
  }
  std::lock_guard lk(sched_mutex);
  for (auto *t : asleep) {
    unsigned long d = t->host->deadline;
    if (d && (!found || time_before(d, *j))) {
      *j = d;
      found = true;
    }
  }
  return found;
}

// The new task holds one reference for the caller and one on init_cred. It has no pid and cannot
// be looked up until task_hash.
struct task_struct *task_alloc(const char *comm, unsigned int flags) {
  struct task_struct *t = (struct task_struct *)kmem_cache_zalloc(task_cachep, GFP_KERNEL);
  if (!t) return nullptr;
  t->host = new khost_task;
  atomic_set(&t->usage, 1);
  t->state = TASK_RUNNING;
  t->flags = flags;
  set_task_comm(t, comm);
  INIT_LIST_HEAD(&t->children);
  INIT_LIST_HEAD(&t->sibling);
  INIT_LIST_HEAD(&t->tasks);
  init_waitqueue_head(&t->wait_chldexit);
  /* zent: a new task's process-filter wait queue starts empty, not copied from its parent */
  init_waitqueue_head(&t->knote_wait);
  t->rlim_nofile = 1024;
  t->group_leader = t;
  t->cred = get_cred(&init_cred);
  return t;
}

void task_hash(struct task_struct *t) {
  std::lock_guard lk(pid_mutex);
  // Pid 1 is kept for the first user task named init. Since last_pid starts at 1, the others get
  // 2, 3 and so on.
  if (!(t->flags & PF_KTHREAD) && !strcmp(t->comm, "init") && !pid_hash.count(1)) {
    t->pid = 1;
  } else {
    t->pid = ++last_pid;
  }
  // A tgid set beforehand is kept; otherwise the task leads its own group.
  if (!t->tgid) t->tgid = t->pid;
  pid_hash[t->pid] = t;
}

std::vector<struct task_struct *> task_list() {
  std::lock_guard lk(pid_mutex);
  std::vector<struct task_struct *> v;
  for (auto &[pid, t] : pid_hash) v.push_back(t);
  std::sort(v.begin(), v.end(), [](auto *a, auto *b) { return a->pid < b->pid; });
  return v;
}

void release_task(struct task_struct *t) {
  {
    std::lock_guard lk(pid_mutex);
    // Removed from the table before the reference is dropped, so a lookup cannot return a task
    // that this put has freed.
    pid_hash.erase(t->pid);
  }
  put_task_struct(t);
}

struct task_struct *idle_task(int cpu) {
  // Before sched_init fills the vector, init_task stands in for any cpu.
  return idle_tasks.empty() ? &init_task : idle_tasks[cpu];
}
struct task_struct *kworker_task(int cpu) {
  return kworkers[cpu];
}

void sched_init(int ncpus, const std::vector<int> &offline) {
  nr_cpu_ids = ncpus;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 4 cpus the mask is
  // 0xf, and with cpu 2 offline the online mask becomes 0xb.
  __cpu_online_mask.bits[0] = __cpu_possible_mask.bits[0] = (ncpus >= 64) ? ~0UL : ((1UL << ncpus) - 1);
  // The boot CPU stays online.
  for (int cpu : offline)
    if (cpu > 0 && cpu < ncpus) __cpu_online_mask.bits[0] &= ~(1UL << cpu);
  init_task.state = TASK_RUNNING;
  init_task.flags = PF_KTHREAD;
  init_task.host = &init_task_host;
  init_task.cred = &init_cred;
  atomic_set(&init_task.usage, 2);
  strcpy(init_task.comm, "swapper/0");
  INIT_LIST_HEAD(&init_task.children);
  INIT_LIST_HEAD(&init_task.sibling);
  INIT_LIST_HEAD(&init_task.tasks);
  init_waitqueue_head(&init_task.wait_chldexit);
  /* zent: the boot task's process-filter wait queue */
  init_waitqueue_head(&init_task.knote_wait);
  task_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), alignof(struct task_struct), 0, nullptr);
  idle_tasks.push_back(&init_task);
  char name[32];
  // Idle tasks are not hashed and keep pid 0, whereas the kworkers below get real pids.
  for (int cpu = 1; cpu < ncpus; cpu++) {
    snprintf(name, sizeof(name), "swapper/%d", cpu);
    struct task_struct *t = task_alloc(name, PF_KTHREAD);
    t->cpu = cpu;
    idle_tasks.push_back(t);
  }
  for (int cpu = 0; cpu < ncpus; cpu++) {
    snprintf(name, sizeof(name), "kworker/%d:0", cpu);
    struct task_struct *t = task_alloc(name, PF_KTHREAD);
    t->cpu = cpu;
    task_hash(t);
    kworkers.push_back(t);
  }
}

}  // namespace khost

void set_task_comm(struct task_struct *tsk, const char *from) {
  strncpy(tsk->comm, from, TASK_COMM_LEN - 1);
  tsk->comm[TASK_COMM_LEN - 1] = 0;
}

struct task_struct *find_task_by_vpid(pid_t nr) {
  std::lock_guard lk(pid_mutex);
  auto it = pid_hash.find(nr);
  return it == pid_hash.end() ? nullptr : it->second;
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *) {
  return find_task_by_vpid(nr);
}

void __put_task_struct(struct task_struct *t) {
  // init_task is a static object and must not go back to the slab cache.
  if (t == &init_task) return;
  put_cred(t->cred);
  delete t->host;
  kmem_cache_free(task_cachep, t);
}

int wake_up_state(struct task_struct *p, unsigned int state) {
  std::lock_guard lk(sched_mutex);
  if (!(__atomic_load_n(&p->state, __ATOMIC_SEQ_CST) & state)) return 0;
  // The state changes even if the task is not asleep yet. schedule_timeout reads it under the same
  // mutex, so a wake that comes between setting the state and sleeping is not lost.
  __atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
  wake_locked(p);
  return 1;
}

int wake_up_process(struct task_struct *p) { return wake_up_state(p, TASK_NORMAL); }

// The caller sets the task state first; a task still TASK_RUNNING does not sleep. The result is
// the jiffies left: with a timeout of 50 at jiffies 1000, a wake at 1020 returns 30 and one at
// 1050 or later returns 0.
long schedule_timeout(long timeout) {
  might_sleep();
  rcu_quiescent();
  struct task_struct *t = current;
  unsigned long deadline = 0;
  if (timeout != MAX_SCHEDULE_TIMEOUT) {
    if (timeout < 0) {
      printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
      timeout = 0;
    }
    deadline = jiffies + timeout;
    // Zero would read as no deadline, so a sum that wraps to exactly 0 is moved to 1.
    if (!deadline) deadline = 1;
  }
  {
    std::unique_lock lk(sched_mutex);
    long st = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
    if (st == TASK_RUNNING) {
      // woken before it slept
    } else if (signal_pending_state(st, t) || timeout == 0 || (deadline && time_after_eq(jiffies, deadline))) {
      __atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
    } else {
      sleep_locked(lk, t, deadline);
    }
  }
  __atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
  if (timeout == MAX_SCHEDULE_TIMEOUT) return MAX_SCHEDULE_TIMEOUT;
  long rem = (long)(deadline - jiffies);
  return rem < 0 ? 0 : rem;
}

void schedule(void) { schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

long schedule_timeout_interruptible(long timeout) {
  __set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}

int _cond_resched(void) {
  rcu_quiescent();
  return 0;
}

void yield(void) { std::this_thread::yield(); }

void msleep(unsigned int msecs) {
  // The extra jiffy covers the current tick, which may be partly over. The loop sleeps again for
  // the remainder after an early wake.
  unsigned long left = msecs_to_jiffies(msecs) + 1;
  while (left) left = schedule_timeout_uninterruptible(left);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  unsigned long left = msecs_to_jiffies(msecs) + 1;
  while (left && !signal_pending(current)) left = schedule_timeout_interruptible(left);
  // Zero after a full sleep, otherwise the time left when a signal ended it.
  return jiffies_to_msecs(left);
}
