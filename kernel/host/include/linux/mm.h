#pragma once
// Page frames, address spaces, page tables, faults and the mapping calls. Physical RAM is one
// host memfd; user addresses are integers reserved PROT_NONE in the host, reached only
// through the modelled page tables (or a host view). Left out: swap, page cache, huge pages,
// NUMA, highmem, madvise, memory cgroups, RLIMIT_MEMLOCK.
#include "linux/types.h"
#include "linux/atomic.h"
#include "linux/gfp.h"
#include "linux/list.h"
#include "linux/mm_types.h"
#include "linux/spinlock.h"
#include "asm/pgtable.h"

struct file;
struct task_struct;
typedef unsigned long phys_addr_t;
typedef unsigned long pgoff_t;

#define PG_reserved 0
#define PG_anon 1
#define PG_buddy 2
#define PG_bad 3  // stand-in: reported as freed while mapped; quarantined

struct page {
  unsigned long flags;
  atomic_t _count;
  atomic_t _mapcount;  // -1: not mapped
  void *mapping;       // the anon_vma for anonymous pages
  unsigned long index;
  unsigned long private_;
  struct list_head lru;
  atomic_t pfnmaps;  // PFN mappings of this frame (remap_pfn_range)
  int order;         // order of the allocation this page heads
};

extern struct page *mem_map;
extern unsigned long max_pfn;

struct page *alloc_pages(gfp_t gfp, unsigned int order, KHOST_HERE);
static inline struct page *alloc_page_at(gfp_t gfp, const khost_loc &loc) { return alloc_pages(gfp, 0, loc); }
#define alloc_page(gfp) alloc_page_at((gfp), khost_loc::here())
unsigned long __get_free_pages(gfp_t gfp, unsigned int order, KHOST_HERE);
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define get_zeroed_page(gfp) __get_free_pages((gfp) | __GFP_ZERO, 0)
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)
static inline void get_page(struct page *page) { atomic_inc(&page->_count); }
void put_page(struct page *page);
static inline int page_count(struct page *page) { return atomic_read(&page->_count); }
static inline int page_mapcount(struct page *page) { return atomic_read(&page->_mapcount) + 1; }
static inline bool page_mapped(struct page *page) { return atomic_read(&page->_mapcount) >= 0; }
static inline bool PageAnon(struct page *page) { return (page->flags >> PG_anon) & 1; }
static inline bool PageReserved(struct page *page) { return (page->flags >> PG_reserved) & 1; }
static inline unsigned long page_to_pfn(const struct page *page) { return page - mem_map; }
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_pfn; }
void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
phys_addr_t virt_to_phys(const void *addr);
void *phys_to_virt(phys_addr_t addr);
#define __pa(x) virt_to_phys((const void *)(x))
#define __va(x) phys_to_virt((phys_addr_t)(x))
static inline void *kmap(struct page *page) { return page_address(page); }
static inline void kunmap(struct page *) {}
static inline void *kmap_atomic(struct page *page) { return page_address(page); }
static inline void kunmap_atomic(void *) {}
void clear_page(void *addr);
void copy_page(void *to, const void *from);
#define POISON_FREE_PAGE 0x6b

// VM flags, with the platform's values.
#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_PFNMAP 0x00000400UL
#define VM_LOCKED 0x00002000UL
#define VM_IO 0x00004000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
/* zent: the container area's mapping flag */
#define VM_LOCKPROT 0x08000000UL  // from MAP_LOCKPROT: protection changes are refused

struct vm_area_struct;
struct vm_fault {
  unsigned int flags;
  pgoff_t pgoff;
  void __user *virtual_address;
  struct page *page;
};
#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_USER 0x40  // stand-in: the access came from user mode
#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#define VM_FAULT_SIGSEGV 0x0040  // stand-in: no mapping or no access (upstream signals it elsewhere)
#define VM_FAULT_NOPAGE 0x0100
#define VM_FAULT_LOCKED 0x0200
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV)

struct vm_operations_struct {
  void (*open)(struct vm_area_struct *area);
  void (*close)(struct vm_area_struct *area);
  int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
};

struct anon_vma {
  atomic_t refcount;
};

struct vm_area_struct {
  struct mm_struct *vm_mm;
  unsigned long vm_start, vm_end;
  struct vm_area_struct *vm_next, *vm_prev;
  pgprot_t vm_page_prot;
  unsigned long vm_flags;
  const struct vm_operations_struct *vm_ops;
  unsigned long vm_pgoff;
  struct file *vm_file;
  void *vm_private_data;
  struct anon_vma *anon_vma;
};

pgprot_t vm_get_page_prot(unsigned long vm_flags);
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
int anon_vma_prepare(struct vm_area_struct *vma);

// Page tables. The entry lock is the mm's page_table_lock.
pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
pte_t *pte_offset_map_lock(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);  // no allocation
static inline void pte_unmap_unlock(pte_t *, spinlock_t *ptl) { spin_unlock(ptl); }
void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
void ptep_set_wrprotect(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
static inline pte_t mk_pte(struct page *page, pgprot_t prot) { return pfn_pte(page_to_pfn(page), prot); }

// Reverse map and counters.
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_file_rmap(struct page *page);
void page_remove_rmap(struct page *page);
void inc_mm_counter(struct mm_struct *mm, int member);
void dec_mm_counter(struct mm_struct *mm, int member);
unsigned long get_mm_counter(struct mm_struct *mm, int member);

// Faults, user pages.
int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags);
#define FOLL_WRITE 0x01
#define FOLL_TOUCH 0x02
#define FOLL_GET 0x04
struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags);
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                    int write, int force, struct page **pages, struct vm_area_struct **vmas);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);

// Mapping calls.
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long *populate);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
                      unsigned long offset);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
int vm_munmap(unsigned long start, size_t len);
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start, unsigned long end,
                   unsigned long newflags);
void exit_mmap(struct mm_struct *mm);
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);

// Stand-in counters for zero-copy and TLB tests.
unsigned long khost_bytes_copied(void);
void khost_count_copied(unsigned long n);
unsigned long khost_tlb_flushes(void);
unsigned long khost_gather_released(void);
unsigned long khost_bad_pages(void);
unsigned long khost_frames_in_use(void);
bool khost_pfn_free(unsigned long pfn);      // the frame lies in a free block of the buddy allocator
bool khost_direct_mapped(const void *addr);  // addr lies in the direct map of RAM
// A host view of the frames at [addr, addr + npages pages) of mm; null if any page is absent.
void *khost_user_view(struct mm_struct *mm, unsigned long addr, unsigned long npages);
bool khost_user_view_fresh(const void *view);  // no PTE in its range changed since it was made
void khost_user_view_put(void *view);
long khost_user_frame(struct mm_struct *mm, unsigned long addr);  // pfn, or -EFAULT
