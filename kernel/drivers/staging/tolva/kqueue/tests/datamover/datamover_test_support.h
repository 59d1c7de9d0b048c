#pragma once
// Shared pieces of the datamover tests: a booted kernel with the datamover started, and
// helpers that build containers, regions and areas the way the transfer paths do.
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/alist.h"
#include "drivers/staging/tolva/kqueue/datamover_internal.h"
#include "linux/khost.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/tolva_hooks.h"
#include "testing/fixture.h"

class DatamoverTest : public KernelTest {
 protected:
  int ncpus = 4;
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    cfg.ncpus = ncpus;
    return cfg;
  }
  // The assertion lines a test provoked on purpose.
  void allow_assert_lines() { ktest::Kernel::expect_reports(0, ktest::Kernel::asserts()); }
};

// Several threads of one process on their own CPUs, on the real-time kernel: kThreads
// workers on CPUs 0..kThreads-1 and one more CPU for the RCU side.
class DatamoverConcurrencyFixture : public DatamoverTest {
 protected:
  static constexpr int kThreads = 4;
  DatamoverConcurrencyFixture() { ncpus = kThreads + 1; }
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = DatamoverTest::boot_config();
    cfg.time = ktest::TimeMode::Real;
    return cfg;
  }
  // The worker threads of p, one per CPU.
  static std::vector<ktest::Proc> spawn_workers(ktest::Proc &p) {
    std::vector<ktest::Proc> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.push_back(p.spawn_thread());
      threads.back().set_cpu(i);
    }
    return threads;
  }
  // Maps allocated and freed behind grace periods on the spare CPU, by thread t of the
  // process; the job returns 0, or -1 where an allocation failed.
  static ktest::Async churn_maps_through_rcu(ktest::Proc &t) {
    t.set_cpu(kThreads);
    return t.async([](ktest::Proc &q) {
      return q.run([] {
        for (int i = 0; i < 2000; i++) {
          struct container_map *cm = cm_alloc_one();
          if (!cm) return -1L;
          cm_free_one(cm);
        }
        return 0L;
      });
    });
  }
};

// Sizes of the maps on a container's list, in order.
inline std::vector<int> map_sizes(struct container *c) {
  std::vector<int> v;
  struct container_map *cm;
  list_for_each_entry(cm, &c->c_maps, cm_link) v.push_back(cm->cm_size);
  return v;
}

// Number of maps of each region of the container's chain.
inline std::vector<int> region_lengths(struct container *c) {
  std::vector<int> v;
  for (struct container_map *first = c->c_regions; first; first = first->cm_next) {
    int n = 1;
    for (struct container_map *cm = first; !(cm->cm_flags & CMF_LAST); cm = cm_next_in_list(cm)) n++;
    v.push_back(n);
  }
  return v;
}

// Releases a kernel-side container whose maps may lack backing.
inline void destroy_container(struct container *c) { cs_destroy(c); }

// Kernel-side helpers (datamover_test_helpers.cc); they run in the calling task's context.
// An area without a mapping, attached to the current address space: enough for ids,
// ownership and zone bookkeeping.
struct container_area *attach_bare_area(int npages);
// The current address space and its area.
struct mm_struct *current_mm(void);
struct container_area *current_area(void);
int make_bare_regions(int bytes, int regions, std::vector<int> *ids);
void drop_bare_region(struct container_map *first);
// What the last release of the address space does to the area.
void detach_area(void);
