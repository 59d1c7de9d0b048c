// Fault-injection sweep: every allocation that an allocation, a move or zone growth makes is
// failed in turn; each failure must come back as -ENOMEM or -ENOSPC, be counted, and leave
// the areas consistent and the kernel clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamover_region_helpers.h"
#include "datamover_test_support.h"

namespace {

using ktest::Kernel;
using ktest::Proc;

// Failure counters, global and of both areas.
u64 failures(const std::vector<struct container_area *> &areas) {
  u64 n = 0;
  // Relies on the global failure counters being numbered without a gap from DM_STAT_MAP_FAIL to
  // DM_STAT_PAGE_FAIL; a counter outside that range is not seen by the sweeps.
  for (int i = DM_STAT_MAP_FAIL; i <= DM_STAT_PAGE_FAIL; i++) n += dm_stat_read(i);
  for (struct container_area *ca : areas)
    if (ca) n += ca_stat_read(ca, CA_STAT_IDR_FAIL);
  return n;
}

// Two processes with an area each, and for each the ids of the regions it should own. The lists
// must follow every success and failure exactly, because expect_consistent compares their lengths
// with the areas and free_all frees what they name.
class DatamoverFaultTest : public DatamoverTest {
 protected:
  Proc a, b;
  std::vector<int> ids_a, ids_b;
  uint64_t descs_a = 0, descs_b = 0;  // descriptor arrays, faulted in before any sweep
  static uint64_t descs(Proc &p) {
    uint64_t buf = p.alloc(4096);
    const std::vector<uint8_t> zeros(4096, 0);
    // Writing the zeros makes the page present now. Otherwise the first copy of descriptors in a
    // sweep could take a page or page table itself and use up the injected failure.
    p.write_mem(buf, zeros.data(), zeros.size());
    return buf;
  }
  void SetUp() override {
    DatamoverTest::SetUp();
    a = Proc::spawn("fault_a");
    b = Proc::spawn("fault_b");
    ASSERT_EQ(a.syscall(321, 0x800000), 0);
    ASSERT_EQ(b.syscall(321, 0x800000), 0);
    descs_a = descs(a);
    descs_b = descs(b);
  }
  void TearDown() override {
    a.exit(0);
    b.exit(0);
    a = Proc();
    b = Proc();
    DatamoverTest::TearDown();
  }
  struct container_area *area(Proc &p) {
    struct container_area *ca = nullptr;
    p.run([&] {
      ca = current_area();
      return 0L;
    });
    return ca;
  }
  long alloc(Proc &p, int bytes, int regions, std::vector<int> &ids) {
    std::vector<dm_region> v;
    // The descriptor array is chosen by the address of p, so p must be the fixture's a or b and
    // not a copy.
    long r = dm_alloc_region(p, bytes, regions, &v, &p == &a ? descs_a : descs_b);
    for (const dm_region &d : v) ids.push_back(d.id);
    return r;
  }
  // Whether region id is in p's area (looked up and given back).
  bool exists(Proc &p, int id) {
    return p.run([&] {
      struct container_map *cm = nullptr;
      if (cm_lookup(current_area(), id, 0, &cm)) return 0L;
      cm_unbusy_adjust_chain(current_area(), cm, 0);
      return 1L;
    }) == 1;
  }
  void free_all(Proc &p, std::vector<int> &ids) {
    for (int id : ids) EXPECT_EQ(dm_free_region(p, id), 0);
    ids.clear();
  }
  // With no move under way, each datamover page belongs to one of the two areas, as a mapped page
  // or a zone page, and no container or kernel chunk is alive. A leak on an error path breaks one
  // of these sums.
  void expect_consistent() {
    EXPECT_EQ(a.run([&] { return dm_check_area((int)ids_a.size()); }), 0);
    EXPECT_EQ(b.run([&] { return dm_check_area((int)ids_b.size()); }), 0);
    u64 pages = 0;
    for (Proc *p : {&a, &b}) {
      struct container_area *ca = area(*p);
      pages += ca_stat_read(ca, CA_STAT_MAPPED) + ca_stat_read(ca, CA_STAT_ZONE_PAGES);
    }
    EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), pages);
    EXPECT_EQ(dm_stat_read(DM_STAT_CONTAINERS), 0u);
    EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), 0u);
  }
  // Runs scenario with the nth allocation of kind failing, for n = 1, 2, ... until a run
  // goes through without an injected failure.
  template <typename Scenario>
  void sweep(const char *kind, Scenario &&scenario) {
    sweep(
        kind, [] {}, scenario);
  }
  template <typename Prepare, typename Scenario>
  void sweep(const char *kind, Prepare &&prepare, Scenario &&scenario) {
    for (unsigned long n = 1; n < 200; n++) {
      SCOPED_TRACE(testing::Message() << kind << " #" << n);
      // Runs before the failure is armed, so its own allocations are neither failed nor counted
      // towards n.
      prepare();
      u64 before = failures({area(a), area(b)});
      Kernel::fail_nth(kind, n);
      long r = scenario();
      // Must be read before fail_clear. It tells a run that met the failure from one that made
      // fewer than n such allocations.
      bool hit = Kernel::injected();
      Kernel::fail_clear();
      if (hit) {
        EXPECT_TRUE(r == -ENOMEM || r == -ENOSPC) << r;
        // A failed page table is not required to show in the datamover's counters, only in the
        // returned error.
        if (std::string(kind) != "pgtable") {
          EXPECT_GT(failures({area(a), area(b)}), before);
        }
      } else {
        EXPECT_GE(r, 0);
      }
      expect_consistent();
      free_all(a, ids_a);
      free_all(b, ids_b);
      // Freed maps wait for an RCU grace period; the barrier lets them go before the second check
      // and the next round.
      rcu_barrier_sched();
      expect_consistent();
      // If a scenario makes three allocations of a kind, runs 1 to 3 fail and run 4 is the clean
      // one that ends the sweep. The bound of 200 only stops a sweep that would not end.
      if (!hit) return;
    }
    ADD_FAILURE() << "injection never stopped";
  }
};

const char *const kKinds[] = {"slab:container_map", "slab:container_cache", "kmalloc", "page", "idr", "pgtable"};

TEST_F(DatamoverFaultTest, Allocation) {
  for (const char *kind : kKinds) {
    sweep(kind, [&] {
      long r = alloc(a, 10000, 3, ids_a);
      // alloc gives the number of regions on success; the sweep only needs an error or 0.
      return r < 0 ? r : 0;
    });
  }
}

TEST_F(DatamoverFaultTest, Move) {
  for (const char *kind : kKinds) {
    for (int hold : {0, 1}) {
      SCOPED_TRACE(hold ? "hold" : "move");
      int id = 0;
      sweep(
          kind, [&] { ASSERT_EQ(alloc(a, 3 * 4096, 1, ids_a), 1); },
          [&] {
            id = ids_a.back();
            struct container *c = nullptr;
            long r = a.run([&] { return dm_move_out(id, hold, &c); });
            if (r == 0) r = b.run([&] { return dm_move_in(c); });
            // dm_move_in returns the new region's id in b, which has to be tracked there.
            if (r > 0) ids_b.push_back((int)r);
            // Whether a still has the region depends on hold and on where the failure struck, so
            // the area is asked instead of working it out.
            if (!exists(a, id)) ids_a.pop_back();
            return r < 0 ? r : 0;
          });
    }
  }
}

TEST_F(DatamoverFaultTest, ZoneGrowth) {
  for (const char *kind : kKinds) {
    sweep(kind, [&] {
      // Five times 2048 is 10240 bytes, more than two 4096-byte pages hold, so one page cannot
      // serve them all. After a failure part-way, the earlier ids are already in ids_a for the
      // sweep to free.
      for (int i = 0; i < 5; i++) {
        long r = alloc(a, 2048, 1, ids_a);
        if (r < 0) return r;
      }
      return 0L;
    });
  }
}

}  // namespace
