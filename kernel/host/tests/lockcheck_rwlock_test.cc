// lockcheck and rwlock_t reads: a cycle that only readers close is no deadlock, one that
// a writer (or a read of a sleeping rwsem) closes is.
#include <gtest/gtest.h>
#include "testing/fixture.h"
#include "linux/mutex.h"
#include "linux/rwsem.h"
#include "linux/spinlock.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

struct Case {
  const char *name;
  long (*body)();
  unsigned long reports;
};

// Each case has locks of its own (static locks are classed by address).
const Case kCases[] = {
    {"readers_pass_readers",
     [] {
       static DEFINE_RWLOCK(rw);
       static DEFINE_SPINLOCK(s);
       read_lock(&rw);
       spin_lock(&s);
       spin_unlock(&s);
       read_unlock(&rw);
       spin_lock(&s);
       read_lock(&rw);  // a holder of s waits for no reader of rw
       read_unlock(&rw);
       spin_unlock(&s);
       return 0L;
     },
     0},
    {"writer_against_reader_under_the_other_lock",
     [] {
       static DEFINE_RWLOCK(rw);
       static DEFINE_SPINLOCK(s);
       read_lock(&rw);
       spin_lock(&s);
       spin_unlock(&s);
       read_unlock(&rw);
       spin_lock(&s);
       write_lock(&rw);
       write_unlock(&rw);
       spin_unlock(&s);
       return 0L;
     },
     1},
    {"reader_against_writer_held_over_the_other_lock",
     [] {
       static DEFINE_RWLOCK(rw);
       static DEFINE_SPINLOCK(s);
       write_lock(&rw);
       spin_lock(&s);
       spin_unlock(&s);
       write_unlock(&rw);
       spin_lock(&s);
       read_lock(&rw);
       read_unlock(&rw);
       spin_unlock(&s);
       return 0L;
     },
     1},
    // s -> a (read), a (write) -> b (write), b (read) -> s: each lock of the cycle has a
    // side that excludes, so three tasks can wait on one another.
    {"three_locks_with_a_writer_in_the_cycle",
     [] {
       static DEFINE_RWLOCK(a);
       static DEFINE_RWLOCK(b);
       static DEFINE_SPINLOCK(s);
       spin_lock(&s);
       read_lock(&a);
       read_unlock(&a);
       spin_unlock(&s);
       write_lock(&a);
       write_lock(&b);
       write_unlock(&b);
       write_unlock(&a);
       read_lock(&b);
       spin_lock(&s);
       spin_unlock(&s);
       read_unlock(&b);
       return 0L;
     },
     1},
    {"three_locks_closed_through_readers",
     [] {
       static DEFINE_RWLOCK(a);
       static DEFINE_RWLOCK(b);
       static DEFINE_SPINLOCK(s);
       spin_lock(&s);
       read_lock(&a);
       read_unlock(&a);
       spin_unlock(&s);
       read_lock(&a);  // taken as a read after s, held as a read before b
       write_lock(&b);
       write_unlock(&b);
       read_unlock(&a);
       read_lock(&b);
       spin_lock(&s);
       spin_unlock(&s);
       read_unlock(&b);
       return 0L;
     },
     0},
    {"rwsem_reads_wait_behind_writers",
     [] {
       static DECLARE_RWSEM(sem);
       static DEFINE_MUTEX(m);
       down_read(&sem);
       mutex_lock(&m);
       mutex_unlock(&m);
       up_read(&sem);
       mutex_lock(&m);
       down_read(&sem);
       up_read(&sem);
       mutex_unlock(&m);
       return 0L;
     },
     1},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LockcheckRwlock : public KernelTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LockcheckRwlock, ReportsOnlyCyclesThatCanDeadlock) {
  Proc p = Proc::spawn("rwlocker");
  unsigned long before = Kernel::lockcheck_reports();
  p.run(GetParam().body);
  EXPECT_EQ(Kernel::lockcheck_reports() - before, GetParam().reports);
  Kernel::expect_reports(Kernel::lockcheck_reports());
  p.exit(0);
}

INSTANTIATE_TEST_SUITE_P(Table, LockcheckRwlock, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
