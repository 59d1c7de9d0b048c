// lockcheck and rwlock_t reads: a cycle that only readers close is no deadlock, one that
// a writer (or a read of a sleeping rwsem) closes is.
#include <gtest/gtest.h>
#include <deque>
#include <vector>
#include "testing/fixture.h"
#include "linux/mutex.h"
#include "linux/rwsem.h"
#include "linux/spinlock.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

// The locks of one case, each a class of its own.
enum Lock { A, B, S, SEM, M };  // rwlocks a and b, spinlock s, rwsem sem, mutex m
enum Mode { R, W };
struct Step {
  Lock lock;
  Mode mode;
};
using Path = std::vector<Step>;  // taken in order, released in reverse

struct LockSet {
  rwlock_t a, b;
  spinlock_t s;
  struct rw_semaphore sem;
  struct mutex m;
  struct lock_class_key keys[5];
  LockSet() {
    __rwlock_init(&a, "a", &keys[A]);
    __rwlock_init(&b, "b", &keys[B]);
    __spin_lock_init(&s, "s", &keys[S]);
    __init_rwsem(&sem, "sem", &keys[SEM]);
    __mutex_init(&m, "m", &keys[M]);
  }
  void take(const Step &st) {
    switch (st.lock) {
      case A:
        st.mode == R ? read_lock(&a) : write_lock(&a);
        break;
      case B:
        st.mode == R ? read_lock(&b) : write_lock(&b);
        break;
      case S:
        spin_lock(&s);
        break;
      case SEM:
        st.mode == R ? down_read(&sem) : down_write(&sem);
        break;
      case M:
        mutex_lock(&m);
        break;
    }
  }
  void drop(const Step &st) {
    switch (st.lock) {
      case A:
        st.mode == R ? read_unlock(&a) : write_unlock(&a);
        break;
      case B:
        st.mode == R ? read_unlock(&b) : write_unlock(&b);
        break;
      case S:
        spin_unlock(&s);
        break;
      case SEM:
        st.mode == R ? up_read(&sem) : up_write(&sem);
        break;
      case M:
        mutex_unlock(&m);
        break;
    }
  }
};

struct Case {
  const char *name;
  std::vector<Path> paths;
  unsigned long reports;
};

const Case kCases[] = {
    // A holder of s waits for no reader of a.
    {"readers_pass_readers", {{{A, R}, {S, W}}, {{S, W}, {A, R}}}, 0},
    {"writer_against_reader_under_the_other_lock", {{{A, R}, {S, W}}, {{S, W}, {A, W}}}, 1},
    {"reader_against_writer_held_over_the_other_lock", {{{A, W}, {S, W}}, {{S, W}, {A, R}}}, 1},
    // s -> a (read), a (write) -> b (write), b (read) -> s: every lock of the cycle has a
    // side that excludes, so three tasks can wait on one another.
    {"three_locks_with_a_writer_in_the_cycle", {{{S, W}, {A, R}}, {{A, W}, {B, W}}, {{B, R}, {S, W}}}, 1},
    // a is taken as a read after s and held as a read before b: readers pass there.
    {"three_locks_closed_through_readers", {{{S, W}, {A, R}}, {{A, R}, {B, W}}, {{B, R}, {S, W}}}, 0},
    {"rwsem_reads_wait_behind_writers", {{{SEM, R}, {M, W}}, {{M, W}, {SEM, R}}}, 1},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LockcheckRwlock : public KernelTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LockcheckRwlock, ReportsOnlyCyclesThatCanDeadlock) {
  Proc p = Proc::spawn("rwlocker");
  unsigned long before = Kernel::lockcheck_reports();
  static std::deque<LockSet> sets;  // a set per case, kept as long as its classes
  LockSet &locks = sets.emplace_back();
  p.run([&] {
    for (const Path &path : GetParam().paths) {
      for (const Step &st : path) locks.take(st);
      for (auto st = path.rbegin(); st != path.rend(); ++st) locks.drop(*st);
    }
    return 0L;
  });
  EXPECT_EQ(Kernel::lockcheck_reports() - before, GetParam().reports);
  Kernel::expect_reports(Kernel::lockcheck_reports());
  p.exit(0);
}

INSTANTIATE_TEST_SUITE_P(Table, LockcheckRwlock, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
