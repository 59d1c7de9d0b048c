// Threads of one process on different CPUs allocate, write, look up and free backed regions
// on the real-time kernel while another thread frees maps through RCU.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "datamover_region_helpers.h"
#include "datamover_test_support.h"

namespace {

using ktest::Async;
using ktest::Kernel;
using ktest::Proc;

class DatamoverPagesConcurrencyTest : public DatamoverConcurrencyFixture {};

TEST_F(DatamoverPagesConcurrencyTest, BackedRegionsOfManyThreadsStayApart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kRounds = 200;
  Proc p = Proc::spawn("pages");
  // Created before the workers start, so they all share this area instead of racing to make it.
  ASSERT_EQ(p.syscall(321, 0x800000), 0);
  std::mutex m;
  // Ids in use across all workers. An insert that finds its id already present means it was handed
  // out twice at the same time.
  std::set<int> live;
  int duplicates = 0;

  std::vector<Proc> threads = spawn_workers(p);
  std::vector<Async> jobs;
  for (int i = 0; i < kThreads; i++) {
    jobs.push_back(threads[i].async([&, i](Proc &q) {
      // Seeded from the worker's index, so each worker draws its own repeatable sequence of sizes.
      std::mt19937 rng(static_cast<unsigned>(i) + 11);
      long bad = 0;
      for (int round = 0; round < kRounds; round++) {
        std::vector<dm_region> v;
        int bytes = 1 + static_cast<int>(rng() % 20000);
        if (dm_alloc_region(q, bytes, 1 + static_cast<int>(rng() % 3), &v) < 0) bad++;
        {
          std::lock_guard lk(m);
          for (const dm_region &r : v)
            if (!live.insert(r.id).second) duplicates++;
        }
        for (const dm_region &r : v) {
          // The id is unique among live regions, so reading back another value shows that two
          // regions overlap in memory.
          unsigned stamp = static_cast<unsigned>(r.id);
          unsigned back = 0;
          if (!q.write_mem(r.addr, &stamp, sizeof(stamp)) || !q.read_mem(r.addr, &back, sizeof(back)) || back != stamp)
            bad++;
        }
        for (const dm_region &r : v) {
          {
            // Erased before the free: afterwards another thread could get the same id at once and
            // would be counted as a duplicate.
            std::lock_guard lk(m);
            live.erase(r.id);
          }
          if (dm_free_region(q, r.id)) bad++;
        }
      }
      return bad;
    }));
  }
  Proc rcu_thread = p.spawn_thread();
  Async freer = churn_maps_through_rcu(rcu_thread);
  for (Async &j : jobs) EXPECT_EQ(j.get(), 0);
  EXPECT_EQ(freer.get(), 0);
  EXPECT_EQ(duplicates, 0);
  // Every region was freed and all jobs have been joined, so no id may remain and all pages in use
  // must belong to zones.
  EXPECT_EQ(p.run([] { return dm_check_area(0); }), 0);
  EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
  for (Proc &t : threads) t.exit(0);
  rcu_thread.exit(0);
  p.exit(0);
}

}  // namespace
