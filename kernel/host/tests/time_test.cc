// Virtual time, timers, work items and RCU grace periods.
#include <gtest/gtest.h>
#include "testing/fixture.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/timer.h"
#include "linux/workqueue.h"
#include "linux/delay.h"
#include "linux/printk.h"
#include "linux/interrupt.h"
#include "linux/khost_trace.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

struct timer_list periodic;
int fired;
// Starts true and is combined with each firing, so a single run outside softirq leaves it false.
bool saw_softirq = true;

// Sets the timer again from its own handler, counting from the current jiffy, so it stays pending
// until the test deletes it.
void rearm(unsigned long) {
  fired++;
  saw_softirq = saw_softirq && in_softirq();
  mod_timer(&periodic, jiffies + 1000);
}

TEST_F(KernelTest, SelfRearmingTimerFiresOncePerPeriodInSoftirq) {
  setup_timer(&periodic, rearm, 0);
  mod_timer(&periodic, jiffies + 1000);
  // Firings fall at 1000, 2000 and 3000 jiffies after the start; the fourth, at 4000, is still
  // pending.
  Kernel::advance(3500);
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(saw_softirq);
  EXPECT_TRUE(timer_pending(&periodic));
  EXPECT_EQ(del_timer(&periodic), 1);
}

TEST_F(KernelTest, ScheduleTimeoutReturnsAfterExactlyItsJiffiesByIdleAdvance) {
  Proc p = Proc::spawn("sleeper");
  unsigned long start = Kernel::jiffies();
  long left = p.run([] {
    // Without this state the task would still count as running and schedule_timeout could return
    // early.
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(1500);
  });
  EXPECT_EQ(left, 0);
  EXPECT_EQ(Kernel::jiffies() - start, 1500u);
  p.exit(0);
}

TEST_F(KernelTest, AWakeUpEndsASleepEarlyAndLeavesTheRest) {
  Proc p = Proc::spawn("sleeper");
  DECLARE_WAIT_QUEUE_HEAD(wq);
  bool flag = false;
  auto sleeper = p.async([&](Proc &self) {
    return self.run(
        [&] { return wait_event_interruptible_timeout(wq, __atomic_load_n(&flag, __ATOMIC_SEQ_CST), 5000); });
  });
  // This thread runs, so time stands still until the waker is done.
  while (!waitqueue_active(&wq)) std::this_thread::yield();
  // The flag is set before the wake-up, because the woken sleeper checks it again before leaving
  // the wait.
  __atomic_store_n(&flag, true, __ATOMIC_SEQ_CST);
  wake_up(&wq);
  // No jiffy passed during the wait, so the whole timeout is left over.
  EXPECT_EQ(sleeper.get(), 5000);
  p.exit(0);
}

using KernelDeathTest = KernelTest;
// The sleep has no timeout and ignores signals, so time cannot be moved on to anything that would
// end it. The death happens in a child process, which is why p still has to exit here.
TEST_F(KernelDeathTest, ASleeperNothingCanWakeFailsWithNothingRunnable) {
  Proc p = Proc::spawn("stuck");
  EXPECT_DEATH(p.run([] {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
    return 0L;
  }),
               "nothing runnable");
  p.exit(0);
}

struct work_struct work;
// Stays -1 until the item has run, so a test can tell "not yet" from CPU 0.
int work_cpu = -1;
std::string work_comm;
bool work_process_context;

TEST_F(KernelTest, QueueWorkOnRunsOnThatCpusKworker) {
  INIT_WORK(&work, [](struct work_struct *) {
    work_cpu = smp_processor_id();
    work_comm = current->comm;
    work_process_context = !in_interrupt();
  });
  EXPECT_TRUE(queue_work_on(2, system_wq, &work));
  EXPECT_FALSE(queue_work_on(2, system_wq, &work));  // already pending
  EXPECT_EQ(work_cpu, -1);                           // virtual time: runs when told
  // The argument picks the CPU whose pending items are run.
  EXPECT_TRUE(Kernel::run_pending(2));
  EXPECT_EQ(work_cpu, 2);
  EXPECT_EQ(work_comm, "kworker/2:0");
  EXPECT_TRUE(work_process_context);
}

TEST_F(KernelTest, FlushWorkRunsAPendingItemAndCancelDropsOne) {
  // Static, because a work function is a plain function pointer and cannot capture a local.
  static int runs;
  INIT_WORK(&work, [](struct work_struct *) { runs++; });
  schedule_work(&work);
  Proc p = Proc::spawn("flusher");
  // Flushing may sleep, so it is done in a process and not on the bare test thread.
  p.run([] { return (long)flush_work(&work); });
  EXPECT_EQ(runs, 1);
  schedule_work(&work);
  EXPECT_TRUE(cancel_work_sync(&work));
  // The cancelled item must be off the list, leaving nothing to run.
  EXPECT_FALSE(Kernel::run_pending());
  EXPECT_EQ(runs, 1);
  p.exit(0);
}

struct rcu_head head;
std::atomic<bool> cb_ran{false};

// A second thread stays inside a read section while the callback is queued. The callback may not
// run until that reader has left, whatever this thread does in the meantime.
TEST_F(KernelTest, CallRcuSchedWaitsForAnEarlierReader) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, leave = false;
  std::thread reader([&] {
    rcu_read_lock_sched();
    {
      std::unique_lock lk(m);
      inside = true;
      cv.notify_all();
      cv.wait(lk, [&] { return leave; });
    }
    rcu_read_unlock_sched();
  });
  {
    std::unique_lock lk(m);
    // Makes sure that the reader is inside before the callback is queued; a later reader would not
    // have to hold it back.
    cv.wait(lk, [&] { return inside; });
  }
  call_rcu_sched(&head, [](struct rcu_head *) { cb_ran = true; });
  // Neither this thread's quiescent state nor ten jiffies may end the grace period while the
  // reader is inside.
  rcu_quiescent();
  Kernel::advance(10);
  EXPECT_FALSE(cb_ran.load());
  {
    std::lock_guard lk(m);
    leave = true;
  }
  cv.notify_all();
  reader.join();
  // Waits until the queued callback has run, so the check below does not depend on timing.
  rcu_barrier_sched();
  EXPECT_TRUE(cb_ran.load());
}

TEST_F(KernelTest, TimespecToJiffiesRoundsUp) {
  struct Row {
    long sec, nsec;
    // One jiffy is a millisecond, and any part of one counts in full: 1,000,001 ns give 2, and 2.5
    // s give 2500.
    unsigned long j;
  } rows[] = {{0, 0, 0}, {0, 1, 1}, {0, 1000000, 1}, {0, 1000001, 2}, {2, 500000000, 2500}};
  for (auto &r : rows) {
    struct timespec ts = {r.sec, r.nsec};
    EXPECT_EQ(timespec_to_jiffies(&ts), r.j) << r.sec << "s " << r.nsec << "ns";
  }
  EXPECT_TRUE(time_after(jiffies + 1, jiffies));
  EXPECT_EQ(msecs_to_jiffies(250), 250u);
}
}  // namespace

namespace {
// Here the clock and the workers run by themselves, so tests wait for results and check lower
// bounds where virtual time would give exact values.
class RealTime : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    auto cfg = KernelTest::boot_config();
    cfg.time = ktest::TimeMode::Real;
    return cfg;
  }
};

std::atomic<int> rt_timer_fired{0}, rt_work_cpu{-1};
struct timer_list rt_timer;
struct work_struct rt_work;

TEST_F(RealTime, TickerTimersAndWorkersRunOnTheirOwn) {
  setup_timer(
      &rt_timer, [](unsigned long) { rt_timer_fired++; }, 0);
  mod_timer(&rt_timer, jiffies + 5);
  INIT_WORK(&rt_work, [](struct work_struct *) { rt_work_cpu = smp_processor_id(); });
  queue_work_on(1, system_wq, &rt_work);
  ktest::Proc p = ktest::Proc::spawn("rt");
  unsigned long start = ktest::Kernel::jiffies();
  long left = p.run([] { return schedule_timeout_uninterruptible(20); });
  EXPECT_EQ(left, 0);
  EXPECT_GE(ktest::Kernel::jiffies() - start, 20u);
  // After the flush the work has finished, so its CPU number can be read.
  p.run([] { return (long)flush_work(&rt_work); });
  EXPECT_EQ(rt_work_cpu.load(), 1);
  for (int i = 0; i < 2000 && !rt_timer_fired.load(); i++)  // the softirq thread may lag on a loaded host
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rt_timer_fired.load(), 1);
  // Also waits for a handler that is still running, before the test ends.
  del_timer_sync(&rt_timer);
  p.exit(0);
}

// Running pending work from a test in real time leaves the items to the kworker threads: an
// item run on the caller as well would share its CPU's kworker task with the thread running
// the one before it (and lose wake-ups meant for the other).
std::atomic<bool> rt_first_running{false}, rt_release_first{false}, rt_overlap{false};
std::atomic<int> rt_second_ran{0};
struct work_struct rt_first, rt_second;

TEST_F(RealTime, PendingWorkRunsOnTheKworkersNotBesideThem) {
  // Occupies the kworker of CPU 0 until the test releases it, and shows through its flag how long
  // it is running.
  INIT_WORK(&rt_first, [](struct work_struct *) {
    rt_first_running = true;
    while (!rt_release_first.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rt_first_running = false;
  });
  INIT_WORK(&rt_second, [](struct work_struct *) {
    // Remembers an overlap if this item ever starts while the first is still running.
    rt_overlap = rt_overlap || rt_first_running.load();
    rt_second_ran++;
  });
  queue_work_on(0, system_wq, &rt_first);
  while (!rt_first_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  queue_work_on(0, system_wq, &rt_second);  // waits behind the first on CPU 0's list
  // Runs on its own thread because the call blocks until both items are done, and the test still
  // has to release the first.
  std::thread runner([] { ktest::Kernel::run_pending(); });
  // Gives a wrongly started second item 50 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rt_second_ran.load(), 0);
  rt_release_first = true;
  runner.join();  // returns once both have run
  EXPECT_EQ(rt_second_ran.load(), 1);
  EXPECT_FALSE(rt_overlap.load());
}
}  // namespace

namespace {
using ktest::Kernel;

struct timer_list due_timer;
void nothing(unsigned long) {}

// Busy waits in virtual time: charged to the clock, whole milliseconds at a time.
TEST_F(KernelTest, BusyWaitsMoveVirtualTimeByTheirLength) {
  unsigned long start = Kernel::jiffies();
  for (int i = 0; i < 1000; i++) mdelay(1);
  EXPECT_EQ(Kernel::jiffies() - start, 1000u);
  setup_timer(&due_timer, nothing, 0);
  mod_timer(&due_timer, jiffies + 1);
  start = Kernel::jiffies();
  // 3333 waits of 300 ns stay 100 ns short of a millisecond, so the clock does not move yet.
  for (int i = 0; i < 3333; i++) ndelay(300);
  EXPECT_EQ(Kernel::jiffies(), start);  // 999,900 ns: the remainder waits
  EXPECT_FALSE(khost_softirq_pending());
  // Brings the sum to 1,000,200 ns: one jiffy passes and 200 ns are carried over.
  ndelay(300);
  EXPECT_EQ(Kernel::jiffies(), start + 1);
  EXPECT_TRUE(khost_softirq_pending());  // TIMER for the timer due now
  // Ten waits of 100 us add exactly one more millisecond, and the carried 200 ns are too little
  // for another.
  for (int i = 0; i < 10; i++) udelay(100);
  EXPECT_EQ(Kernel::jiffies(), start + 2);
  // The timer is due but its softirq has not been run, so it is removed here.
  del_timer(&due_timer);
}

TEST_F(KernelTest, UsleepRangeSleepsByIdleAdvance) {
  ktest::Proc p = ktest::Proc::spawn("usleep");
  unsigned long start = Kernel::jiffies();
  p.run([] {
    usleep_range(2500, 3000);
    return 0L;
  });
  // 2500 us round up to 3 jiffies, which is also the upper end of the range.
  EXPECT_EQ(Kernel::jiffies() - start, 3u);
  p.exit(0);
}

// Traces are kept by address, so the values of a and b do not matter. A sequence must match step
// for step, while a subsequence may leave steps out but must keep their order.
TEST(StepTrace, SequencesAndSubsequences) {
  int a = 0, b = 0;
  khost_trace(&a, "reset");
  khost_trace(&a, "rings");
  khost_trace(&b, "other");
  khost_trace(&a, "irq on");
  EXPECT_EQ(khost_trace_get(&a), (std::vector<std::string>{"reset", "rings", "irq on"}));
  EXPECT_EQ(khost_trace_expect_sequence(&a, {"reset", "rings", "irq on"}), "");
  // Steps count from 0: step 1 was "rings" where "irq on" was expected.
  EXPECT_NE(khost_trace_expect_sequence(&a, {"reset", "irq on"}).find("at step 1"), std::string::npos);
  EXPECT_EQ(khost_trace_expect_subsequence(&a, {"reset", "irq on"}), "");
  EXPECT_NE(khost_trace_expect_subsequence(&a, {"irq on", "reset"}).find("\"reset\""), std::string::npos);
  khost_trace_clear(&a);
  EXPECT_TRUE(khost_trace_get(&a).empty());
  EXPECT_EQ(khost_trace_get(&b).size(), 1u);
  // A null key clears the traces of all objects.
  khost_trace_clear(nullptr);
  EXPECT_TRUE(khost_trace_get(&b).empty());
}
}  // namespace

// printk_ratelimited: ten lines per five seconds at one call site, then one line with the
// number left out when the next interval opens.
static void ratelimited_line(int i) { printk_ratelimited(KERN_ERR "ratelimited line %d\n", i); }

TEST_F(KernelTest, RateLimitedLinesPerCallSite) {
  // The calls go through one helper because the limit belongs to the call site: of 15 lines, 10
  // are printed and 5 counted as left out.
  for (int i = 0; i < 15; i++) ratelimited_line(i);
  EXPECT_EQ(ktest::Kernel::count("ratelimited line "), 10);
  EXPECT_FALSE(ktest::Kernel::logged("callbacks suppressed"));
  ktest::Kernel::advance(5001);
  // The count of suppressed lines appears with the first call after the interval, not when the
  // interval ends.
  ratelimited_line(99);
  EXPECT_TRUE(ktest::Kernel::logged("ratelimited_line: 5 callbacks suppressed"));
  EXPECT_TRUE(ktest::Kernel::logged("ratelimited line 99"));
}
