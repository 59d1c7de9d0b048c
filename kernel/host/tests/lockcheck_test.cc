// lockcheck: each misuse gives exactly one report; the legal twins give none.
#include <gtest/gtest.h>
#include "testing/fixture.h"
#include "linux/interrupt.h"
#include "linux/mutex.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/timer.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

// The locks and the timer are globals because the case bodies and timer callbacks are plain
// function pointers and cannot capture anything.
spinlock_t lock_a, lock_b;
struct mutex mtx;
struct timer_list timer;

// Each lock has an init line of its own and so a class of its own. Merging the two spinlock inits
// into a loop would give them one class, as in the same-class case below, and the abba case would
// lose its two-class cycle.
void init_locks() {
  spin_lock_init(&lock_a);
  spin_lock_init(&lock_b);
  mutex_init(&mtx);
}

void take_a_in_softirq(unsigned long) {
  spin_lock(&lock_a);
  spin_unlock(&lock_a);
}
void take_mutex_in_softirq(unsigned long) {
  mutex_lock(&mtx);
  mutex_unlock(&mtx);
}

// Runs fn once in softirq context: the timer is due at the next jiffy and the clock is advanced by
// exactly one. When this returns, lockcheck has already seen the locks that fn takes.
void fire(void (*fn)(unsigned long)) {
  setup_timer(&timer, fn, 0);
  mod_timer(&timer, jiffies + 1);
  Kernel::advance(1);
}

// Serves as a system call handler that returns with lock_a still held.
long hold_a(const struct pt_regs *) {
  spin_lock(&lock_a);
  return 0;
}

struct Case {
  const char *name;
  void (*body)(Proc &p);
  unsigned long reports;
};

const Case kCases[] = {
    {"abba",
     [](Proc &p) {
       p.run([] {
         spin_lock(&lock_a);
         spin_lock(&lock_b);
         spin_unlock(&lock_b);
         spin_unlock(&lock_a);
         // The first half recorded a before b; this half takes them the other way round. One task
         // running alone cannot deadlock here, so the report comes from the recorded order.
         spin_lock(&lock_b);
         spin_lock(&lock_a);
         spin_unlock(&lock_a);
         spin_unlock(&lock_b);
         return 0L;
       });
     },
     1},
    {"bh_unsafe_class",
     [](Proc &p) {
       fire(take_a_in_softirq);
       p.run([] {
         spin_lock(&lock_a);  // bottom halves on: the softirq could interrupt this holder
         spin_unlock(&lock_a);
         return 0L;
       });
     },
     1},
    {"mutex_in_softirq", [](Proc &) { fire(take_mutex_in_softirq); }, 1},
    {"gfp_kernel_under_spinlock",
     [](Proc &p) {
       p.run([] {
         spin_lock(&lock_a);
         // GFP_KERNEL may sleep, which is forbidden under a spinlock. The result is freed at once
         // so that the case leaves no leak.
         kfree(kmalloc(16, GFP_KERNEL));
         spin_unlock(&lock_a);
         return 0L;
       });
     },
     1},
    {"lock_held_at_syscall_return",
     [](Proc &p) {
       sys_call_table[320] = hold_a;
       p.syscall(320);
       // The table is global, so the borrowed slot is put back for later tests.
       sys_call_table[320] = sys_ni_syscall;
     },
     1},
    {"del_timer_sync_under_callback_lock",
     [](Proc &p) {
       fire(take_a_in_softirq);
       p.run([] {
         // The callback takes lock_a, so waiting for it while holding lock_a could last forever.
         // Bottom halves are off here so that the bh-unsafe misuse is not reported on top of this
         // one.
         spin_lock_bh(&lock_a);
         del_timer_sync(&timer);
         spin_unlock_bh(&lock_a);
         return 0L;
       });
     },
     1},
    {"legal_same_class_nested",
     [](Proc &p) {
       p.run([] {
         static spinlock_t pair[2];
         for (auto &l : pair) spin_lock_init(&l);  // one init site: one class
         spin_lock(&pair[0]);
         spin_lock(&pair[1]);
         spin_unlock(&pair[1]);
         spin_unlock(&pair[0]);
         return 0L;
       });
     },
     0},
    {"legal_readers_in_softirq_and_with_bh_on",
     [](Proc &p) {
       static DEFINE_RWLOCK(cb_lock);
       static struct timer_list t;
       setup_timer(
           &t,
           [](unsigned long) {
             read_lock(&cb_lock);
             read_unlock(&cb_lock);
           },
           0);
       mod_timer(&t, jiffies + 1);
       Kernel::advance(1);
       p.run([] {
         // A softirq that interrupts this reader can share the lock with it, so bottom halves may
         // stay on. Only the writer has to turn them off.
         read_lock(&cb_lock);
         read_unlock(&cb_lock);
         write_lock_bh(&cb_lock);
         write_unlock_bh(&cb_lock);
         return 0L;
       });
     },
     0},
    {"writer_with_bh_on_against_softirq_reader",
     [](Proc &p) {
       static DEFINE_RWLOCK(cb_lock2);
       static struct timer_list t;
       setup_timer(
           &t,
           [](unsigned long) {
             read_lock(&cb_lock2);
             read_unlock(&cb_lock2);
           },
           0);
       mod_timer(&t, jiffies + 1);
       Kernel::advance(1);
       p.run([] {
         // A softirq reader that interrupts this writer on the same CPU would spin on a lock whose
         // holder cannot run.
         write_lock(&cb_lock2);
         write_unlock(&cb_lock2);
         return 0L;
       });
     },
     1},
    {"legal_bh_lock_in_process_plain_in_softirq",
     [](Proc &p) {
       fire(take_a_in_softirq);
       p.run([] {
         spin_lock_bh(&lock_a);
         spin_unlock_bh(&lock_a);
         return 0L;
       });
     },
     0},
};

// googletest picks this up by argument lookup and prints the case name instead of raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LockcheckCase : public KernelTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LockcheckCase, ReportsExactlyTheMisuse) {
  init_locks();
  Proc p = Proc::spawn("locker");
  unsigned long before = Kernel::lockcheck_reports();
  GetParam().body(p);
  EXPECT_EQ(Kernel::lockcheck_reports() - before, GetParam().reports);
  // The reports just checked are declared as expected, by the running total and not by the
  // difference.
  Kernel::expect_reports(Kernel::lockcheck_reports());
  p.exit(0);
}

INSTANTIATE_TEST_SUITE_P(Table, LockcheckCase, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

using LockcheckDeathTest = KernelTest;

TEST_F(LockcheckDeathTest, RetakingAHeldInstanceReportsThenAborts) {
  init_locks();
  // The statement runs in a child process, so the abort and the held lock do not reach this one.
  EXPECT_DEATH(
      {
        spin_lock(&lock_a);
        spin_lock(&lock_a);
      },
      "recursive locking of &lock_a");
}
}  // namespace
