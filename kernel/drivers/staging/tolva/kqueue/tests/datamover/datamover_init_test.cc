// Datamover start-up: the slot check, the caches and their undoing, the hook and the slots.
#include <gtest/gtest.h>

#include <string>

#include "datamover_test_support.h"
#include "drivers/staging/tolva/kqueue/envoy.h"
#include "linux/syscalls.h"

namespace {

using ktest::Kernel;

// Checks that a finished start-up has claimed its syscall slots, protocols, hook and caches, and
// that a refused or failed one leaves none of them behind. DatamoverStartTest looks at a kernel
// where start-up ran during boot. DatamoverManualStartTest keeps it out of boot, occupies a slot
// or arms a failing cache creation, calls cs_module_init itself and then runs expect_nothing_left.
// The handler here is a dummy whose only use is to occupy a slot.
long __x64_sys_cs_init_probe(const struct pt_regs *) { return 0; }

class DatamoverStartTest : public DatamoverTest {};

TEST_F(DatamoverStartTest, StartsAndClaimsOnlyItsSlots) {
  EXPECT_TRUE(Kernel::logged("Tolva datamover initialised", 6));
  EXPECT_NE(sys_call_table[321], sys_ni_syscall);
  EXPECT_NE(ia32_sys_call_table[321], ia32_standin_entry(321));
  // Both tables are claimed from 317 to 322; slot 323, checked below, is the first one past the
  // range and keeps its old entry.
  for (int nr = 317; nr <= 322; nr++) {
    EXPECT_NE(sys_call_table[nr], sys_ni_syscall) << nr;
    EXPECT_NE(ia32_sys_call_table[nr], ia32_standin_entry(nr)) << nr;
  }
  EXPECT_EQ(ia32_sys_call_table[323], ia32_standin_entry(323));
  struct envoy_protocol *p0 = envoy_proto_get(0), *p7 = envoy_proto_get(7);
  EXPECT_EQ(p0, &container_envoy_protocol);
  EXPECT_EQ(p7, &datamover_envoy_protocol);
  // envoy_proto_get took a reference, which has to be returned, and only if a protocol was found.
  if (p0) envoy_proto_put(p0);
  if (p7) envoy_proto_put(p7);
  EXPECT_EQ(cs_hook, &datamover_funcs);
  // The hook that was there before start-up is kept, here the null one.
  EXPECT_EQ(prev_cs_hook, &null_datamover_funcs);
  // Slots 1 and 2 hold the two sizes that are no power of two, 96 and 192. From 5 on, slot i holds
  // size 2^i: 2^5 = 32 and 2^22 = 4194304. Slots 0, 3 and 4 stay empty.
  for (int i : {1, 2}) EXPECT_NE(dm_kmalloc_caches[i], nullptr);
  for (int i : {0, 3, 4}) EXPECT_EQ(dm_kmalloc_caches[i], nullptr);
  EXPECT_STREQ(kmem_cache_name(dm_kmalloc_caches[1]), "dm-kmalloc-96");
  EXPECT_STREQ(kmem_cache_name(dm_kmalloc_caches[2]), "dm-kmalloc-192");
  EXPECT_STREQ(kmem_cache_name(dm_kmalloc_caches[5]), "dm-kmalloc-32");
  EXPECT_STREQ(kmem_cache_name(dm_kmalloc_caches[22]), "dm-kmalloc-4194304");
  EXPECT_STREQ(kmem_cache_name(container_map_cache), "container_map");
  EXPECT_STREQ(kmem_cache_name(container_cache), "container_cache");
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 0u);
}

// The clean-kernel check watches the datamover's counters: a live container is reported by
// name.
TEST_F(DatamoverStartTest, CleanCheckSeesALiveContainer) {
  ktest::Proc p = ktest::Proc::spawn("t");
  struct container *c = nullptr;
  p.run([&] {
    c = container_alloc();
    return 0L;
  });
  ASSERT_NE(c, nullptr);
  EXPECT_NE(Kernel::check_clean().text().find("leak probe datamover containers: 1"), std::string::npos);
  p.run([&] {
    // The container must be gone before TearDown, or it would count as a leak there too.
    cs_destroy(c);
    return 0L;
  });
  p.exit(0);
}

// Start-up driven by hand, so that a test can prepare the slots or the allocators first.
class DatamoverManualStartTest : public DatamoverTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = DatamoverTest::boot_config();
    cfg.initcalls_skip = {"cs_module_init"};
    return cfg;
  }
  void expect_nothing_left() {
    EXPECT_EQ(container_map_cache, nullptr);
    EXPECT_EQ(container_cache, nullptr);
    for (int i = 0; i < DM_NKMALLOC; i++) EXPECT_EQ(dm_kmalloc_caches[i], nullptr) << i;
    EXPECT_EQ(cs_hook, &null_datamover_funcs);
    EXPECT_EQ(sys_call_table[321], sys_ni_syscall);
    // Looks for the success line in the log, so this helper fits only a test in which no start-up
    // has succeeded yet.
    EXPECT_FALSE(Kernel::logged("Tolva datamover initialised"));
  }
};

TEST_F(DatamoverManualStartTest, OccupiedSlotIsRefused) {
  sys_call_table[319] = __x64_sys_cs_init_probe;
  EXPECT_EQ(cs_module_init(), -EEXIST);
  EXPECT_TRUE(Kernel::logged("Tolva datamover init failed - syscall table is not empty", 3));
  // The test put the probe there, so the test takes it out again.
  sys_call_table[319] = sys_ni_syscall;
  expect_nothing_left();
}

TEST_F(DatamoverManualStartTest, FailedCachesAreUndone) {
  struct Row {
    unsigned long nth;  // which cache creation fails
    const char *line;   // the line logged, or none
  };
  // One start-up creates 22 caches in order: container_map, the sizes 96 and 192 plus the 18
  // powers of two from 2^5 to 2^22, then container_cache. The rows fail the first, the last and
  // some between; a failed dm-kmalloc cache logs no error line.
  const Row rows[] = {
      {1, "Tolva datamover init failed - container_map alloc fail"},
      {2, nullptr},   // dm-kmalloc-96
      {9, nullptr},   // a power-of-two cache in the middle
      {21, nullptr},  // dm-kmalloc-4194304, the last one
      {22, "Tolva datamover init failed - container_cache alloc fail"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.nth);
    // The log keeps growing across the rows, so errors are counted as a difference.
    int errors_before = static_cast<int>(Kernel::error_lines().size());
    Kernel::fail_nth("cache", r.nth);
    EXPECT_EQ(cs_module_init(), -ENOMEM);
    EXPECT_TRUE(Kernel::injected());
    Kernel::fail_clear();
    int errors = static_cast<int>(Kernel::error_lines().size()) - errors_before;
    if (r.line) {
      EXPECT_EQ(errors, 1);
      EXPECT_TRUE(Kernel::logged(r.line, 3));
    } else {
      EXPECT_EQ(errors, 0);
    }
    // Each row starts from the state the one before left, so start-up can be tried again in the
    // same boot only if everything was undone.
    expect_nothing_left();
  }
}

}  // namespace
