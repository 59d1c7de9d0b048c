// Address spaces: faults (user and kernel mode), copy on write, fork, the container-area
// mapping flag, frames, TLB gathers, host views and PFN mappings.
#include <gtest/gtest.h>
#include "testing/fixture.h"
#include "tests/testfs.h"
#include "linux/khost.h"
#include "linux/miscdevice.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/tolva_hooks.h"
#include "linux/uaccess.h"
#include "asm/tlb.h"

namespace {
using ktest::Fault;
using ktest::Kernel;
using ktest::Proc;
constexpr unsigned long P = PAGE_SIZE;

// Returns a copy of the page table entry for addr, read in the process's own context under the
// page table lock. The result is a zero entry if no table covers the address. Being a copy, it
// does not follow later changes.
pte_t pte_of(Proc &p, uint64_t addr) {
  pte_t v = __pte(0);
  p.run([&] {
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(current->mm, addr, &ptl);
    // The lock is held only when an entry came back, so the unlock belongs inside this branch.
    if (pte) {
      v = *pte;
      pte_unmap_unlock(pte, ptl);
    }
    return 0L;
  });
  return v;
}

// find_vma() returns the first area that ends above addr, which may also start above it. Callers
// that need addr to be inside must check vm_start.
struct vm_area_struct *vma_of(Proc &p, uint64_t addr) {
  return find_vma(p.task()->mm, addr);
}

int sigbus_fault(struct vm_area_struct *, struct vm_fault *) { return VM_FAULT_SIGBUS; }
// The members are set by position; the fault handler is the third.
const struct vm_operations_struct sigbus_ops = {nullptr, nullptr, sigbus_fault};
// mmap_one_pfn() takes its frame from here, since an mmap callback has no argument to pass one in.
// While it is not null, the test or TearDown still has to free it.
struct page *pfn_frame;
int mmap_sigbus(struct file *, struct vm_area_struct *vma) {
  vma->vm_ops = &sigbus_ops;
  return 0;
}
// An area of two pages keeps an empty entry for its second page, which is the hole that the fault
// table needs.
int mmap_one_pfn(struct file *, struct vm_area_struct *vma) {  // maps only the first page
  return remap_pfn_range(vma, vma->vm_start, page_to_pfn(pfn_frame), P, vma->vm_page_prot);
}

// Sets up a mounted test file system with one object, and one process. The helpers and fields are
// public because the closures in the fault table reach them through a Memory reference.
class Memory : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    testfs::mount();
    testfs::init(&obj);
    p = Proc::spawn("mm");
  }
  void TearDown() override {
    // The process exits first so that its mappings are gone before pfn_frame is freed; freeing a
    // mapped frame counts as a bad page. Tests may have let the process exit already.
    if (!p.exited()) p.exit(0);
    p = Proc();
    if (pfn_frame) __free_page(pfn_frame);
    pfn_frame = nullptr;
    testfs::unmount();
    KernelTest::TearDown();
  }

 public:
  // Maps the test object shared and read-only, with mmap_fn in place of the file system's own
  // mmap. The operations live in the fixture, so they outlast this call. The descriptor is closed
  // straight away, since the mapping keeps the file open by itself.
  uint64_t map_file(int (*mmap_fn)(struct file *, struct vm_area_struct *), unsigned long len) {
    fops = testfs::fops;
    fops.mmap = mmap_fn;
    int fd = (int)p.run([&] { return (long)testfs::open_fd(&obj, 0, &fops); });
    long a = p.mmap(0, len, PROT_READ, MAP_SHARED, fd);
    p.close(fd);
    return a;
  }
  // Returns the number of bytes that could not be copied: 0 on success and 1 on a fault.
  long kernel_read(uint64_t addr) {
    return p.run([&] {
      char b = 0;
      return (long)copy_from_user(&b, (const void __user *)addr, 1);
    });
  }
  Proc p;
  testfs::object obj;
  struct file_operations fops;
};

TEST_F(Memory, FaultOutcomesForUserAndKernelAccesses) {
  struct Row {
    const char *name;
    std::function<uint64_t(Memory &)> map;
    bool write;
    // For SIGSEGV, code 1 means that nothing is mapped and code 2 that the protection forbids the
    // access. For SIGBUS, code 2 means an address with nothing behind it.
    int sig, code;  // sig 0: the access succeeds
  } rows[] = {
      {"no mapping", [](Memory &) { return 0x100000000UL; }, false, SIGSEGV, 1},
      {"PROT_NONE", [](Memory &m) { return (uint64_t)m.p.mmap(0, P, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS); }, false,
       SIGSEGV, 2},
      {"write to read-only", [](Memory &m) { return (uint64_t)m.p.mmap(0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS); },
       true, SIGSEGV, 2},
      {"vm_ops fault SIGBUS", [](Memory &m) { return m.map_file(mmap_sigbus, P); }, false, SIGBUS, 2},
      {"PFN hole",
       [](Memory &m) {
         pfn_frame = alloc_page(GFP_KERNEL | __GFP_ZERO);
         // The closure returns the second page of the area, the one without an entry. The cleanup
         // in the loop relies on this when it steps back by one page.
         return m.map_file(mmap_one_pfn, 2 * P) + P;
       },
       false, SIGBUS, 2},
      {"zero fill",
       [](Memory &m) { return (uint64_t)m.p.mmap(0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS); }, false,
       0, 0},
  };
  for (auto &r : rows) {
    uint64_t a = r.map(*this);
    size_t before = p.faults().size();
    // The byte starts as 0xff so that a successful read of a fresh page has to change it to 0.
    unsigned char byte = 0xff;
    bool ok = r.write ? p.write_mem(a, &byte, 1) : p.read_mem(a, &byte, 1);
    EXPECT_EQ(ok, r.sig == 0) << r.name;
    if (r.sig) {
      ASSERT_EQ(p.faults().size(), before + 1) << r.name;
      EXPECT_EQ(p.faults().back(), (Fault{r.sig, r.code, a})) << r.name;
    } else {
      EXPECT_EQ(byte, 0) << r.name;
    }
    // The kernel-mode twin: a short copy, and no signal.
    size_t faults = p.faults().size();
    long left = r.write ? p.run([&] {
      char b = 1;
      return (long)copy_to_user((void __user *)a, &b, 1);
    })
                        : kernel_read(a);
    EXPECT_EQ(left, r.sig ? 1 : 0) << r.name;
    EXPECT_EQ(p.faults().size(), faults) << r.name;
    // Set only by the PFN row. The whole area is unmapped from a - P before the frame is freed,
    // since the other order would free a mapped frame.
    if (pfn_frame) {
      p.munmap(a - P, 2 * P);
      __free_page(pfn_frame);
      pfn_frame = nullptr;
    }
  }
}

TEST_F(Memory, AWriteToAReadOnlyPageMappedOnceReusesTheFrame) {
  uint64_t a = p.alloc(P);
  ASSERT_TRUE(p.put<int>(a, 1));
  long pfn = khost_user_frame(p.task()->mm, a);
  EXPECT_EQ(p.mprotect(a, P, PROT_READ), 0);
  // The two calls leave the area writable but the page table entry read-only, so the next write
  // has to fault.
  EXPECT_EQ(p.mprotect(a, P, PROT_READ | PROT_WRITE), 0);
  EXPECT_FALSE(pte_write(pte_of(p, a)));  // private: writable only after the write fault
  // The frame number and this counter together tell reuse from copying: on reuse neither changes.
  unsigned long copied = khost_bytes_copied();
  ASSERT_TRUE(p.put<int>(a, 2));
  EXPECT_EQ(khost_user_frame(p.task()->mm, a), pfn);
  EXPECT_TRUE(pte_write(pte_of(p, a)));
  EXPECT_EQ(khost_bytes_copied(), copied);  // no page was copied
}

TEST_F(Memory, AWriteToAPageMappedTwiceCopiesIt) {
  uint64_t a = p.alloc(P);
  ASSERT_TRUE(p.put<int>(a, 7));
  // The fork shares the frame and makes the entry read-only on both sides, so the first write from
  // either process faults.
  Proc c = p.fork();
  long shared = khost_user_frame(p.task()->mm, a);
  EXPECT_EQ(khost_user_frame(c.task()->mm, a), shared);
  EXPECT_FALSE(pte_write(pte_of(p, a)));
  EXPECT_FALSE(pte_write(pte_of(c, a)));
  EXPECT_EQ(page_mapcount(pfn_to_page(shared)), 2);
  // The child's write gets a frame of its own and takes the map count of the shared one from 2 to
  // 1. The parent's later write then finds a single mapping and keeps the frame.
  ASSERT_TRUE(c.put<int>(a, 8));
  EXPECT_NE(khost_user_frame(c.task()->mm, a), shared);
  EXPECT_EQ(page_mapcount(pfn_to_page(shared)), 1);
  EXPECT_EQ(p.get<int>(a), 7);
  EXPECT_EQ(c.get<int>(a), 8);
  ASSERT_TRUE(p.put<int>(a, 9));  // now mapped once: reused
  EXPECT_EQ(khost_user_frame(p.task()->mm, a), shared);
  c.exit(0);
  p.wait(c.pid());
}

TEST_F(Memory, CopyFromUserStopsAtAnUnmappedPageAndZeroFills) {
  uint64_t a = p.alloc(2 * P);
  std::vector<unsigned char> pattern(P, 0xab);
  ASSERT_TRUE(p.write_mem(a, pattern.data(), P));
  // The second page is given back, which leaves a hole right after the pattern.
  ASSERT_EQ(p.munmap(a + P, P), 0);
  p.run([&] {
    unsigned char buf[20];
    memset(buf, 0xee, sizeof(buf));
    // The copy starts 10 bytes before the hole: 10 bytes arrive, 10 are reported as left over, and
    // that tail is zeroed rather than left at 0xee.
    EXPECT_EQ(copy_from_user(buf, (const void __user *)(a + P - 10), 20), 10u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(buf[i], i < 10 ? 0xab : 0) << i;
    unsigned char last = 0;
    EXPECT_EQ(get_user(last, (unsigned char __user *)(a + P - 1)), 0);
    EXPECT_EQ(last, 0xab);
    EXPECT_EQ(put_user((unsigned char)0x11, (unsigned char __user *)(a + P - 1)), 0);
    int word;
    EXPECT_EQ(get_user(word, (int __user *)(a + P - 2)), -EFAULT);  // crosses into the hole
    EXPECT_EQ(get_user(word, (int __user *)TASK_SIZE), -EFAULT);
    // A range that crosses TASK_SIZE is refused as a whole, so both bytes count as not copied,
    // even the one below the limit.
    EXPECT_EQ(copy_to_user((void __user *)(TASK_SIZE - 1), buf, 2), 2u);
    return 0L;
  });
  EXPECT_EQ(p.get<unsigned char>(a + P - 1), 0x11);
  // Faults taken inside the copy helpers become return values and raise no signal.
  EXPECT_TRUE(p.faults().empty());
}

TEST_F(Memory, ForkCopiesMappingsButNotDontCopyOnesNorTheContainerArea) {
  uint64_t a = p.alloc(P);
  uint64_t nocopy = p.alloc(P);
  ASSERT_TRUE(p.put<int>(nocopy, 1));
  // The flag is set directly on the area, after the page was filled, so the parent does have data
  // that the child must not see.
  vma_of(p, nocopy)->vm_flags |= VM_DONTCOPY;
  p.task()->mm->cs_area = (struct container_area *)0x1;  // a stand-in value: never dereferenced
  Proc c = p.fork();
  // The marker is needed only during the fork and is cleared before either process exits.
  p.task()->mm->cs_area = nullptr;
  EXPECT_EQ(c.task()->mm->cs_area, nullptr);
  EXPECT_FALSE(c.touch(nocopy, false));
  // Code 1 shows that the child has no area at all there, not just an empty page.
  EXPECT_EQ(c.faults().back(), (Fault{SIGSEGV, 1, nocopy}));
  EXPECT_TRUE(p.touch(a, false));
  c.exit(0);
  p.wait(c.pid());
}

std::vector<std::string> exits;
// Notes what is left of the address space when the hook runs: areas, resident pages and page
// tables. All zeros mean that the teardown was finished by then.
void record_exit(struct mm_struct *mm) {
  exits.push_back("maps " + std::to_string(mm->map_count) + " rss " +
                  std::to_string(get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_FILEPAGES)) + " tables " +
                  std::to_string(mm->nr_ptes));
}
struct cs_hook_ops recording_cs = {record_exit, nullptr};

TEST_F(Memory, ExitContainerRunsOncePerAddressSpaceAfterItsMappingsAreGone) {
  // The hook is global, so the test puts the default back at its end; otherwise later exits would
  // still be recorded.
  cs_hook = &recording_cs;
  uint64_t a = p.alloc(3 * P);
  ASSERT_TRUE(p.put<int>(a + 2 * P, 1));
  // The thread shares the address space of p, while the fork gets its own. That makes two address
  // spaces and two hook calls, the first when c exits and the second when t, the last user of the
  // other one, exits.
  Proc t = p.spawn_thread();
  Proc c = p.fork();
  p.exit(0);  // the thread still holds the address space
  EXPECT_TRUE(exits.empty());
  c.exit(0);
  EXPECT_EQ(exits, std::vector<std::string>{"maps 0 rss 0 tables 0"});
  t.exit(0);
  EXPECT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits.back(), "maps 0 rss 0 tables 0");
  cs_hook = &null_datamover_funcs;
}

TEST_F(Memory, TheContainerFlagKeepsProtectionAndPlacementFixed) {
  const unsigned long len = 4 * P;
  long a = p.mmap(0, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKPROT);
  ASSERT_GT(a, 0);
  struct vm_area_struct *vma = vma_of(p, a);
  vma->vm_flags |= VM_WRITE | VM_LOCKED | VM_DONTCOPY;  // as the datamover does
  EXPECT_TRUE(vma->vm_flags & 0x08000000UL);
  unsigned long flags = vma->vm_flags;
  // A request for exactly PROT_WRITE on the whole range succeeds but changes no flag. Any other
  // protection tried here, or a part of the range, gives -EINVAL.
  EXPECT_EQ(p.mprotect(a, len, PROT_WRITE), 0);
  EXPECT_EQ(vma_of(p, a)->vm_flags, flags);
  EXPECT_EQ(p.mprotect(a, len, PROT_NONE), -EINVAL);
  EXPECT_EQ(p.mprotect(a, len, PROT_READ | PROT_WRITE), -EINVAL);
  EXPECT_EQ(p.mprotect(a + P, P, PROT_READ), -EINVAL);
  // Cutting a piece out, growing the area and mapping over it would each change its placement, so
  // all three are refused and the bounds stay as they were.
  EXPECT_EQ(p.munmap(a + P, P), -EINVAL);
  EXPECT_EQ(p.mremap(a, len, 2 * len, MREMAP_MAYMOVE), -EINVAL);
  EXPECT_EQ(p.mmap(a + P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), -EINVAL);
  EXPECT_EQ(vma_of(p, a)->vm_start, (unsigned long)a);
  EXPECT_EQ(vma_of(p, a)->vm_end, (unsigned long)a + len);
  EXPECT_EQ(p.run([&] {
    down_write(&current->mm->mmap_sem);
    // Kernel code may remove the area when it takes the range as a whole. do_munmap() needs
    // mmap_sem held for writing.
    int r = do_munmap(current->mm, a, len);
    up_write(&current->mm->mmap_sem);
    return (long)r;
  }),
            0);
  // The lookup may return the next area higher up, so it is enough that nothing overlaps the old
  // range.
  struct vm_area_struct *after = vma_of(p, a);
  EXPECT_TRUE(!after || after->vm_start >= (unsigned long)a + len);
}

TEST_F(Memory, MunmapSplitsAndMremapMovesWithTheData) {
  uint64_t a = p.alloc(3 * P);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(p.put<int>(a + i * P, 10 + i));
  EXPECT_EQ(p.munmap(a + P, P), 0);
  EXPECT_EQ(p.get<int>(a), 10);
  EXPECT_EQ(p.get<int>(a + 2 * P), 12);
  EXPECT_FALSE(p.touch(a + P, false));
  // This mapping occupies the page right behind the one to be grown, so mremap has to find another
  // place.
  ASSERT_EQ(p.mmap(a + 3 * P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), (long)(a + 3 * P));
  long b = p.mremap(a + 2 * P, P, 4 * P, MREMAP_MAYMOVE);  // no room to grow in place: it moves
  ASSERT_GT(b, 0);
  EXPECT_EQ(p.get<int>(b), 12);
  // The area grew from one page to four, so b + 3 * P is the last new page; writing to it shows
  // that the growth is usable.
  EXPECT_TRUE(p.put<int>(b + 3 * P, 1));  // the grown part
  EXPECT_FALSE(p.touch(a + 2 * P, false));
}

TEST_F(Memory, FramesArePoisonedOrZeroedAndAccounted) {
  struct page *plain = alloc_page(GFP_KERNEL);
  struct page *zero = alloc_page(GFP_KERNEL | __GFP_ZERO);
  unsigned char *pp = (unsigned char *)page_address(plain), *zp = (unsigned char *)page_address(zero);
  bool poisoned = true, zeroed = true;
  for (unsigned long i = 0; i < P; i++) {
    // A plain allocation is filled with the poison byte, so code that counts on zeroed memory
    // without __GFP_ZERO shows up.
    poisoned &= pp[i] == POISON_FREE_PAGE;
    zeroed &= zp[i] == 0;
  }
  EXPECT_TRUE(poisoned);
  EXPECT_TRUE(zeroed);
  // Converts from virtual to physical and back to the page, and the next check ties the physical
  // address to the frame number.
  EXPECT_EQ(virt_to_page(phys_to_virt(virt_to_phys(pp))), plain);
  EXPECT_EQ(virt_to_phys(pp), page_to_pfn(plain) * P);
  // Both frames are still held, so the report must give their kind and the file that allocated
  // them.
  ktest::CleanReport r = Kernel::check_clean();
  EXPECT_FALSE(r.clean);
  EXPECT_NE(r.text().find("page: "), std::string::npos) << r.text();
  EXPECT_NE(r.text().find("mm_test.cc"), std::string::npos) << r.text();
  __free_page(plain);
  __free_page(zero);
  Kernel::fail_nth("pgtable", 1);
  EXPECT_EQ(p.run([] {
    // The address lies far from the process's other mappings, so a page table has to be allocated
    // and the armed fault hits it. A null result means that no lock is held.
    spinlock_t *ptl;
    return (long)(get_locked_pte(current->mm, 0x200000000000UL, &ptl) == nullptr ? -ENOMEM : 0);
  }),
            -ENOMEM);
  Kernel::fail_clear();
}

TEST_F(Memory, FreeingAMappedFrameIsABadPageReport) {
  uint64_t a = p.alloc(P);
  ASSERT_TRUE(p.put<int>(a, 1));
  struct page *page = pfn_to_page(khost_user_frame(p.task()->mm, a));
  put_page(page);  // drops the page table's own reference: a bug
  EXPECT_EQ(khost_bad_pages(), 1u);
  EXPECT_TRUE(Kernel::logged("freed while mapped"));
  EXPECT_EQ(p.get<int>(a), 1);  // the frame stays out of circulation
  // Declares the one report that the test caused by intent.
  Kernel::expect_bad_pages(1);
}

TEST_F(Memory, UnmappingUnderOneGatherFlushesOnceAndReleasesAtTheFinish) {
  uint64_t a = p.alloc(10 * P);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(p.put<int>(a + i * P, i));
  p.run([&] {
    struct mm_struct *mm = current->mm;
    // These counters are cumulative, so the test works with differences from here on.
    unsigned long flushes = khost_tlb_flushes(), released = khost_gather_released();
    unsigned long in_use = khost_frames_in_use();
    struct mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm, false);
    for (int i = 0; i < 10; i++) {
      spinlock_t *ptl;
      pte_t *pte = pte_offset_map_lock(mm, a + i * P, &ptl);
      // The entry is cleared under the page table lock, and only then is the page handed on.
      // Another CPU may still hold the old translation, so the frame must not be reused before the
      // flush.
      pte_t old = ptep_get_and_clear(mm, a + i * P, pte);
      pte_unmap_unlock(pte, ptl);
      struct page *page = pfn_to_page(pte_pfn(old));
      // The gather releases only the reference. The map count and the resident counter are the
      // caller's task: without the first the frame would be freed while counted as mapped, without
      // the second the process would keep a wrong page count.
      page_remove_rmap(page);
      dec_mm_counter(mm, MM_ANONPAGES);
      tlb_remove_page(&tlb, page);
    }
    // Up to here the gather has only collected pages: no frame was released and the number in use
    // is unchanged.
    EXPECT_EQ(khost_frames_in_use(), in_use);
    EXPECT_EQ(khost_gather_released(), released);
    // Finishing flushes once for the whole range and then releases the ten frames.
    tlb_finish_mmu(&tlb, a, a + 10 * P);
    EXPECT_EQ(khost_tlb_flushes() - flushes, 1u);
    EXPECT_EQ(khost_gather_released() - released, 10u);
    EXPECT_EQ(in_use - khost_frames_in_use(), 10u);
    return 0L;
  });
  // The same is checked for an ordinary munmap. This baseline comes before the allocation and the
  // writes, so those may not flush either.
  unsigned long flushes = khost_tlb_flushes();
  uint64_t b = p.alloc(10 * P);
  for (int i = 0; i < 10; i++) p.put<int>(b + i * P, i);
  unsigned long released = khost_gather_released();
  EXPECT_EQ(p.munmap(b, 10 * P), 0);
  EXPECT_EQ(khost_gather_released() - released, 10u);
  EXPECT_EQ(khost_tlb_flushes() - flushes, 1u);
}

TEST_F(Memory, AHostViewSharesTheFramesUntilAPteChanges) {
  uint64_t a = p.alloc(3 * P);
  const char msg[] = "through the page tables";
  ASSERT_TRUE(p.write_mem(a + P + 5, msg, sizeof(msg)));
  // The message filled the middle page; touching the outer two gives all three pages a frame
  // before the view is made.
  ASSERT_TRUE(p.touch(a, true));
  ASSERT_TRUE(p.touch(a + 2 * P, true));
  char *view = (char *)khost_user_view(p.task()->mm, a, 3);
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view + P + 5, msg);
  strcpy(view + 2 * P, "through the view");
  char back[32] = {};
  // The text has 16 characters, so 17 bytes include its terminator.
  ASSERT_TRUE(p.read_mem(a + 2 * P, back, 17));
  EXPECT_STREQ(back, "through the view");
  EXPECT_TRUE(khost_user_view_fresh(view));
  EXPECT_EQ(p.mprotect(a + P, P, PROT_READ), 0);  // a PTE in the range changes
  EXPECT_FALSE(khost_user_view_fresh(view));
  // A stale view still has to be given back.
  khost_user_view_put(view);
  EXPECT_EQ(khost_user_view(p.task()->mm, a + 3 * P, 1), nullptr);  // nothing there
}

TEST_F(Memory, GetUserPagesFaultsInAndHoldsReferences) {
  uint64_t a = p.alloc(2 * P);
  ASSERT_TRUE(p.put<int>(a, 5));
  p.run([&] {
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = find_vma(mm, a);
    // follow_page() only looks up what is present and does not fault anything in, unlike
    // get_user_pages() below.
    EXPECT_EQ(follow_page(vma, a + P, FOLL_GET), nullptr);  // not faulted in yet
    struct page *pages[2];
    down_read(&mm->mmap_sem);
    // The call asks for write access and needs mmap_sem held for reading. It faults in the second
    // page and takes one reference on each page.
    EXPECT_EQ(get_user_pages(current, mm, a, 2, 1, 0, pages, nullptr), 2);
    up_read(&mm->mmap_sem);
    EXPECT_EQ(*(int *)page_address(pages[0]), 5);
    EXPECT_EQ(page_count(pages[1]), 2);  // the page table's and ours
    struct page *again = follow_page(vma, a, FOLL_GET | FOLL_WRITE);
    EXPECT_EQ(again, pages[0]);
    // follow_page() with FOLL_GET took a reference of its own, separate from the ones dropped in
    // the loop.
    put_page(again);
    for (auto *pg : pages) put_page(pg);
    EXPECT_EQ(get_user_pages(current, mm, 0x1000, 1, 0, 0, pages, nullptr), -EFAULT);
    return 0L;
  });
}

struct page *dev_pages;
int dev_mmap(struct file *, struct vm_area_struct *vma) {
  // The device has exactly two frames, so any other length would map memory that is not its own.
  if (vma->vm_end - vma->vm_start != 2 * P) return -EINVAL;
  return remap_pfn_range(vma, vma->vm_start, page_to_pfn(dev_pages), 2 * P, vma->vm_page_prot);
}
// The members are set by position; mmap is the eighth.
const struct file_operations dev_fops = {nullptr,  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         dev_mmap, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(Memory, ADeviceMapsFramesWithRemapPfnRange) {
  // Order 1 gives two contiguous frames, which lets a single remap_pfn_range() call cover both.
  dev_pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
  strcpy((char *)page_address(dev_pages), "ring 0");
  strcpy((char *)page_address(dev_pages + 1), "ring 1");
  struct miscdevice dev = {MISC_DYNAMIC_MINOR, "pfndev", &dev_fops, {}, nullptr, nullptr, nullptr, 0};
  ASSERT_EQ(misc_register(&dev), 0);
  int fd = (int)p.open("/dev/pfndev", O_RDWR);
  ASSERT_GE(fd, 0);
  struct mm_struct *mm = p.task()->mm;
  // Pages mapped by frame number are not counted as resident, so this sum must be the same after
  // the mapping was made and read.
  unsigned long rss = get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_FILEPAGES);
  long a = p.mmap(0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
  ASSERT_GT(a, 0);
  char got[8] = {};
  ASSERT_TRUE(p.read_mem(a + P, got, 7));
  EXPECT_STREQ(got, "ring 1");
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_FILEPAGES), rss);
  // Such mappings are tracked per frame in pfnmaps, which is how the free below notices that the
  // frames are in use.
  EXPECT_EQ(atomic_read(&dev_pages->pfnmaps), 1);
  EXPECT_TRUE(vma_of(p, a)->vm_flags & VM_PFNMAP);
  __free_pages(dev_pages, 1);  // while mapped: reported, and kept
  EXPECT_EQ(khost_bad_pages(), 1u);
  // The frames were kept, so the unmap can still bring both counts down to 0.
  EXPECT_EQ(p.munmap(a, 2 * P), 0);
  EXPECT_EQ(atomic_read(&dev_pages->pfnmaps), 0);
  EXPECT_EQ(atomic_read(&(dev_pages + 1)->pfnmaps), 0);
  p.close(fd);
  misc_deregister(&dev);
  Kernel::expect_bad_pages(1);
}
}  // namespace
