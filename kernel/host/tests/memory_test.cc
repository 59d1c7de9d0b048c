// Allocators: fault injection, leak accounting, per-CPU areas and idr.
#include <gtest/gtest.h>
#include "testing/fixture.h"
#include "linux/idr.h"
#include "linux/khost.h"
#include "linux/percpu.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

// Faults are counted per kind, and a kind may name a single cache. The third allocation is index 2
// of the array, so that slot alone is null and four objects stay live.
TEST_F(KernelTest, FailingTheThirdAllocationOfACacheFailsExactlyThatOne) {
  struct kmem_cache *c = kmem_cache_create("testobj", 40, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  Kernel::fail_nth("slab:testobj", 3);
  void *other = kmalloc(40, GFP_KERNEL);  // another kind does not count
  void *objs[5];
  for (auto &o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
  EXPECT_TRUE(Kernel::injected());
  for (int i = 0; i < 5; i++) EXPECT_EQ(objs[i] == nullptr, i == 2) << i;
  EXPECT_EQ(kmem_cache_live(c), 4);
  // The null slot is passed to the free as well; the loop does not skip it.
  for (auto *o : objs) kmem_cache_free(c, o);
  kfree(other);
  kmem_cache_destroy(c);
}

TEST_F(KernelTest, FaultKindsAndSizeThreshold) {
  // Each row makes one allocation of its kind and frees it again, so the same closure can be run
  // twice under one armed fault.
  struct Row {
    const char *kind;
    size_t min_size;
    std::function<bool()> fails;  // true when the attempt failed
  } rows[] = {
      {"kmalloc", 0,
       [] {
         void *p = kmalloc(8, GFP_ATOMIC);
         kfree(p);
         return p == nullptr;
       }},
      {"vmalloc", 0,
       [] {
         void *p = vmalloc(8);
         vfree(p);
         return p == nullptr;
       }},
      {"percpu", 0,
       [] {
         void *p = alloc_percpu(long);
         free_percpu(p);
         return p == nullptr;
       }},
      {"cache", 0,
       [] {
         auto *c = kmem_cache_create("x", 8, 0, 0, nullptr);
         kmem_cache_destroy(c);
         return c == nullptr;
       }},
      {"", 4096,
       [] {
         void *p = kmalloc(4096, GFP_ATOMIC);
         kfree(p);
         return p == nullptr;
       }},
  };
  for (auto &r : rows) {
    // The fault is armed for the first match only: the first run of the closure must fail and the
    // second must succeed while the fault is still armed.
    Kernel::fail_nth(r.kind, 1, r.min_size);
    EXPECT_TRUE(r.fails()) << r.kind;
    EXPECT_FALSE(r.fails()) << r.kind << ": only the first matching call fails";
    Kernel::fail_clear();
  }
  Kernel::fail_nth("", 0, 1024);  // every call of at least 1 KiB
  void *small = kmalloc(100, GFP_ATOMIC);
  EXPECT_NE(small, nullptr);
  // No pointer is kept, because this call is expected to return null; the 100-byte one lies below
  // the threshold and is freed later.
  EXPECT_EQ(kmalloc(2048, GFP_ATOMIC), nullptr);
  Kernel::fail_clear();
  kfree(small);
}

TEST_F(KernelTest, ALeakedObjectFailsTheCleanCheckNamingItsSite) {
  // The leak report names file and line, so this line must stay directly above the kmalloc.
  // Anything put between the two makes the expected line wrong.
  const int line = __LINE__ + 1;
  void *leak = kmalloc(24, GFP_KERNEL);
  ktest::CleanReport r = Kernel::check_clean();
  EXPECT_FALSE(r.clean);
  EXPECT_NE(r.text().find("memory_test.cc:" + std::to_string(line)), std::string::npos) << r.text();
  EXPECT_NE(r.text().find("24 bytes"), std::string::npos);
  kfree(leak);
}

TEST_F(KernelTest, PerCpuCopiesAreSeparate) {
  struct stats {
    long packets;
    long bytes;
  };
  struct stats *s = alloc_percpu(struct stats);
  ASSERT_NE(s, nullptr);
  Proc p = Proc::spawn("counter");
  // CPU 1 counts once and CPU 3 twice, which gives 3 packets in total, 2 packets and 200 bytes on
  // CPU 3, and nothing on CPU 0.
  for (int cpu : {1, 3, 3}) {
    p.set_cpu(cpu);
    p.run([&] {
      this_cpu_inc(s->packets);
      this_cpu_add(s->bytes, 100);
      return 0L;
    });
  }
  long total = 0;
  int cpu;
  // A per-CPU counter has no single value; a reader has to sum the copies of all possible CPUs.
  for_each_possible_cpu(cpu) total += per_cpu_ptr(s, cpu)->packets;
  EXPECT_EQ(total, 3);
  EXPECT_EQ(per_cpu_ptr(s, 3)->packets, 2);
  EXPECT_EQ(per_cpu_ptr(s, 3)->bytes, 200);
  EXPECT_EQ(per_cpu_ptr(s, 0)->packets, 0);
  free_percpu(s);
  p.exit(0);
}

TEST_F(KernelTest, IdrAllocatesLowestFreeIdsAndFindsThemUnderRcu) {
  // The idr stores bare pointers into vals and does not own them, so idr_destroy() has nothing of
  // the test's to free.
  DEFINE_IDR(ids);
  int vals[40];
  for (int i = 0; i < 40; i++) EXPECT_EQ(idr_alloc(&ids, &vals[i], 0, 0, GFP_KERNEL), i);
  // The end of the range is exclusive: 5 to 6 offers only id 5, which is taken. An end of 0, as
  // used elsewhere here, means no upper limit.
  EXPECT_EQ(idr_alloc(&ids, &vals[0], 5, 6, GFP_KERNEL), -ENOSPC);
  idr_remove(&ids, 7);
  EXPECT_EQ(idr_find(&ids, 7), nullptr);
  // Id 7 is the only gap below 40, so the lowest free id is 7 again.
  EXPECT_EQ(idr_alloc(&ids, &vals[7], 0, 0, GFP_KERNEL), 7);
  EXPECT_EQ(idr_alloc(&ids, &vals[0], 100, 0, GFP_KERNEL), 100);
  rcu_read_lock();
  EXPECT_EQ(idr_find(&ids, 39), &vals[39]);
  EXPECT_EQ(idr_find(&ids, 100), &vals[0]);
  EXPECT_EQ(idr_find(&ids, 1000), nullptr);
  rcu_read_unlock();
  int count = 0;
  // The callback returns 0 to go on; any other value would end the walk early.
  idr_for_each(
      &ids,
      [](int, void *, void *n) {
        ++*(int *)n;
        return 0;
      },
      &count);
  // These are ids 0 to 39, with 7 filled again, plus id 100.
  EXPECT_EQ(count, 41);
  Kernel::fail_nth("idr", 1);
  EXPECT_EQ(idr_alloc(&ids, &vals[0], 0, 0, GFP_KERNEL), -ENOMEM);
  Kernel::fail_clear();
  idr_destroy(&ids);
}
}  // namespace
