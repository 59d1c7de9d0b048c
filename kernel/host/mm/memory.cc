// Page tables (4 levels of 512 entries in RAM frames), faults with the platform's
// write-protect rule, zapping, fork's copy, PFN mappings, follow_page/get_user_pages, TLB
// gathers and host views of user frames.
#include <sys/mman.h>
#include "kernel/khost_internal.h"
#include "mm/memaccount.h"
#include "linux/khost.h"
#include "linux/mm.h"
#include "linux/rwsem.h"
#include "linux/slab.h"
#include "linux/sched.h"
#include "asm/tlb.h"

// Models an address space's page tables and the work done on their entries. walk finds or builds
// the path to an entry; handle_mm_fault fills empty entries and resolves write-protect faults,
// while user_access and get_user_pages reach it through fault_in and then look again. Zapping
// clears entries and hands their pages to a gather, which drops the references at the end. The
// entry helpers advance the mm's pte_gen, and host views compare that number to learn whether
// their copied entries may be out of date.
struct khost_pgtable {
  pteval_t e[PTRS_PER_PTE];
};

namespace {
std::atomic<unsigned long> bytes_copied{0}, tlb_flushes{0}, gather_released{0};
constexpr pteval_t kTableBits = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;

struct khost_pgtable *table_at(pteval_t ent) {
  return (struct khost_pgtable *)phys_to_virt(ent & PTE_PFN_MASK);
}

struct page *alloc_pgtable() {
  if (khost_should_fail("pgtable", PAGE_SIZE)) return nullptr;
  return alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
}

// The entry for addr, allocating missing tables when asked; null if absent or no memory.
pte_t *walk(struct mm_struct *mm, unsigned long addr, bool alloc) {
  // Each level takes nine address bits, the top one starting at bit 39 with 4 KiB pages: address
  // 0x300000000000 gives top index 96 and index 0 in the tables below. With alloc set, the caller
  // must not hold page_table_lock, because this function takes it to install a table.
  struct khost_pgtable *t = mm->pgd;
  for (int level = 3; level >= 1; level--) {
    unsigned idx = (addr >> (PAGE_SHIFT + 9 * level)) & 511;
    pteval_t ent = __atomic_load_n(&t->e[idx], __ATOMIC_ACQUIRE);
    if (!(ent & _PAGE_PRESENT)) {
      if (!alloc) return nullptr;
      struct page *np = alloc_pgtable();
      if (!np) return nullptr;
      spin_lock(&mm->page_table_lock);
      // The table was allocated without the lock, so another walker may have filled the slot by
      // now. The first one wins; the loser keeps np and frees it after unlocking.
      if (!(t->e[idx] & _PAGE_PRESENT)) {
        // The release store pairs with the acquire load above, so a lock-free walker that sees the
        // entry also sees the zeroed table behind it.
        __atomic_store_n(&t->e[idx], (pteval_t)(page_to_pfn(np) << PAGE_SHIFT) | kTableBits, __ATOMIC_RELEASE);
        mm->nr_ptes++;
        np = nullptr;
      }
      spin_unlock(&mm->page_table_lock);
      if (np) __free_page(np);
      ent = t->e[idx];
    }
    t = table_at(ent);
  }
  return (pte_t *)&t->e[(addr >> PAGE_SHIFT) & 511];
}

// Frees the tables below t but not t itself; pgd_free releases the top one. At level 1 the entries
// point to leaf tables, which are freed without a look at their contents, so mapped pages must be
// zapped beforehand or their references are lost.
void free_table(struct khost_pgtable *t, int level) {
  for (int i = 0; i < PTRS_PER_PTE; i++) {
    pteval_t ent = t->e[i];
    if (!(ent & _PAGE_PRESENT)) continue;
    if (level > 1) free_table(table_at(ent), level - 1);
    __free_page(pfn_to_page((ent & PTE_PFN_MASK) >> PAGE_SHIFT));
    t->e[i] = 0;
  }
}

// Marks that some entry of this mm changed. Views compare the count first and re-read the entries
// only when it has moved.
void bump(struct mm_struct *mm) { __atomic_add_fetch(&mm->pte_gen, 1, __ATOMIC_SEQ_CST); }
}  // namespace

unsigned long khost_bytes_copied(void) { return bytes_copied.load(); }
void khost_count_copied(unsigned long n) { bytes_copied += n; }
unsigned long khost_tlb_flushes(void) { return tlb_flushes.load(); }
unsigned long khost_gather_released(void) { return gather_released.load(); }

namespace khost {
struct khost_pgtable *pgd_alloc() {
  struct page *p = alloc_pgtable();
  return p ? (struct khost_pgtable *)page_address(p) : nullptr;
}
void pgd_free(struct khost_pgtable *pgd) { free_pages((unsigned long)pgd, 0); }
void free_pgtables(struct mm_struct *mm) {
  free_table(mm->pgd, 3);
  mm->nr_ptes = 0;
}
}  // namespace khost

// On success the lock is held and stored in *ptl, so the caller must unlock; on null, which means
// no memory for a table, no lock is held.
pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl) {
  pte_t *pte = walk(mm, addr, true);
  if (!pte) return nullptr;
  spin_lock(&mm->page_table_lock);
  *ptl = &mm->page_table_lock;
  return pte;
}

// Follows the same lock rule as get_locked_pte but builds no tables, so null means that the
// address has no leaf table yet.
pte_t *pte_offset_map_lock(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl) {
  pte_t *pte = walk(mm, addr, false);
  if (!pte) return nullptr;
  spin_lock(&mm->page_table_lock);
  *ptl = &mm->page_table_lock;
  return pte;
}

void set_pte_at(struct mm_struct *mm, unsigned long, pte_t *ptep, pte_t pte) {
  __atomic_store_n(&ptep->pte, pte.pte, __ATOMIC_RELEASE);
  bump(mm);
}

pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long, pte_t *ptep) {
  pte_t old = __pte(__atomic_exchange_n(&ptep->pte, (pteval_t)0, __ATOMIC_ACQ_REL));
  bump(mm);
  return old;
}

void ptep_set_wrprotect(struct mm_struct *mm, unsigned long, pte_t *ptep) {
  __atomic_fetch_and(&ptep->pte, ~_PAGE_RW, __ATOMIC_ACQ_REL);
  bump(mm);
}

void inc_mm_counter(struct mm_struct *mm, int member) { atomic_long_inc(&mm->rss_stat[member]); }
void dec_mm_counter(struct mm_struct *mm, int member) { atomic_long_dec(&mm->rss_stat[member]); }
unsigned long get_mm_counter(struct mm_struct *mm, int member) {
  long v = atomic_long_read(&mm->rss_stat[member]);
  // A negative count is reported as 0, since the unsigned result would otherwise turn it into a
  // huge number.
  return v < 0 ? 0 : v;
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address) {
  // The count is kept one below the number of mappings, so 0 means mapped once.
  atomic_set(&page->_mapcount, 0);
  page->flags |= 1UL << PG_anon;
  page->mapping = vma->anon_vma;
  page->index = address >> PAGE_SHIFT;
}
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address) {
  // The test is true only when the count goes from -1 to 0, so a page that is already mapped keeps
  // the mapping and index set by its first user.
  if (atomic_inc_and_test(&page->_mapcount)) page_add_new_anon_rmap(page, vma, address);
}
void page_add_file_rmap(struct page *page) { atomic_inc(&page->_mapcount); }
void page_remove_rmap(struct page *page) { atomic_dec(&page->_mapcount); }

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm) {
  tlb->mm = mm;
  tlb->start = ~0UL;
  tlb->end = 0;
  tlb->fullmm = fullmm;
  tlb->need_flush = false;
  tlb->nr = 0;
  // Gathering starts in the array inside the struct and moves to the heap only when that is full,
  // so small unmaps allocate nothing.
  tlb->pages = tlb->local;
  tlb->max = MMU_GATHER_BUNDLE;
}

// Takes over the page table's reference to page and holds it until the flush, so the frame cannot
// be reused while a stale translation might still reach it.
void tlb_remove_page(struct mmu_gather *tlb, struct page *page) {
  tlb->need_flush = true;
  if (tlb->nr == tlb->max) {
    unsigned int nmax = tlb->max * 2;
    struct page **n = (struct page **)kmalloc(nmax * sizeof(struct page *), GFP_ATOMIC);
    if (!n) {  // no room: flush now and release what is gathered
      // The flush is counted before the references are dropped, in the same order as
      // tlb_finish_mmu. Emptying the gather also makes slot 0 available for the page being added.
      tlb_flushes++;
      for (unsigned i = 0; i < tlb->nr; i++) put_page(tlb->pages[i]);
      gather_released += tlb->nr;
      tlb->nr = 0;
    } else {
      memcpy(n, tlb->pages, tlb->nr * sizeof(*n));
      // Only an array from an earlier growth came from kmalloc; the one inside the struct must not
      // be freed.
      if (tlb->pages != tlb->local) kfree(tlb->pages);
      tlb->pages = n;
      tlb->max = nmax;
    }
  }
  tlb->pages[tlb->nr++] = page;
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long, unsigned long) {
  if (tlb->need_flush || tlb->nr) tlb_flushes++;
  for (unsigned i = 0; i < tlb->nr; i++) put_page(tlb->pages[i]);
  gather_released += tlb->nr;
  tlb->nr = 0;
  if (tlb->pages != tlb->local) kfree(tlb->pages);
  tlb->pages = tlb->local;
}

void flush_tlb_range(struct vm_area_struct *, unsigned long, unsigned long) { tlb_flushes++; }

namespace khost {
// Clears [start, end) of vma's page tables into the gather.
void zap_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end) {
  struct mm_struct *mm = vma->vm_mm;
  for (unsigned long a = start; a < end; a += PAGE_SIZE) {
    pte_t *pte = walk(mm, a, false);
    // An absent leaf table and an empty entry are both skipped, so a sparse range costs one walk
    // per page and no lock.
    if (!pte || pte_none(*pte)) continue;
    spin_lock(&mm->page_table_lock);
    pte_t old = ptep_get_and_clear(mm, a, pte);
    spin_unlock(&mm->page_table_lock);
    tlb_flush_range_note(tlb, a, a + PAGE_SIZE);
    // A nonzero entry that is not present is cleared like the others, but it has no page to
    // release.
    if (!pte_present(old)) continue;
    unsigned long pfn = pte_pfn(old);
    // Special entries come from remap_pfn_range, which takes no page reference and no rmap count.
    // Only the pfnmaps count is undone, and only if the frame has a struct page.
    if (pte_special(old)) {
      if (pfn_valid(pfn)) atomic_dec(&pfn_to_page(pfn)->pfnmaps);
      continue;
    }
    struct page *page = pfn_to_page(pfn);
    page_remove_rmap(page);
    dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
    tlb_remove_page(tlb, page);
  }
}

// fork: copies vma's entries from src into dst; private writable pages become copy on write.
int copy_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *dvma, struct vm_area_struct *vma) {
  // VM_MAYWRITE is tested instead of VM_WRITE, so a private mapping that could become writable is
  // covered too. Shared mappings keep write access on both sides.
  bool cow = !(vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE);
  for (unsigned long a = vma->vm_start; a < vma->vm_end; a += PAGE_SIZE) {
    pte_t *sp = walk(src, a, false);
    if (!sp || !pte_present(*sp)) continue;
    pte_t *dp = walk(dst, a, true);
    // Entries copied before the failure stay in dst, with their references and counters, until dst
    // is torn down.
    if (!dp) return -ENOMEM;
    spin_lock(&src->page_table_lock);
    pte_t v = *sp;
    if (pte_special(v)) {
      if (pfn_valid(pte_pfn(v))) atomic_inc(&pfn_to_page(pte_pfn(v))->pfnmaps);
    } else {
      struct page *page = pfn_to_page(pte_pfn(v));
      // The child's entry needs its own page reference, rmap count and rss count, because
      // zap_range will later drop one of each for it.
      get_page(page);
      if (PageAnon(page))
        page_add_anon_rmap(page, dvma, a);
      else
        page_add_file_rmap(page);
      inc_mm_counter(dst, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
      if (cow && pte_write(v)) {
        // Both sides must lose write access. If only the child's copy were protected, the parent
        // could go on writing into a page that the child still reads.
        ptep_set_wrprotect(src, a, sp);
        v = pte_wrprotect(v);
      }
    }
    spin_unlock(&src->page_table_lock);
    set_pte_at(dst, a, dp, v);
  }
  return 0;
}
}  // namespace khost

// Resolves a write to a present but read-only entry. It is entered with page_table_lock held and
// returns with it held on every path, though the lock is dropped around the allocations. Device
// frames mapped as special entries are never copied and give SIGBUS.
static int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *pte) {
  pte_t orig = *pte;
  if (pte_special(orig)) return VM_FAULT_SIGBUS;
  struct page *old = pfn_to_page(pte_pfn(orig));
  // After fork the first writer sees two mappings and copies; once that copy has dropped its
  // mapping, the other process sees one and takes the frame back. File pages are copied even when
  // mapped once, since the frame is not private to this mapping.
  if (PageAnon(old) && page_mapcount(old) <= 1) {
    // Mapped once: reuse the frame.
    set_pte_at(mm, address, pte, pte_mkdirty(pte_mkwrite(pte_mkyoung(orig))));
    return 0;
  }
  // Both allocations may sleep, which is not allowed under a spinlock, so the entry has to be
  // compared with orig after relocking.
  spin_unlock(&mm->page_table_lock);
  if (anon_vma_prepare(vma)) {
    spin_lock(&mm->page_table_lock);
    return VM_FAULT_OOM;
  }
  struct page *n = alloc_pages(GFP_HIGHUSER, 0);
  spin_lock(&mm->page_table_lock);
  if (!n) return VM_FAULT_OOM;
  if (pte->pte != orig.pte) {  // changed meanwhile: let the access retry
    spin_unlock(&mm->page_table_lock);
    put_page(n);
    spin_lock(&mm->page_table_lock);
    return 0;
  }
  copy_page(page_address(n), page_address(old));
  bytes_copied += PAGE_SIZE;
  page_add_new_anon_rmap(n, vma, address);
  // A private file page turns into an anonymous one here, so its count moves between the two
  // counters. Copying an anonymous page leaves the totals as they were.
  if (!PageAnon(old)) {
    dec_mm_counter(mm, MM_FILEPAGES);
    inc_mm_counter(mm, MM_ANONPAGES);
  }
  pte_t entry = pte_mkdirty(pte_mkwrite(mk_pte(n, vma->vm_page_prot)));
  set_pte_at(mm, address, pte, entry);
  flush_tlb_range(vma, address, address + PAGE_SIZE);
  // The old page is let go only after the new entry is in place and the flush is done, so no entry
  // points to a frame that has lost its reference.
  page_remove_rmap(old);
  put_page(old);
  return 0;
}

int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags) {
  address &= PAGE_MASK;
  bool write = flags & FAULT_FLAG_WRITE;
  spinlock_t *ptl;
  pte_t *pte = get_locked_pte(mm, address, &ptl);
  if (!pte) return VM_FAULT_OOM;
  int ret = 0;
  // A present entry needs either write-protect handling or just fresh accessed and dirty bits, the
  // latter for instance when another thread has already resolved the same fault.
  if (pte_present(*pte)) {
    if (write && !pte_write(*pte))
      ret = do_wp_page(mm, vma, address, pte);
    else
      set_pte_at(mm, address, pte, write ? pte_mkdirty(pte_mkyoung(*pte)) : pte_mkyoung(*pte));
    pte_unmap_unlock(pte, ptl);
    return ret;
  }
  pte_unmap_unlock(pte, ptl);
  // Such mappings are filled up front by remap_pfn_range, so a hole in one is an error and not a
  // page to supply on demand.
  if (vma->vm_flags & VM_PFNMAP) return VM_FAULT_SIGBUS;
  struct page *page;
  bool anon;
  if (vma->vm_ops && vma->vm_ops->fault) {
    // The page offset counts from the start of the file: a fault three pages into a vma with
    // vm_pgoff 2 asks for page 5.
    struct vm_fault vmf = {flags, ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff, (void __user *)address,
                           nullptr};
    ret = vma->vm_ops->fault(vma, &vmf);
    if (ret & VM_FAULT_ERROR) return ret;
    // A handler may install the entry itself and return VM_FAULT_NOPAGE; with neither that flag
    // nor a page there is nothing to map.
    if (!vmf.page) return ret & VM_FAULT_NOPAGE ? 0 : VM_FAULT_SIGBUS;
    page = vmf.page;  // the handler's reference passes to the page table
    anon = false;
  } else {
    if (anon_vma_prepare(vma)) return VM_FAULT_OOM;
    page = alloc_pages(GFP_HIGHUSER | __GFP_ZERO, 0);
    if (!page) return VM_FAULT_OOM;
    anon = true;
  }
  pte = get_locked_pte(mm, address, &ptl);
  if (!pte) {
    put_page(page);
    return VM_FAULT_OOM;
  }
  // The lock was not held while the page was being found, so another thread may have filled the
  // entry. Its page stays, ours is released, and the access simply retries.
  if (!pte_none(*pte)) {  // raced with another fault
    pte_unmap_unlock(pte, ptl);
    put_page(page);
    return 0;
  }
  pte_t entry = mk_pte(page, vma->vm_page_prot);
  if (anon) {
    // vm_page_prot has no write bit for private mappings, so it is added here. A fresh zeroed page
    // has no other user, and doing this on a read fault as well saves a second fault at the first
    // write.
    if (vma->vm_flags & VM_WRITE) entry = pte_mkdirty(pte_mkwrite(entry));
    page_add_new_anon_rmap(page, vma, address);
    inc_mm_counter(mm, MM_ANONPAGES);
  } else {
    // A private file page stays read-only even on a write fault; the retried access then faults
    // again and do_wp_page makes the copy.
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE)) entry = pte_mkwrite(entry);
    page_add_file_rmap(page);
    inc_mm_counter(mm, MM_FILEPAGES);
  }
  set_pte_at(mm, address, pte, pte_mkyoung(entry));
  pte_unmap_unlock(pte, ptl);
  return ret & ~VM_FAULT_NOPAGE;
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot) {
  struct mm_struct *mm = vma->vm_mm;
  if (addr < vma->vm_start || addr + size > vma->vm_end || (addr & ~PAGE_MASK)) return -EINVAL;
  vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND;
  for (unsigned long off = 0; off < size; off += PAGE_SIZE, pfn++) {
    spinlock_t *ptl;
    pte_t *pte = get_locked_pte(mm, addr + off, &ptl);
    if (!pte) return -ENOMEM;
    // Existing entries are not replaced. On this or any later error, the pages already mapped by
    // the loop stay mapped and the vma flags stay set.
    if (!pte_none(*pte)) {
      pte_unmap_unlock(pte, ptl);
      return -EBUSY;
    }
    set_pte_at(mm, addr + off, pte, pte_mkspecial(pfn_pte(pfn, prot)));
    if (pfn_valid(pfn)) atomic_inc(&pfn_to_page(pfn)->pfnmaps);
    pte_unmap_unlock(pte, ptl);
  }
  return 0;
}

struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags) {
  struct mm_struct *mm = vma->vm_mm;
  spinlock_t *ptl;
  pte_t *pte = pte_offset_map_lock(mm, address & PAGE_MASK, &ptl);
  if (!pte) return nullptr;
  struct page *page = nullptr;
  pte_t v = *pte;
  // With FOLL_WRITE a read-only entry counts as missing, so the caller goes through the fault path
  // and gets the private copy instead of the shared page.
  if (pte_present(v) && !pte_special(v) && (!(foll_flags & FOLL_WRITE) || pte_write(v))) {
    page = pfn_to_page(pte_pfn(v));
    // The reference is taken before the lock is dropped; afterwards a zap could free the page.
    if (foll_flags & FOLL_GET) get_page(page);
  }
  pte_unmap_unlock(pte, ptl);
  return page;
}

namespace khost {
// Resolves a fault at addr as the platform's page-fault handler would: 0, or the signal
// (SIGSEGV/SIGBUS) and its code. Takes mmap_sem for reading unless this context holds it.
int fault_in(struct mm_struct *mm, unsigned long addr, bool write, int *sig, int *code) {
  // Taking the lock for reading again in a context that already holds it could deadlock behind a
  // waiting writer.
  bool lock = !lockcheck_is_held(&mm->mmap_sem.dep_map, &mm->mmap_sem);
  if (lock) down_read(&mm->mmap_sem);
  struct vm_area_struct *vma = find_vma(mm, addr);
  int ret = 0;
  // find_vma may return a vma that lies wholly above addr, so an address in a gap is recognised by
  // vm_start.
  if (!vma || addr < vma->vm_start) {
    *sig = SIGSEGV, *code = 1 /* SEGV_MAPERR */, ret = -EFAULT;
  } else if (write ? !(vma->vm_flags & VM_WRITE) : !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
    *sig = SIGSEGV, *code = 2 /* SEGV_ACCERR */, ret = -EFAULT;
  } else {
    int f = handle_mm_fault(mm, vma, addr, write ? FAULT_FLAG_WRITE : 0);
    if (f & (VM_FAULT_SIGBUS | VM_FAULT_OOM))
      *sig = SIGBUS, *code = 2 /* BUS_ADRERR */, ret = -EFAULT;
    else if (f & VM_FAULT_SIGSEGV)
      *sig = SIGSEGV, *code = 2, ret = -EFAULT;
  }
  if (lock) up_read(&mm->mmap_sem);
  return ret;
}

// Copies between buf and user memory of mm through the page tables, faulting pages in.
// Returns the bytes not copied; on a fault the signal and its address are given back.
unsigned long user_access(struct mm_struct *mm, unsigned long addr, void *buf, unsigned long n, bool to_user, int *sig,
                          int *code, unsigned long *fault_addr) {
  unsigned long done = 0;
  *sig = 0;
  while (done < n) {
    unsigned long a = addr + done;
    // The first test catches an address that wrapped past the top, the second one outside user
    // space. Bytes copied up to this point still count.
    if (a < addr || a >= TASK_SIZE) {
      *sig = SIGSEGV, *code = 1, *fault_addr = a;
      break;
    }
    // A chunk never crosses a page, as neighbouring pages may lie in unrelated frames: 0x300 bytes
    // from page offset 0xf00 go as 0x100 and then 0x200.
    unsigned long chunk = min(n - done, PAGE_SIZE - (a & ~PAGE_MASK));
    pte_t *pte = mm ? walk(mm, a, false) : nullptr;
    bool copied = false;
    if (pte) {
      spin_lock(&mm->page_table_lock);
      pte_t v = *pte;
      if (pte_present(v) && (v.pte & _PAGE_USER) && (!to_user || pte_write(v)) &&
          (!pte_special(v) || pfn_valid(pte_pfn(v)))) {
        unsigned char *k = (unsigned char *)phys_to_virt((pte_pfn(v) << PAGE_SHIFT) + (a & ~PAGE_MASK));
        if (to_user) {
          memcpy(k, (unsigned char *)buf + done, chunk);
          // These bits are set without advancing pte_gen. Views are not affected, since snapshot
          // masks both bits out.
          __atomic_fetch_or(&pte->pte, _PAGE_DIRTY | _PAGE_ACCESSED, __ATOMIC_RELAXED);
        } else {
          memcpy((unsigned char *)buf + done, k, chunk);
          __atomic_fetch_or(&pte->pte, _PAGE_ACCESSED, __ATOMIC_RELAXED);
        }
        copied = true;
      }
      spin_unlock(&mm->page_table_lock);
    }
    if (copied) {
      done += chunk;
      continue;
    }
    if (!mm) {
      *sig = SIGSEGV, *code = 1, *fault_addr = a;
      break;
    }
    // After a resolved fault nothing has been copied, so the loop walks to the same address again.
    // A write to a private file page may need two rounds, one to map it and one to copy it.
    if (fault_in(mm, a, to_user, sig, code)) {
      *fault_addr = a;
      break;
    }
  }
  return n - done;
}
}  // namespace khost

long get_user_pages(struct task_struct *, struct mm_struct *mm, unsigned long start, unsigned long nr_pages, int write,
                    int, struct page **pages, struct vm_area_struct **vmas) {
  long i = 0;
  for (; i < (long)nr_pages; i++) {
    unsigned long a = (start & PAGE_MASK) + i * PAGE_SIZE;
    struct vm_area_struct *vma = find_vma(mm, a);
    if (!vma || a < vma->vm_start || (vma->vm_flags & (VM_IO | VM_PFNMAP))) break;
    struct page *page;
    int tries = 0;
    while (!(page = follow_page(vma, a, FOLL_GET | (write ? FOLL_WRITE : 0)))) {
      int sig, code;
      // A page can vanish or lose write access again between the fault and the lookup, so up to
      // four faults are tried for each page before giving up.
      if (tries++ > 3 || khost::fault_in(mm, a, write, &sig, &code)) break;
    }
    if (!page) break;
    if (pages)
      pages[i] = page;
    else
      put_page(page);
    if (vmas) vmas[i] = vma;
  }
  // A partial run returns the number of pages pinned so far, and the caller must release those;
  // the error is returned only when there are none.
  return i ? i : -EFAULT;
}

// Host views of user frames.
namespace {
struct view {
  struct mm_struct *mm;
  unsigned long addr, npages, gen;
  std::vector<pteval_t> ptes;
};
std::mutex view_mutex;
std::map<void *, view> *views;
unsigned char *view_base, *view_next;
constexpr unsigned long kViewSpan = 64UL << 30;

std::vector<pteval_t> snapshot(struct mm_struct *mm, unsigned long addr, unsigned long npages, bool *complete) {
  std::vector<pteval_t> v;
  *complete = true;
  for (unsigned long i = 0; i < npages; i++) {
    pte_t *pte = walk(mm, addr + i * PAGE_SIZE, false);
    // Only the frame, present and write bits are kept, so accessed or dirty changes do not make a
    // view stale, while write protection by fork does.
    pteval_t e = pte ? (__atomic_load_n(&pte->pte, __ATOMIC_ACQUIRE) & (PTE_PFN_MASK | _PAGE_PRESENT | _PAGE_RW)) : 0;
    if (!(e & _PAGE_PRESENT) || !pfn_valid((e & PTE_PFN_MASK) >> PAGE_SHIFT)) *complete = false;
    v.push_back(e);
  }
  return v;
}
}  // namespace

namespace khost {
void views_init(unsigned char *base) { view_base = view_next = base; }
size_t views_live() {
  std::lock_guard lk(view_mutex);
  return views ? views->size() : 0;
}
}  // namespace khost

void *khost_user_view(struct mm_struct *mm, unsigned long addr, unsigned long npages) {
  if (!view_base || (addr & ~PAGE_MASK) || !npages) return nullptr;
  std::lock_guard lk(view_mutex);
  bool complete;
  // The generation and the entries are read under one lock so that they belong together. The lock
  // order is view_mutex, then page_table_lock, as in khost_user_view_fresh.
  spin_lock(&mm->page_table_lock);
  unsigned long gen = mm->pte_gen;
  auto ptes = snapshot(mm, addr, npages, &complete);
  spin_unlock(&mm->page_table_lock);
  if (!complete || view_next + npages * PAGE_SIZE > view_base + kViewSpan) return nullptr;
  unsigned char *at = view_next;
  // Addresses are handed out upwards and not reused, with one spare page after each view: a 3-page
  // view advances view_next by 4 pages.
  view_next += (npages + 1) * PAGE_SIZE;
  for (unsigned long i = 0; i < npages;) {
    // Frames 7, 8, 9 and 20 need two mappings, one of three pages and one of a single page.
    unsigned long run = 1;  // contiguous frames share one host mapping
    while (i + run < npages && (ptes[i + run] & PTE_PFN_MASK) == (ptes[i] & PTE_PFN_MASK) + run * PAGE_SIZE) run++;
    void *m = mmap(at + i * PAGE_SIZE, run * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                   khost::ram_memfd(), ptes[i] & PTE_PFN_MASK);
    if (m == MAP_FAILED) return nullptr;
    i += run;
  }
  if (!views) views = new std::map<void *, view>;
  (*views)[at] = view{mm, addr, npages, gen, std::move(ptes)};
  return at;
}

bool khost_user_view_fresh(const void *p) {
  std::lock_guard lk(view_mutex);
  auto it = views ? views->find(const_cast<void *>(p)) : decltype(views->end()){};
  if (!views || it == views->end()) return false;
  view &v = it->second;
  spin_lock(&v.mm->page_table_lock);
  bool fresh = true;
  // Other parts of the mm may have changed the count. If this range still reads the same, the new
  // generation is adopted, so that the next check needs no walk.
  if (v.mm->pte_gen != v.gen) {
    bool complete;
    fresh = snapshot(v.mm, v.addr, v.npages, &complete) == v.ptes;
    if (fresh) v.gen = v.mm->pte_gen;
  }
  spin_unlock(&v.mm->page_table_lock);
  return fresh;
}

void khost_user_view_put(void *p) {
  std::lock_guard lk(view_mutex);
  auto it = views ? views->find(p) : decltype(views->end()){};
  if (!views || it == views->end()) return;
  // Mapping inaccessible memory over the view, instead of unmapping it, keeps the address range
  // reserved, so that no other host mapping can land there.
  mmap(p, it->second.npages * PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  views->erase(it);
}

long khost_user_frame(struct mm_struct *mm, unsigned long addr) {
  pte_t *pte = walk(mm, addr & PAGE_MASK, false);
  if (!pte || !pte_present(*pte)) return -EFAULT;
  return (long)pte_pfn(*pte);
}
