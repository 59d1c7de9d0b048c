// VMAs and the mapping calls: mmap (top-down placement, MAP_FIXED, MAP_32BIT, file mappings
// through f_op->mmap), munmap with splitting, exit_mmap and fork's dup_mmap. A mapping made
// with MAP_LOCKPROT carries VM_LOCKPROT; user munmap, mremap and MAP_FIXED placement refuse
// ranges that touch one (the in-kernel do_munmap does not).
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "asm/tlb.h"

namespace khost {
// Keeps the mappings of an address space as a linked list sorted by address and creates, splits,
// removes and copies them. Mapping checks the request, picks an address, clears it for MAP_FIXED
// and links a new vma; unmapping splits at the edges, detaches what lies between, then zaps the
// pages and frees the vmas. Pages themselves are supplied later by the fault code. do_mmap_pgoff
// and do_munmap take no lock: vm_mmap, vm_munmap and the munmap call hold mmap_sem for writing
// around them.
void zap_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end);
int copy_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *dvma, struct vm_area_struct *vma);
void free_pgtables(struct mm_struct *mm);
// The two windows span 1 TiB and 768 MiB. get_unmapped_area takes only the floors from here; its
// upper limit comes from the mm.
constexpr unsigned long kUserFloor = 0x300000000000UL, kUserTop = 0x310000000000UL;
constexpr unsigned long k32Floor = 0x40000000UL, k32Top = 0x70000000UL;
}  // namespace khost

static struct kmem_cache *vm_area_cachep;

static struct vm_area_struct *vma_alloc() {
  if (!vm_area_cachep)
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), alignof(struct vm_area_struct),
                                       SLAB_PANIC, nullptr);
  // The vma is zeroed, so vma_free also works on one that has no file or anon_vma yet.
  return (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
}

static void anon_vma_put(struct anon_vma *av) {
  // The count covers the vmas that share the object after a split or a fork; the last one to go
  // frees it.
  if (av && atomic_dec_and_test(&av->refcount)) kfree(av);
}

static void vma_free(struct vm_area_struct *vma) {
  if (vma->vm_file) fput(vma->vm_file);
  anon_vma_put(vma->anon_vma);
  kmem_cache_free(vm_area_cachep, vma);
}

int anon_vma_prepare(struct vm_area_struct *vma) {
  if (vma->anon_vma) return 0;
  auto *av = (struct anon_vma *)kzalloc(sizeof(struct anon_vma), GFP_KERNEL);
  if (!av) return -ENOMEM;
  atomic_set(&av->refcount, 1);
  // Faults hold mmap_sem only for reading, so two threads may get here for the same vma. The loser
  // frees its object and uses the winner's, which is why both return 0.
  if (cmpxchg(&vma->anon_vma, (struct anon_vma *)nullptr, av) != nullptr) kfree(av);
  return 0;
}

pgprot_t vm_get_page_prot(unsigned long vm_flags) {
  if (!(vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) return PAGE_NONE;
  pteval_t v = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
  if ((vm_flags & VM_WRITE) && (vm_flags & VM_SHARED)) v |= _PAGE_RW;  // private: write faults copy
  if (!(vm_flags & VM_EXEC)) v |= _PAGE_NX;
  return __pgprot(v);
}

// Finds the first vma ending above addr, which may also start above it. With vmas at 0x1000-0x3000
// and 0x5000-0x6000, address 0x3000 yields the second, so callers must check vm_start.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) {
  for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
    if (addr < v->vm_end) return v;
  return nullptr;
}

static void vma_link(struct mm_struct *mm, struct vm_area_struct *vma) {
  struct vm_area_struct *prev = nullptr, *next = mm->mmap;
  // Inserts by start address and does not look for overlaps; the caller must have made sure the
  // range is free. find_vma depends on this order.
  while (next && next->vm_start < vma->vm_start) {
    prev = next;
    next = next->vm_next;
  }
  vma->vm_prev = prev;
  vma->vm_next = next;
  if (prev)
    prev->vm_next = vma;
  else
    mm->mmap = vma;
  if (next) next->vm_prev = vma;
  mm->map_count++;
}

static void vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma) {
  if (vma->vm_prev)
    vma->vm_prev->vm_next = vma->vm_next;
  else
    mm->mmap = vma->vm_next;
  if (vma->vm_next) vma->vm_next->vm_prev = vma->vm_prev;
  vma->vm_next = vma->vm_prev = nullptr;
  mm->map_count--;
}

// Splits vma at addr: vma keeps the lower part, a new vma takes the upper part.
static int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr) {
  struct vm_area_struct *n = vma_alloc();
  if (!n) return -ENOMEM;
  *n = *vma;
  n->vm_start = addr;
  // The upper part must still refer to the same file pages: a vma at 0x10000 with vm_pgoff 4,
  // split at 0x13000, gives an upper part with vm_pgoff 7.
  n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
  // The struct copy duplicated both pointers, and each half will drop its own references in
  // vma_free, so the new half has to take one of each.
  if (n->vm_file) get_file(n->vm_file);
  if (n->anon_vma) atomic_inc(&n->anon_vma->refcount);
  vma->vm_end = addr;
  vma_link(mm, n);
  if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
  return 0;
}

static bool range_free(struct mm_struct *mm, unsigned long addr, unsigned long len) {
  struct vm_area_struct *v = find_vma(mm, addr);
  return !v || v->vm_start >= addr + len;
}

/* zent: whether a range touches a mapping whose protection is locked (a container area) */
static bool touches_lockprot(struct mm_struct *mm, unsigned long start, unsigned long end) {
  for (struct vm_area_struct *v = find_vma(mm, start); v && v->vm_start < end; v = v->vm_next)
    if (v->vm_flags & VM_LOCKPROT) return true;
  return false;
}
/* zent end */

static unsigned long get_unmapped_area(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                       unsigned long flags) {
  // This check comes first because TASK_SIZE - len below would wrap for a larger length.
  if (len > TASK_SIZE) return -ENOMEM;
  if (flags & MAP_FIXED) {
    if (addr & ~PAGE_MASK) return -EINVAL;
    if (addr > TASK_SIZE - len) return -ENOMEM;
    return addr;
  }
  // The address is only a hint here: if it is taken or out of range, the search below picks
  // another one.
  if (addr) {
    addr = PAGE_ALIGN(addr);
    if (addr <= TASK_SIZE - len && range_free(mm, addr, len)) return addr;
  }
  bool low = (flags & MAP_32BIT) || mm->addr32;
  unsigned long floor = low ? khost::k32Floor : khost::kUserFloor;
  unsigned long end = low ? mm->mmap_base_32 : mm->mmap_base;
  // Tries the highest fit and drops below whatever blocks it. With end 0x70000000, length 0x3000
  // and a vma at 0x6fffe000-0x70000000, the first try at 0x6fffd000 overlaps, so the next one is
  // 0x6fffb000.
  while (end >= floor + len) {
    unsigned long a = end - len;
    struct vm_area_struct *v = find_vma(mm, a);
    if (!v || v->vm_start >= a + len) return a;
    end = v->vm_start;
  }
  return -ENOMEM;
}

// Unmaps [start, end) of the vmas on `list` (already unlinked) under one gather.
static void unmap_vmas(struct mm_struct *mm, struct vm_area_struct *list) {
  struct mmu_gather tlb;
  // One gather serves the whole list. The vmas are freed only after it has finished, because
  // zapping still reads them, and close runs while the vma still holds its file.
  tlb_gather_mmu(&tlb, mm, false);
  for (struct vm_area_struct *v = list; v; v = v->vm_next) khost::zap_range(&tlb, v, v->vm_start, v->vm_end);
  tlb_finish_mmu(&tlb, 0, 0);
  while (list) {
    struct vm_area_struct *next = list->vm_next;
    if (list->vm_ops && list->vm_ops->close) list->vm_ops->close(list);
    vma_free(list);
    list = next;
  }
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len) {
  if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start) return -EINVAL;
  len = PAGE_ALIGN(len);
  if (!len) return -EINVAL;
  unsigned long end = start + len;
  struct vm_area_struct *v = find_vma(mm, start);
  // Unmapping a range with nothing in it is a success, not an error.
  if (!v || v->vm_start >= end) return 0;
  if (v->vm_start < start) {
    int err = split_vma(mm, v, start);
    if (err) return err;
  }
  // Looked up only after the first split, so a hole inside a single vma works: removing
  // 0x2000-0x3000 from 0x1000-0x5000 leaves 0x1000-0x2000 and 0x3000-0x5000.
  struct vm_area_struct *last = find_vma(mm, end);
  if (last && last->vm_start < end) {
    int err = split_vma(mm, last, end);
    if (err) return err;
  }
  struct vm_area_struct *detached = nullptr, **tail = &detached;
  for (v = find_vma(mm, start); v && v->vm_start < end;) {
    // vma_unlink clears the links, so the successor is saved first; vm_next then serves to chain
    // the detached list.
    struct vm_area_struct *next = v->vm_next;
    vma_unlink(mm, v);
    *tail = v;
    tail = &v->vm_next;
    v = next;
  }
  unmap_vmas(mm, detached);
  return 0;
}

unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long *populate) {
  struct mm_struct *mm = current->mm;
  // Only reports how much the caller should fault in; nothing is populated here, and an early
  // error leaves it at 0.
  if (populate) *populate = 0;
  if (!len) return -EINVAL;
  len = PAGE_ALIGN(len);
  // Rounding up can wrap: a length within the last page of the number range becomes 0 and is
  // refused here.
  if (!len || len > TASK_SIZE) return -ENOMEM;
  unsigned long vm_flags = ((prot & PROT_READ) ? VM_READ : 0) | ((prot & PROT_WRITE) ? VM_WRITE : 0) |
                           ((prot & PROT_EXEC) ? VM_EXEC : 0) | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
  if (flags & MAP_LOCKED) vm_flags |= VM_LOCKED;
  /* zent: mmap flag 0x80 is recorded as mapping flag 0x08000000 */
  if (flags & MAP_LOCKPROT) vm_flags |= VM_LOCKPROT;
  switch (flags & MAP_TYPE) {
    case MAP_SHARED:
      vm_flags |= VM_SHARED | VM_MAYSHARE;
      break;
    case MAP_PRIVATE:
      break;
    default:
      return -EINVAL;
  }
  if (file) {
    if (!file->f_op || !file->f_op->mmap) return -ENODEV;
    if (!(file->f_mode & FMODE_READ)) return -EACCES;
    // Without write access to the file, a shared mapping can be neither writable now nor made so
    // later. A private one may be, because its writes go to copies.
    if (!(file->f_mode & FMODE_WRITE)) {
      if ((vm_flags & VM_SHARED) && (prot & PROT_WRITE)) return -EACCES;
      if (vm_flags & VM_SHARED) vm_flags &= ~VM_MAYWRITE;
    }
  } else if (!(flags & MAP_ANONYMOUS)) {
    return -EBADF;
  }
  addr = get_unmapped_area(mm, addr, len, flags);
  if (IS_ERR_VALUE(addr)) return addr;
  if (flags & MAP_FIXED) {
    /* zent: MAP_FIXED does not replace a protection-locked mapping */
    if (touches_lockprot(mm, addr, addr + len)) return -EINVAL;
    int err = do_munmap(mm, addr, len);
    if (err) return err;
  }
  struct vm_area_struct *vma = vma_alloc();
  if (!vma) return -ENOMEM;
  vma->vm_mm = mm;
  vma->vm_start = addr;
  vma->vm_end = addr + len;
  vma->vm_flags = vm_flags;
  vma->vm_page_prot = vm_get_page_prot(vm_flags);
  vma->vm_pgoff = pgoff;
  if (file) {
    vma->vm_file = get_file(file);
    // The hook runs with the address range and protection already set, since a driver may call
    // remap_pfn_range from it. The vma is not linked yet, so on failure it only has to be freed.
    int err = file->f_op->mmap(file, vma);
    if (err) {
      vma_free(vma);
      return err;
    }
  }
  vma_link(mm, vma);
  if (populate && (flags & MAP_POPULATE)) *populate = len;
  return addr;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
                      unsigned long offset) {
  if (offset & ~PAGE_MASK) return -EINVAL;
  struct mm_struct *mm = current->mm;
  down_write(&mm->mmap_sem);
  unsigned long ret = do_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT, nullptr);
  up_write(&mm->mmap_sem);
  return ret;
}

int vm_munmap(unsigned long start, size_t len) {
  struct mm_struct *mm = current->mm;
  down_write(&mm->mmap_sem);
  int ret = do_munmap(mm, start, len);
  up_write(&mm->mmap_sem);
  return ret;
}

SYSCALL_DEFINE6(mmap, unsigned long, addr, unsigned long, len, unsigned long, prot, unsigned long, flags, unsigned long,
                fd, unsigned long, off) {
  if (off & ~PAGE_MASK) return -EINVAL;
  struct file *file = nullptr;
  if (!(flags & MAP_ANONYMOUS)) {
    file = fget(fd);
    if (!file) return -EBADF;
  }
  unsigned long ret = vm_mmap(file, addr, len, prot, flags, off);
  // The vma took its own reference in do_mmap_pgoff, so the one from fget is dropped whether or
  // not the mapping succeeded.
  if (file) fput(file);
  return ret;
}

SYSCALL_DEFINE2(munmap, unsigned long, addr, size_t, len) {
  struct mm_struct *mm = current->mm;
  // do_munmap makes the same check, but it is needed here first so that the end address passed to
  // touches_lockprot cannot wrap.
  if ((addr & ~PAGE_MASK) || addr > TASK_SIZE || len > TASK_SIZE - addr) return -EINVAL;
  down_write(&mm->mmap_sem);
  /* zent: user munmap does not remove a protection-locked mapping */
  int ret = touches_lockprot(mm, addr, addr + PAGE_ALIGN(len)) ? -EINVAL : do_munmap(mm, addr, len);
  up_write(&mm->mmap_sem);
  return ret;
}

namespace khost {
/* zent: the same test for mremap */
bool range_touches_lockprot(struct mm_struct *mm, unsigned long start, unsigned long end) {
  return touches_lockprot(mm, start, end);
}
// Only finds an address and reserves nothing, so mmap_sem must stay held for writing until a vma
// is linked there.
unsigned long unmapped_area(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags) {
  return get_unmapped_area(mm, addr, len, flags);
}
struct vm_area_struct *new_vma() {
  return vma_alloc();
}
void link_vma(struct mm_struct *mm, struct vm_area_struct *v) { vma_link(mm, v); }
int split(struct mm_struct *mm, struct vm_area_struct *v, unsigned long addr) { return split_vma(mm, v, addr); }
void unlink_vma(struct mm_struct *mm, struct vm_area_struct *v) { vma_unlink(mm, v); }
void free_vma(struct vm_area_struct *v) { vma_free(v); }
}  // namespace khost

void exit_mmap(struct mm_struct *mm) {
  struct vm_area_struct *list = mm->mmap;
  mm->mmap = nullptr;
  mm->map_count = 0;
  struct mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, true);
  for (struct vm_area_struct *v = list; v; v = v->vm_next) khost::zap_range(&tlb, v, v->vm_start, v->vm_end);
  tlb_finish_mmu(&tlb, 0, 0);
  while (list) {
    struct vm_area_struct *next = list->vm_next;
    if (list->vm_ops && list->vm_ops->close) list->vm_ops->close(list);
    vma_free(list);
    list = next;
  }
  // Must come after the zap, because free_pgtables drops the leaf tables without releasing the
  // pages they map. The top table stays for pgd_free.
  khost::free_pgtables(mm);
}

int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm) {
  for (struct vm_area_struct *v = oldmm->mmap; v; v = v->vm_next) {
    if (v->vm_flags & VM_DONTCOPY) continue;
    struct vm_area_struct *n = vma_alloc();
    if (!n) return -ENOMEM;
    *n = *v;
    n->vm_mm = mm;
    // The copied links still point into the parent's list.
    n->vm_next = n->vm_prev = nullptr;
    if (n->vm_file) get_file(n->vm_file);
    if (n->anon_vma) atomic_inc(&n->anon_vma->refcount);
    vma_link(mm, n);
    if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
    int err = khost::copy_range(mm, oldmm, n, v);
    // The vmas copied so far, including this one, stay linked in mm with their references, so the
    // caller has to tear mm down.
    if (err) return err;
  }
  return 0;
}
