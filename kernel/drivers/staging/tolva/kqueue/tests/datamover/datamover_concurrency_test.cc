// Threads of one process on different CPUs allocate, look up and release regions while
// another thread allocates and frees maps through RCU, on the real-time kernel.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "datamover_test_support.h"

namespace {

using ktest::Async;
using ktest::Kernel;
using ktest::Proc;

class DatamoverConcurrencyTest : public DatamoverConcurrencyFixture {};

TEST_F(DatamoverConcurrencyTest, RegionsOfManyThreadsStayApart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kRounds = 1000;
  Proc p = Proc::spawn("mover");
  struct container_area *ca = nullptr;
  p.run([&] {
    ca = attach_bare_area(2048);
    return 0L;
  });
  ASSERT_NE(ca, nullptr);

  std::mutex m;
  std::set<int> live;     // ids of regions that exist now
  std::vector<int> seen;  // any id handed out, for cross lookups
  int duplicates = 0;

  std::vector<Proc> threads = spawn_workers(p);
  std::vector<Async> jobs;
  for (int i = 0; i < kThreads; i++) {
    jobs.push_back(threads[i].async([&, i](Proc &q) {
      std::mt19937 rng(static_cast<unsigned>(i) + 1);
      long bad = 0;
      for (int round = 0; round < kRounds; round++) {
        std::vector<int> ids;
        if (q.run([&] {
              return (long)make_bare_regions(1 + static_cast<int>(rng() % 20000), 1 + static_cast<int>(rng() % 3),
                                             &ids);
            }))
          bad++;
        {
          std::lock_guard lk(m);
          for (int id : ids) {
            if (!live.insert(id).second) duplicates++;
            seen.push_back(id);
          }
        }
        // Look at somebody's region, then give it back untouched.
        int other;
        {
          std::lock_guard lk(m);
          other = seen[rng() % seen.size()];
        }
        q.run([&] {
          struct container_map *cm = nullptr;
          if (cm_lookup(ca, other, 0, &cm) == 0) cm_unbusy_adjust_chain(ca, cm, 0);
          return 0L;
        });
        // Drop this round's regions.
        for (int id : ids) {
          {
            std::lock_guard lk(m);
            live.erase(id);
          }
          long r = q.run([&] {
            struct container_map *cm = nullptr;
            long err = cm_lookup(ca, id, 0, &cm);
            if (err == 0) drop_bare_region(cm);
            return err;
          });
          if (r) bad++;
        }
      }
      return bad;
    }));
  }
  // The RCU side: maps allocated and freed behind grace periods on another CPU.
  Proc rcu_thread = p.spawn_thread();
  Async freer = churn_maps_through_rcu(rcu_thread);
  for (Async &j : jobs) EXPECT_EQ(j.get(), 0);
  EXPECT_EQ(freer.get(), 0);
  EXPECT_GE(seen.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(duplicates, 0);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_IDENT), 0u);
  EXPECT_EQ(Kernel::lockcheck_reports(), 0u);

  for (Proc &t : threads) t.exit(0);
  rcu_thread.exit(0);
  p.run([] {
    detach_area();
    return 0L;
  });
  p.exit(0);
}

}  // namespace
