// Areas in simulated processes: creation, regions mapped into the page table, moving pages
// between processes, zone chunks, address exhaustion, page-table conflicts and process life.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "datamover_region_helpers.h"
#include "datamover_test_support.h"
#include "linux/mm.h"

namespace {

using ktest::Kernel;
using ktest::Proc;

// 8 MiB, which is 2048 pages of 4096 bytes; the free-page checks below count against that number.
constexpr unsigned long kAreaBytes = 0x800000;

// Tests for presence anywhere in the list signals() returns, not for how often or in which order a
// signal came.
bool has_signal(Proc &p, int sig) {
  std::vector<int> s = p.signals();
  return std::find(s.begin(), s.end(), sig) != s.end();
}

class DatamoverMappingTest : public DatamoverTest {
 protected:
  Proc a;
  void SetUp() override {
    DatamoverTest::SetUp();
    a = Proc::spawn("proc_a");
  }
  void TearDown() override {
    // A test may have ended the process itself, as ExitTearsTheAreaDown does. Otherwise exiting
    // here takes the area down before the base fixture is torn down.
    if (!a.exited()) a.exit(0);
    a = Proc();
    DatamoverTest::TearDown();
  }
  // Hands the raw result out through rc when asked: the number of regions, or a negative errno
  // such as -ENOSPC. Callers that leave rc out index the vector directly and so rely on success.
  std::vector<dm_region> alloc(Proc &p, int bytes, int regions, long *rc = nullptr) {
    std::vector<dm_region> v;
    long r = dm_alloc_region(p, bytes, regions, &v);
    if (rc) *rc = r;
    return v;
  }
  // current_area() looks at the running process, so it has to run inside p. The pointer is then
  // used from the test itself and holds only while p keeps this area; after exec it must be
  // fetched again.
  struct container_area *area(Proc &p) {
    struct container_area *ca = nullptr;
    p.run([&] {
      ca = current_area();
      return 0L;
    });
    return ca;
  }
  long frame(Proc &p, unsigned long addr) {
    return p.run([&] { return dm_user_frame(addr); });
  }
  // Each half runs in its own process, and between them the region lives only in the container c.
  // Returns the id the region got in the receiver, or a negative errno from whichever half failed.
  int move(Proc &from, Proc &to, int id, int hold) {
    struct container *c = nullptr;
    long r = from.run([&] { return dm_move_out(id, hold, &c); });
    if (r) return (int)r;
    return (int)to.run([&] { return dm_move_in(c); });
  }
};

TEST_F(DatamoverMappingTest, InitMakesAReadOnlyLockedArea) {
  ASSERT_EQ(a.syscall(321, kAreaBytes), 0);
  // One address space has one area, so a second call is refused even with the same size.
  EXPECT_EQ(a.syscall(321, kAreaBytes), -EALREADY);
  struct container_area *ca = area(a);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->ca_npages, 2048);
  struct vm_area_struct *vma = ca->ca_vma;
  EXPECT_EQ(vma->vm_end - vma->vm_start, kAreaBytes);
  // Compared through a mask, so further flag bits on the mapping do not fail the test.
  const unsigned long want = VM_WRITE | VM_LOCKED | VM_DONTCOPY | VM_LOCKPROT;
  EXPECT_EQ(vma->vm_flags & want, want);
  // The write bit is absent here although VM_WRITE is set above: the mapping's default protection
  // is read-only, and a page becomes writable only through its own page-table entry.
  EXPECT_EQ(pgprot_val(vma->vm_page_prot), _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX);
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 1u);
  // Nothing is inserted yet: every page of the area faults with SIGBUS.
  char byte;
  EXPECT_FALSE(a.read_mem(vma->vm_start + 5 * 4096, &byte, 1));
  EXPECT_TRUE(has_signal(a, SIGBUS));
}

TEST_F(DatamoverMappingTest, RacingInitsMakeOneArea) {
  for (int i = 0; i < 20; i++) {
    // Each round needs a new process, because an area can be created only once in an address
    // space.
    Proc p = Proc::spawn("racer");
    Proc t = p.spawn_thread();
    ktest::Async j1 = p.async([](Proc &q) { return q.syscall(321, kAreaBytes); });
    ktest::Async j2 = t.async([](Proc &q) { return q.syscall(321, kAreaBytes); });
    long r1 = j1.get(), r2 = j2.get();
    // Compares two booleans, so it holds only when exactly one call succeeded; two successes and
    // two failures both fail it.
    EXPECT_NE(r1 == 0, r2 == 0) << r1 << " " << r2;
    long other = r1 == 0 ? r2 : r1;
    EXPECT_TRUE(other == -EEXIST || other == -EALREADY) << other;
    EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 1u);
    // The thread shares the address space with p, so both must exit before the area count can be
    // back at 0.
    t.exit(0);
    p.exit(0);
    EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 0u);
  }
}

TEST_F(DatamoverMappingTest, InitRefusesSizesOutsideItsRange) {
  struct Row {
    unsigned long size;
    long result;
  };
  // Zero, one byte short of a page, one page above 2^36, and the smallest accepted size, which
  // gives an area of a single page.
  const Row rows[] = {{0, -EINVAL}, {4095, -EINVAL}, {(1UL << 36) + 4096, -EINVAL}, {4096, 0}};
  for (const Row &r : rows) {
    Proc p = Proc::spawn("sizes");
    EXPECT_EQ(p.syscall(321, r.size), r.result) << r.size;
    if (r.result == 0) {
      EXPECT_EQ(area(p)->ca_npages, 1);
    }
    p.exit(0);
  }
}

TEST_F(DatamoverMappingTest, FailedInitLeavesNoArea) {
  // Every allocation cs_init makes, failed in turn: record, counters, alist record and nodes,
  // the mapping and its reverse map.
  int hits = 0;
  for (const char *kind : {"kmalloc", "percpu", "vmalloc", "slab:vm_area_struct"}) {
    // n walks up until the injected failure is no longer reached. That last run has passed all its
    // allocations of this kind, so it must succeed and ends the loop.
    for (unsigned long n = 1;; n++) {
      SCOPED_TRACE(testing::Message() << kind << " #" << n);
      Proc p = Proc::spawn("failing");
      Kernel::fail_nth(kind, n);
      long r = p.syscall(321, kAreaBytes);
      bool hit = Kernel::injected();
      Kernel::fail_clear();
      if (hit) {
        hits++;
        EXPECT_EQ(r, -ENOMEM);
        EXPECT_EQ(area(p), nullptr);
        // Counts mappings that carry VM_LOCKPROT, so a mapping left behind by a half-finished init
        // would show here even with no area attached to the process.
        EXPECT_EQ(p.run([] { return dm_area_mappings(); }), 0);
        EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 0u);
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(p.run([] { return dm_area_mappings(); }), 1);
      }
      p.exit(0);
      // The bound on n stops the loop if the injection were to fire on every run.
      if (!hit || n > 20) break;
    }
  }
  // Guards against an empty pass: if no failure were ever injected, every run would succeed and
  // the checks for the failing case would never execute.
  EXPECT_GE(hits, 6);
}

TEST_F(DatamoverMappingTest, AllocationShapesRegions) {
  long rc;
  std::vector<dm_region> one = alloc(a, 10000, 1, &rc);
  ASSERT_EQ(rc, 1);
  // 10000 bytes need three maps of 4096, 4096 and 1808 bytes. In one region the last map gets a
  // whole page, so the size is 3 * 4096 = 12288, and the address range is rounded up to four
  // pages.
  EXPECT_EQ(one[0].size, 12288u);
  EXPECT_EQ(one[0].pages, 4);
  EXPECT_EQ(one[0].offset, 0u);
  EXPECT_EQ(one[0].length, 0u);
  struct container_area *ca = area(a);
  EXPECT_EQ(ca->ca_alist->bl_freecount, 2048 - 4);
  // Only the three pages that hold data are mapped; the fourth page of the range is merely
  // reserved.
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_MAPPED), 3u);

  std::vector<dm_region> three = alloc(a, 10000, 3, &rc);
  ASSERT_EQ(rc, 3);
  EXPECT_EQ(three[0].size, 4096u);
  EXPECT_EQ(three[1].size, 4096u);
  // Split three ways, each map is its own region. The last one needs 1808 bytes, which fits a
  // 2048-byte zone chunk, so it has no page range of its own and reports 0 pages.
  EXPECT_EQ(three[2].size, 2048u);
  EXPECT_EQ(three[2].pages, 0);
  // Zone indexes count doublings from 32 bytes: 32 << 6 is 2048.
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_ZONE_CHUNKS + 6), 1u);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_ZONE_PAGES), 1u);

  // Zero bytes is not an error: the call succeeds with zero regions.
  EXPECT_TRUE(alloc(a, 0, 1, &rc).empty());
  EXPECT_EQ(rc, 0);
  // Three page maps, one zone page: the datamover's pages.
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), 3u + 2u + 1u);
  // The regions take 4 + 1 + 1 area pages and the zone one more, 7 in all, but the spare page of
  // the first range has no frame, which leaves 6.
  EXPECT_EQ(a.run([] { return (long)cs_get_area_usedpages(); }), 6);
}

TEST_F(DatamoverMappingTest, RegionPagesAreUsableAndZeroed) {
  // Freed frames are poisoned; a new region must still read as zeros.
  std::vector<dm_region> first = alloc(a, 8192, 1);
  std::vector<char> junk(8192, 'x');
  // Dirties the frames before they are freed, so that a page handed out again without clearing
  // would show up in the reads below.
  ASSERT_TRUE(a.write_mem(first[0].addr, junk.data(), junk.size()));
  ASSERT_EQ(dm_free_region(a, first[0].id), 0);

  std::vector<dm_region> r = alloc(a, 10000, 2);
  ASSERT_EQ(r.size(), 2u);
  std::vector<char> buf(r[0].size + r[1].size, 1);
  ASSERT_TRUE(a.read_mem(r[0].addr, buf.data(), r[0].size));
  ASSERT_TRUE(a.read_mem(r[1].addr, buf.data() + r[0].size, r[1].size));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char c) { return c == 0; }));
  // A new zone page, too.
  std::vector<dm_region> small = alloc(a, 100, 1);
  std::vector<char> chunk(4096, 1);
  // 100 bytes take a 128-byte chunk. Rounding the address down to its page lets the read cover the
  // neighbouring chunks too, which must not expose old contents either.
  ASSERT_TRUE(a.read_mem(small[0].addr & ~4095UL, chunk.data(), chunk.size()));
  EXPECT_TRUE(std::all_of(chunk.begin(), chunk.end(), [](char c) { return c == 0; }));
  std::string msg = "written by the process";
  EXPECT_TRUE(a.write_mem(r[0].addr + 4000, msg.data(), msg.size()));
  std::string back(msg.size(), 0);
  EXPECT_TRUE(a.read_mem(r[0].addr + 4000, back.data(), back.size()));
  EXPECT_EQ(back, msg);
  // The unused fourth page of a three-page region's range was never inserted.
  std::vector<dm_region> big = alloc(a, 3 * 4096, 1);
  char byte;
  EXPECT_FALSE(a.read_mem(big[0].addr + 3 * 4096, &byte, 1));
  EXPECT_TRUE(has_signal(a, SIGBUS));
}

TEST_F(DatamoverMappingTest, MovingARegionMovesItsFrames) {
  Proc b = Proc::spawn("proc_b");
  std::vector<dm_region> r = alloc(a, 8192, 1);
  std::string msg(8192, 'm');
  ASSERT_TRUE(a.write_mem(r[0].addr, msg.data(), msg.size()));
  // Recorded before the move, since these addresses no longer map anything in a afterwards.
  long pfn0 = frame(a, r[0].addr), pfn1 = frame(a, r[0].addr + 4096);
  // Sampled after the write above, so the comparison covers the move alone.
  unsigned long copied = khost_bytes_copied();
  u64 pages = dm_stat_read(DM_STAT_PAGES);

  int id = move(a, b, r[0].id, 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(khost_bytes_copied(), copied);
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), pages);
  struct container_map *m = nullptr;
  // The lookup leaves the region busy. cm_unbusy_adjust_chain with 0 gives it back without
  // changing the reference count; until then other operations cannot take the region.
  ASSERT_EQ(b.run([&] { return (long)cm_lookup(current_area(), id, 0, &m); }), 0);
  unsigned long addr = m->cm_addr;
  b.run([&] {
    cm_unbusy_adjust_chain(current_area(), m, 0);
    return 0L;
  });
  EXPECT_EQ(frame(b, addr), pfn0);
  EXPECT_EQ(frame(b, addr + 4096), pfn1);
  std::string back(8192, 0);
  EXPECT_TRUE(b.read_mem(addr, back.data(), back.size()));
  EXPECT_EQ(back, msg);
  char byte;
  EXPECT_FALSE(a.read_mem(r[0].addr, &byte, 1));
  EXPECT_TRUE(has_signal(a, SIGBUS));
  // The sender keeps its area, only with no page left mapped in it.
  EXPECT_EQ(ca_stat_read(area(a), CA_STAT_MAPPED), 0u);
  EXPECT_EQ(ca_stat_read(area(b), CA_STAT_MAPPED), 2u);
  b.exit(0);
}

TEST_F(DatamoverMappingTest, HeldPageIsSharedReadOnly) {
  Proc b = Proc::spawn("proc_b");
  std::vector<dm_region> r = alloc(a, 4096, 1);
  ASSERT_TRUE(a.write_mem(r[0].addr, "AAAA", 4));
  long pfn = frame(a, r[0].addr);
  EXPECT_EQ(a.run([&] { return dm_pte_writable_at(r[0].addr); }), 1);

  struct container *c = nullptr;
  // With hold set the container gets its own maps of the same page, while the region stays in a.
  // The page then has two references, and a's entry loses its write permission.
  ASSERT_EQ(a.run([&] { return dm_move_out(r[0].id, 1, &c); }), 0);
  EXPECT_EQ(a.run([&] { return dm_pte_writable_at(r[0].addr); }), 0);
  EXPECT_EQ(a.run([&] { return dm_page_count_at(r[0].addr); }), 2);
  // While only A maps it, A's write reuses the page: the receiver gets these bytes.
  ASSERT_TRUE(a.write_mem(r[0].addr, "BBBB", 4));
  // The write faults on the read-only entry, but with a single mapping the fault keeps the frame
  // instead of copying it.
  EXPECT_EQ(frame(a, r[0].addr), pfn);

  int id = (int)b.run([&] { return dm_move_in(c); });
  ASSERT_GT(id, 0);
  struct container_map *m = nullptr;
  ASSERT_EQ(b.run([&] { return (long)cm_lookup(current_area(), id, 0, &m); }), 0);
  unsigned long addr = m->cm_addr;
  b.run([&] {
    cm_unbusy_adjust_chain(current_area(), m, 0);
    return 0L;
  });
  EXPECT_EQ(frame(b, addr), pfn);
  // The frame is mapped in a as well, so the receiver's entry must start read-only; otherwise its
  // writes would appear in a.
  EXPECT_EQ(b.run([&] { return dm_pte_writable_at(addr); }), 0);
  char got[5] = {};
  EXPECT_TRUE(b.read_mem(addr, got, 4));
  EXPECT_STREQ(got, "BBBB");
  // Once both map it, a write copies.
  ASSERT_TRUE(b.write_mem(addr, "CCCC", 4));
  // With two mappings the fault gives b a fresh frame, so a goes on reading BBBB from the old one.
  EXPECT_NE(frame(b, addr), pfn);
  EXPECT_TRUE(a.read_mem(r[0].addr, got, 4));
  EXPECT_STREQ(got, "BBBB");
  b.exit(0);
}

TEST_F(DatamoverMappingTest, PageWithAnotherHolderIsMappedReadOnlyUntilReused) {
  // dm_insert_shared_page takes the area as given and does not create one, so it has to exist
  // first.
  ASSERT_EQ(a.syscall(321, kAreaBytes), 0);
  long addr = a.run([] { return dm_insert_shared_page(); });
  ASSERT_GT(addr, 0);
  long pfn = frame(a, (unsigned long)addr);
  // The helper holds a second reference during the insertion, which makes the entry read-only. It
  // drops that reference before returning, so the write below can reuse the frame and turn the
  // entry writable.
  EXPECT_EQ(a.run([&] { return dm_pte_writable_at((unsigned long)addr); }), 0);
  ASSERT_TRUE(a.write_mem((unsigned long)addr, "x", 1));
  EXPECT_EQ(frame(a, (unsigned long)addr), pfn);
  EXPECT_EQ(a.run([&] { return dm_pte_writable_at((unsigned long)addr); }), 1);
}

TEST_F(DatamoverMappingTest, ReleaseWithReferencesLeftOnlyLowersTheCount) {
  std::vector<dm_region> r = alloc(a, 8192, 1);
  ASSERT_TRUE(a.write_mem(r[0].addr, "kept", 4));
  // The helper returns the reference count after the clone: the original reference plus one.
  // CA_STAT_EXTRA_REFS counts just those beyond the first.
  ASSERT_EQ(dm_clone_region(a, r[0].id), 2);
  struct container_area *ca = area(a);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_EXTRA_REFS), 1u);
  ASSERT_EQ(dm_free_region(a, r[0].id), 0);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_EXTRA_REFS), 0u);
  char got[5] = {};
  EXPECT_TRUE(a.read_mem(r[0].addr, got, 4));
  EXPECT_STREQ(got, "kept");
  struct container_map *m = nullptr;
  ASSERT_EQ(a.run([&] { return (long)cm_lookup(ca, r[0].id, 0, &m); }), 0);  // unbusy again
  EXPECT_EQ(m->cm_refcount, 1);
  a.run([&] {
    cm_unbusy_adjust_chain(ca, m, 0);
    return 0L;
  });
  ASSERT_EQ(dm_free_region(a, r[0].id), 0);
  EXPECT_EQ(a.run([&] { return (long)cm_lookup(ca, r[0].id, 0, &m); }), -ENOENT);
  EXPECT_FALSE(a.read_mem(r[0].addr, got, 1));
  // The last release returns the two-page range, so all 2048 pages are free again.
  EXPECT_EQ(ca->ca_alist->bl_freecount, 2048);
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), 0u);
}

TEST_F(DatamoverMappingTest, KernelSidePagesArePrependedAndReachedDirectly) {
  struct container *c = container_alloc();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cs_alloc_maps(c, 100), 0);
  // Without a process the 100 bytes come from a kernel cache and not from a zone, which is why the
  // chunk carries CMF_KDATA.
  ASSERT_EQ(cs_alloc_data(nullptr, c), 0);
  struct container_map *chunk = list_first_entry(&c->c_maps, struct container_map, cm_link);
  EXPECT_TRUE(chunk->cm_flags & CMF_KDATA);
  struct container_map *page = cm_prepend_page(chunk);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(list_first_entry(&c->c_maps, struct container_map, cm_link), page);
  EXPECT_EQ(page->cm_size, 4096);
  char *k = static_cast<char *>(cm_kmap(page));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k[0], 0);  // zeroed for whoever gets it
  memset(k, 'p', 4096);
  EXPECT_EQ(cm_kmap(chunk), chunk->cm_data);
  // Only the prepended page counts as a datamover page; the cache chunk does not.
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), 1u);
  cs_destroy(c);
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), 0u);
}

TEST_F(DatamoverMappingTest, InsertionConflictsAreRefused) {
  std::vector<dm_region> r = alloc(a, 4096, 1);
  long pfn = frame(a, r[0].addr);
  // The address already has a page. The insertion is refused and, as the frame check shows, the
  // old entry is left untouched.
  EXPECT_EQ(a.run([&] { return dm_insert_page_at(r[0].addr); }), -EBUSY);
  EXPECT_TRUE(Kernel::logged("mapping exists page ", 3));
  EXPECT_EQ(frame(a, r[0].addr), pfn);
  unsigned long dumps = khost_dump_stack_count();
  struct vm_area_struct *vma = area(a)->ca_vma;
  // vm_end is exclusive, so it is the first address outside the mapping.
  EXPECT_EQ(a.run([&] { return dm_insert_page_at(vma->vm_end); }), -EFAULT);
  char line[96];
  snprintf(line, sizeof(line), "addr 0x%lx not in vma 0x%lx-0x%lx", vma->vm_end, vma->vm_start, vma->vm_end);
  EXPECT_TRUE(Kernel::logged(line, 3)) << line;
  EXPECT_EQ(khost_dump_stack_count(), dumps + 1);
}

TEST_F(DatamoverMappingTest, FullAreaGivesNoSpace) {
  long rc;
  // 2048 is a power of two, so this one region takes the whole area with nothing lost to rounding.
  std::vector<dm_region> all = alloc(a, 2048 * 4096, 1, &rc);
  ASSERT_EQ(rc, 1);
  EXPECT_EQ(all[0].pages, 2048);
  struct container_area *ca = area(a);
  EXPECT_EQ(ca->ca_alist->bl_freecount, 0);
  alloc(a, 4096, 1, &rc);
  EXPECT_EQ(rc, -ENOSPC);
  alloc(a, 100, 1, &rc);  // a zone page needs an area page too
  EXPECT_EQ(rc, -ENOSPC);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_NOSPACE), 2u);
  EXPECT_TRUE(Kernel::logged("--- fail path for alloc", 3));
  // Only the first region still has an id; the two failed allocations left none behind.
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_IDENT), 1u);
}

TEST_F(DatamoverMappingTest, ZoneChunksBySize) {
  struct Row {
    int bytes;
    unsigned size;
    int chunks;
  };
  // Sizes round up to a power of two, at least 32, and one page is cut into equal chunks: 4096 /
  // 32 = 128, 33 bytes use 64 and give 64 chunks, and 2048 gives 2.
  const Row rows[] = {{1, 32, 128}, {33, 64, 64}, {2048, 2048, 2}};
  for (const Row &r : rows) {
    std::vector<dm_region> v = alloc(a, r.bytes, 1);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].size, r.size) << r.bytes;
    // Finds the zone list for the size by doubling from 32: 32 gives 0, 64 gives 1 and 2048 gives
    // 6.
    int idx = 0;
    while ((32u << idx) < r.size) idx++;
    struct container_area *ca = area(a);
    ASSERT_FALSE(list_empty(&ca->ca_zones[idx]));
    struct cs_zone *cz = list_first_entry(&ca->ca_zones[idx], struct cs_zone, cz_link);
    EXPECT_EQ(cz->cz_nchunks, r.chunks);
    EXPECT_EQ(v[0].addr, cz->cz_addr);
  }
}

TEST_F(DatamoverMappingTest, FullZoneReturnsToItsListAndGivesTheLowestFreedChunk) {
  // 2000 bytes take a 2048-byte chunk and a page holds two of them, so these two allocations fill
  // one zone, which then moves to the full list.
  std::vector<dm_region> v0 = alloc(a, 2000, 1), v1 = alloc(a, 2000, 1);
  struct container_area *ca = area(a);
  ASSERT_EQ(v1[0].addr, v0[0].addr + 2048);
  EXPECT_TRUE(list_empty(&ca->ca_zones[6]));
  EXPECT_FALSE(list_empty(&ca->ca_fullzones));
  ASSERT_EQ(dm_free_region(a, v0[0].id), 0);
  EXPECT_FALSE(list_empty(&ca->ca_zones[6]));
  std::vector<dm_region> v2 = alloc(a, 2000, 1);
  EXPECT_EQ(v2[0].addr, v0[0].addr);
}

TEST_F(DatamoverMappingTest, SixtyFifthFreeZoneReleasesThirtyTwo) {
  std::vector<dm_region> chunks;
  // Two chunks per page, so 130 allocations fill 65 zones in order: chunks 2n and 2n + 1 share a
  // page.
  for (int i = 0; i < 65 * 2; i++) chunks.push_back(alloc(a, 2048, 1).at(0));
  struct container_area *ca = area(a);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_ZONE_PAGES), 65u);
  for (int i = 0; i < 64 * 2; i++) ASSERT_EQ(dm_free_region(a, chunks[i].id), 0);
  EXPECT_EQ(ca->ca_nfreezones, 64);
  ASSERT_EQ(dm_free_region(a, chunks[128].id), 0);
  // Chunk 128 left the last zone half used, so nothing has been released yet. Sampling here ties
  // the flush to the free of chunk 129, which empties the 65th zone.
  unsigned long flushes = khost_tlb_flushes();
  ASSERT_EQ(dm_free_region(a, chunks[129].id), 0);
  // The 32 pages are unmapped as one batch with a single flush, not one flush for each page.
  EXPECT_EQ(khost_tlb_flushes() - flushes, 1u);
  // 65 free zones less the 32 released leaves 33, and their pages stay reserved in the area.
  EXPECT_EQ(ca->ca_nfreezones, 33);
  EXPECT_EQ(ca_stat_read(ca, CA_STAT_ZONE_PAGES), 33u);
  EXPECT_EQ(ca->ca_alist->bl_freecount, 2048 - 33);
}

TEST_F(DatamoverMappingTest, ExitTearsTheAreaDown) {
  // Covers page regions, a zone chunk and a range with a reserved but unmapped page, so exit has
  // to clean up each kind.
  alloc(a, 10000, 3);
  alloc(a, 3 * 4096, 1);
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 1u);
  EXPECT_GT(dm_stat_read(DM_STAT_PAGES), 0u);
  a.exit(0);
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 0u);
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), 0u);
  // The clean-kernel check at the end sees every frame, map and id gone.
}

TEST_F(DatamoverMappingTest, ExecDropsTheArea) {
  alloc(a, 4096, 1);
  ASSERT_EQ(dm_stat_read(DM_STAT_AREAS), 1u);
  EXPECT_EQ(a.exec("/sbin/next"), 0);
  // The area belongs to the old address space, which exec replaces; the process itself lives on
  // without one.
  EXPECT_EQ(area(a), nullptr);
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 0u);
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), 0u);
}

TEST_F(DatamoverMappingTest, ForkedChildHasNoArea) {
  std::vector<dm_region> r = alloc(a, 4096, 1);
  Proc child = a.fork();
  // VM_DONTCOPY keeps the mapping out of the child. The address is therefore not mapped at all,
  // which gives SIGSEGV, unlike the SIGBUS for an empty page inside an area.
  EXPECT_EQ(area(child), nullptr);
  char byte;
  EXPECT_FALSE(child.read_mem(r[0].addr, &byte, 1));
  EXPECT_TRUE(has_signal(child, SIGSEGV));
  child.exit(0);
  a.wait(child.pid());
}

TEST_F(DatamoverMappingTest, TheProcessCannotReshapeItsArea) {
  ASSERT_EQ(a.syscall(321, kAreaBytes), 0);
  struct vm_area_struct *vma = area(a)->ca_vma;
  unsigned long start = vma->vm_start;
  EXPECT_EQ(a.syscall(10, start, 4096, 0x3), -EINVAL);                      // mprotect, PROT_READ | PROT_WRITE
  EXPECT_EQ(a.syscall(11, start, 4096), -EINVAL);                           // munmap
  // The last argument allows the mapping to move, so the refusal is not just for lack of room to
  // grow in place.
  EXPECT_EQ(a.syscall(25, start, kAreaBytes, 2 * kAreaBytes, 1), -EINVAL);  // mremap
  EXPECT_EQ(area(a)->ca_vma->vm_start, start);
}

}  // namespace
