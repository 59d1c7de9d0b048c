// Areas: region ids and their tables, ownership and lookup, owner tokens, and teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "datamover_test_support.h"

namespace {

using ktest::Async;
using ktest::Kernel;
using ktest::Proc;

// Checks region ids, lookup, owner tokens and teardown against one area that process p attaches
// directly in SetUp. Tests make regions with one_region, take them with lookup from p or from a
// second thread of it, and end the hold with cm_unbusy_adjust_chain or drop_region. A taken region
// carries owner -1 until then. ca is a raw pointer to p's area, so it is good only while that area
// is attached. Tests that need a lookup to sleep run it as an Async and stop the idle clock, so
// that they decide what ends the wait.
class DatamoverAreaTest : public DatamoverTest {
 protected:
  Proc p;
  struct container_area *ca = nullptr;
  void SetUp() override {
    DatamoverTest::SetUp();
    p = Proc::spawn("owner_a");
    p.run([&] {
      ca = attach_bare_area(2048);
      return 0L;
    });
    ASSERT_NE(ca, nullptr);
  }
  void TearDown() override {
    finish(p);
    p = Proc();  // drop the harness's reference before the clean-kernel check
    DatamoverTest::TearDown();
  }
  // Detaches the area before the exit, and skips a process that has already exited. The teardown
  // test has detached p's area itself, so there detach_area runs once more on a process without
  // one.
  static void finish(Proc &q) {
    if (q.exited()) return;
    q.run([] {
      detach_area();
      return 0L;
    });
    q.exit(0);
  }
  // Gives 0 when no region was made. No region has id 0, so a caller that compares ids sees the
  // failure.
  int one_region() {
    std::vector<int> ids;
    EXPECT_EQ(p.run([&] { return (long)make_bare_regions(4096, 1, &ids); }), 0);
    return ids.empty() ? 0 : ids[0];
  }
  // The area is the fixture's ca whichever process runs the call; q only decides which thread asks
  // and waits. On 0 the region in *out is held and the caller must give it back or drop it.
  long lookup(Proc &q, int id, int cookie, struct container_map **out) {
    return q.run([&] { return (long)cm_lookup(ca, id, cookie, out); });
  }
  static void drop_region(Proc &q, struct container_map *m) {
    q.run([m] {
      drop_bare_region(m);
      return 0L;
    });
  }
  // A lookup of id from t that may wait; the result lands in *out.
  Async waiting_lookup(Proc &t, int id, struct container_map **out) {
    return t.async([this, id, out](Proc &q) { return lookup(q, id, 0, out); });
  }
};

TEST_F(DatamoverAreaTest, IdTableOfAnId) {
  struct Row {
    int id, table;
  };
  // A table spans 2^20 ids, so the table is id / 2^20, capped at 32: 0x1FFFFF gives 1 and
  // 0x2000000 gives 32. 0x7FFFFFFE would give 2047 and lands in 32 as well.
  const Row rows[] = {{1, 0},          {0xFFFFF, 0},    {0x100000, 1},   {0x1FFFFF, 1},
                      {0x1FFFFFF, 31}, {0x2000000, 32}, {0x2000001, 32}, {0x7FFFFFFE, 32}};
  for (const Row &r : rows) EXPECT_EQ(cs_id_table(r.id), r.table) << std::hex << r.id;
}

class DatamoverIdTest : public DatamoverAreaTest {
 protected:
  // More than 32 CPUs are needed to reach a CPU whose number has no table of its own. The
  // constructor sets this so that it is in place before SetUp.
  DatamoverIdTest() { ncpus = 34; }
};

TEST_F(DatamoverIdTest, FirstIdOfEachCpusTable) {
  struct Row {
    int cpu, first_id;
  };
  // Index 0 of a table is skipped, hence the + 1. CPU 33 wraps to table 33 - 32 = 1, so its first
  // id is 0x100001.
  const Row rows[] = {{0, 1}, {5, 5 * (1 << 20) + 1}, {31, 31 * (1 << 20) + 1}, {33, (1 << 20) + 1}};
  for (const Row &r : rows) {
    p.set_cpu(r.cpu);
    EXPECT_EQ(one_region(), r.first_id) << "cpu " << r.cpu;
  }
  p.set_cpu(5);
  EXPECT_EQ(one_region(), 5 * (1 << 20) + 2);
  // Four regions from the loop and the second one on CPU 5 are still live.
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_IDENT), 5u);
}

TEST_F(DatamoverIdTest, FullTableSpillsToTheSharedTable) {
  p.set_cpu(3);
  static int dummy;
  // Fill table 3 through its idr: index i is id 3 x 2^20 + i (index 0 is never an id).
  for (int i = 0; i < (1 << 20); i++) ASSERT_EQ(idr_alloc(&ca->ca_idr[3], &dummy, 0, 1 << 20, GFP_KERNEL), i);
  // Table 32 starts at 32 x 2^20 = 0x2000000, and its index 0 is skipped too.
  EXPECT_EQ(one_region(), 0x2000001);
  EXPECT_EQ(one_region(), 0x2000002);
  // The filler entries point at a static int, not at a container_map, so they must be gone before
  // TearDown detaches the area. The fresh idr leaves an empty table in their place.
  idr_destroy(&ca->ca_idr[3]);
  idr_init(&ca->ca_idr[3]);
}

TEST_F(DatamoverIdTest, FailedIdAllocationIsCountedAndReturned) {
  std::vector<int> ids;
  Kernel::fail_nth("idr", 1);
  EXPECT_EQ(p.run([&] { return (long)make_bare_regions(4096, 1, &ids); }), -ENOMEM);
  Kernel::fail_clear();
  // The failure shows in its own counter while the count of live ids stays at 0. The allocation
  // after it shows that the area still works.
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_IDR_FAIL), 1u);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_IDENT), 0u);
  EXPECT_GT(one_region(), 0);
}

TEST_F(DatamoverAreaTest, OwnerTokensAreDistinctAndNeverZeroOrMinusOne) {
  std::vector<Proc> procs;
  std::vector<int> tokens = {ca->ca_owner};
  for (int i = 0; i < 3; i++) {
    procs.push_back(Proc::spawn("other"));
    struct container_area *other = nullptr;
    procs.back().run([&] {
      other = attach_bare_area(64);
      return 0L;
    });
    ASSERT_NE(other, nullptr);
    tokens.push_back(other->ca_owner);
  }
  for (size_t i = 0; i < tokens.size(); i++) {
    EXPECT_NE(tokens[i], 0);
    EXPECT_NE(tokens[i], -1);
    for (size_t j = 0; j < i; j++) EXPECT_NE(tokens[i], tokens[j]);
  }
  // The fixture's area and the three attached here are all alive at this point, which is also why
  // their tokens must differ.
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 4u);
  EXPECT_STREQ(ca->ca_comm, "owner_a");
  for (Proc &q : procs) finish(q);
}

TEST_F(DatamoverAreaTest, LookupTakesTheRegionAndGivesItBack) {
  int id = one_region();
  struct container_map *m = nullptr;
  // id + 1 was never handed out and 0 is never an id; both fail at once, without a wait.
  EXPECT_EQ(lookup(p, id + 1, 0, &m), -ENOENT);
  EXPECT_EQ(lookup(p, 0, 0, &m), -ENOENT);
  ASSERT_EQ(lookup(p, id, 7, &m), 0);
  EXPECT_EQ(m->cm_id, id);
  EXPECT_EQ(atomic_read(&m->cm_owner), -1);
  EXPECT_EQ(m->cm_cookie, 7);
  // The same operation asking again is told at once.
  unsigned long before = Kernel::jiffies();
  struct container_map *again = nullptr;
  // The cookie decides this result: 7 is the value the region was taken with. The pointer is
  // filled in even though the call returns an error.
  EXPECT_EQ(lookup(p, id, 7, &again), -EEXIST);
  EXPECT_EQ(again, m);
  EXPECT_EQ(Kernel::jiffies(), before);
  p.run([&] {
    cm_unbusy_adjust_chain(ca, m, 0);
    return 0L;
  });
  // Giving the region back restores the area's token over the -1 and clears the cookie, so the
  // next lookup can take it with another cookie.
  EXPECT_EQ(atomic_read(&m->cm_owner), ca->ca_owner);
  EXPECT_EQ(m->cm_cookie, 0);
  EXPECT_EQ(lookup(p, id, 0, &m), 0);
  drop_region(p, m);
  EXPECT_EQ(lookup(p, id, 0, &m), -ENOENT);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_LOOKUP_WAITS), 0u);
}

TEST_F(DatamoverAreaTest, RegionHeldElsewhereTimesOutAfterOneSecond) {
  int id = one_region();
  struct container_map *m = nullptr;
  ASSERT_EQ(lookup(p, id, 0, &m), 0);
  Proc t2 = p.spawn_thread();
  unsigned long before = Kernel::jiffies();
  struct container_map *m2 = nullptr;
  EXPECT_EQ(lookup(t2, id, 0, &m2), -EBUSY);
  // Nothing here moves the clock by hand; the wait runs its full 1000 jiffies.
  EXPECT_EQ(Kernel::jiffies() - before, 1000u);
  // The log shows no time left and names the owner "self" because -1 marks a region that is held,
  // not one that belongs to an area.
  std::string line = "cm_lookup FAIL, id: " + std::to_string(id) + " timeout:0  lookup:owner_a(" +
                     std::to_string(ca->ca_owner) + ")  owner:self(-1)cookie:0";
  EXPECT_TRUE(Kernel::logged(line, 3)) << line;
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_LOOKUP_WAITS), 1u);

  // A region whose owner token is another area's names that area.
  Proc b = Proc::spawn("owner_b");
  struct container_area *cb = nullptr;
  b.run([&] {
    cb = attach_bare_area(64);
    return 0L;
  });
  // The token is overwritten by hand to reach the other two forms of the owner text: a token that
  // some area has, and one (12345) that is expected to match none.
  atomic_set(&m->cm_owner, cb->ca_owner);
  EXPECT_EQ(lookup(t2, id, 0, &m2), -EBUSY);
  line = "owner:owner_b(" + std::to_string(cb->ca_owner) + ")cookie:0";
  EXPECT_TRUE(Kernel::logged(line, 3)) << line;
  atomic_set(&m->cm_owner, 12345);
  EXPECT_EQ(lookup(t2, id, 0, &m2), -EBUSY);
  EXPECT_TRUE(Kernel::logged("owner:unknown(12345)", 3));
  // Back to the held state that p's lookup left, before drop_region gets the region.
  atomic_set(&m->cm_owner, -1);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_LOOKUP_WAITS), 3u);

  t2.exit(0);
  finish(b);
  drop_region(p, m);
}

TEST_F(DatamoverAreaTest, WaitingLookupGetsTheRegionWhenItIsGivenBack) {
  int id = one_region();
  struct container_map *m = nullptr;
  ASSERT_EQ(lookup(p, id, 0, &m), 0);
  // With the idle clock stopped the wait cannot run out by itself. The 300 jiffies below stay well
  // short of the 1000 allowed, so only the hand-back can end it.
  Kernel::set_idle_advance(false);
  Proc t2 = p.spawn_thread();
  struct container_map *m2 = nullptr;
  Async waiter = waiting_lookup(t2, id, &m2);
  Kernel::advance(300);
  p.run([&] {
    cm_unbusy_adjust_chain(ca, m, 0);
    return 0L;
  });
  EXPECT_EQ(waiter.get(), 0);
  EXPECT_EQ(m2, m);
  Kernel::set_idle_advance(true);
  t2.exit(0);
  // The region was last taken by t2, but p drops it.
  drop_region(p, m);
}

TEST_F(DatamoverAreaTest, SignalEndsTheWait) {
  int id = one_region();
  struct container_map *m = nullptr;
  ASSERT_EQ(lookup(p, id, 0, &m), 0);
  Kernel::set_idle_advance(false);
  Proc t2 = p.spawn_thread();
  unsigned long before = Kernel::jiffies();
  struct container_map *m2 = nullptr;
  Async waiter = waiting_lookup(t2, id, &m2);
  // Signal only once the lookup is waiting (it counts the wait first).
  for (int i = 0; i < 5000 && ca_stat_read(ca, CA_STAT_LOOKUP_WAITS) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The polling above gives up after about 5000 sleeps of 1 ms of real time, so a lookup that
  // never waits cannot hang the test here.
  t2.signal(SIGUSR1);
  // A signal gives the same error and log line as a timeout; only the elapsed time, under 1000
  // jiffies, tells them apart.
  EXPECT_EQ(waiter.get(), -EBUSY);
  EXPECT_LT(Kernel::jiffies() - before, 1000u);
  EXPECT_TRUE(Kernel::logged("cm_lookup FAIL, id: " + std::to_string(id), 3));
  Kernel::set_idle_advance(true);
  t2.exit(0);
  drop_region(p, m);
}

TEST_F(DatamoverAreaTest, RegionRemovedDuringTheWaitIsGone) {
  int id = one_region();
  struct container_map *m = nullptr;
  ASSERT_EQ(lookup(p, id, 0, &m), 0);
  Kernel::set_idle_advance(false);
  Proc t2 = p.spawn_thread();
  struct container_map *m2 = nullptr;
  Async waiter = waiting_lookup(t2, id, &m2);
  Kernel::advance(10);
  drop_region(p, m);
  // The answer is the same whether the lookup was asleep when the region went or started only
  // afterwards, so no polling is needed.
  EXPECT_EQ(waiter.get(), -ENOENT);
  Kernel::set_idle_advance(true);
  t2.exit(0);
}

TEST_F(DatamoverAreaTest, TeardownFreesRegionsIdsAndTheArea) {
  std::vector<int> ids;
  ASSERT_EQ(p.run([&] { return (long)make_bare_regions(10 * 4096, 4, &ids); }), 0);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 1u);
  // Bare regions count no used pages, although four of ten pages each exist. The same question is
  // then asked through the function table.
  EXPECT_EQ(p.run([] { return (long)cs_get_area_usedpages(); }), 0);
  EXPECT_EQ(p.run([] { return (long)datamover_funcs.get_area_usedpages(); }), 0);
  p.run([] {
    detach_area();
    return 0L;
  });
  EXPECT_EQ(p.run([] { return (long)(current_area() != nullptr); }), 0);
  EXPECT_EQ(p.run([] { return (long)cs_get_area_usedpages(); }), -EEXIST);
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 0u);
  // Maps are freed behind RCU grace periods, so their counter is settled only once the pending
  // callbacks have run.
  rcu_barrier_sched();
  EXPECT_EQ(dm_stat_read(DM_STAT_MAPS), 0u);
  // The area is freed, so the pointer must not be used again.
  ca = nullptr;
}

// The bare area from SetUp counts as an existing one, so cs_init is refused through both the
// 64-bit and the 32-bit entry.
TEST_F(DatamoverAreaTest, SecondInitOfAProcessWithAnArea) {
  EXPECT_EQ(p.syscall(321, 0x800000), -EALREADY);
  EXPECT_EQ(p.syscall32(321, 0x800000), -EALREADY);
}

}  // namespace
