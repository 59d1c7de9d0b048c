// mremap: shrink, grow in place, or move (MREMAP_MAYMOVE) with the page-table entries.
// Ranges that touch a VM_LOCKPROT mapping are refused.
#include "kernel/khost_internal.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/syscalls.h"

namespace khost {
// Resizes or relocates a mapping of the calling process. The system call takes mmap_sem for
// writing, rejects bad ranges, then picks one route: a fixed target, a shrink, growth in place, or
// a move to an address found by khost::unmapped_area. Both moving routes end in move_vma, which
// builds a second VMA, carries the page-table entries over one page at a time, links the new VMA
// and then unmaps the old range. The lock stays held throughout, so the VMA found at the start can
// be used until the end.
bool range_touches_lockprot(struct mm_struct *mm, unsigned long start, unsigned long end);
unsigned long unmapped_area(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags);
struct vm_area_struct *new_vma();
void link_vma(struct mm_struct *mm, struct vm_area_struct *v);
void unlink_vma(struct mm_struct *mm, struct vm_area_struct *v);
void free_vma(struct vm_area_struct *v);
}  // namespace khost

static unsigned long move_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long old_addr,
                              unsigned long old_len, unsigned long new_len, unsigned long new_addr) {
  struct vm_area_struct *n = khost::new_vma();
  if (!n) return -ENOMEM;
  *n = *vma;
  n->vm_start = new_addr;
  n->vm_end = new_addr + new_len;
  // The file offset advances by the pages skipped at the front: with 4 KiB pages, a VMA at 0x10000
  // moved from 0x13000 gains 3.
  n->vm_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
  n->vm_next = n->vm_prev = nullptr;
  // The struct copy duplicated the pointers without counting them, so the new VMA takes its own
  // references here and on anon_vma.
  if (n->vm_file) get_file(n->vm_file);
  if (n->anon_vma) atomic_inc(&n->anon_vma->refcount);
  // A fixed move may also shrink; entries beyond new_len are not carried over and are left to
  // do_munmap.
  unsigned long moved = min(old_len, new_len);
  for (unsigned long off = 0; off < moved; off += PAGE_SIZE) {
    spinlock_t *ptl;
    pte_t *src = pte_offset_map_lock(mm, old_addr + off, &ptl);
    // No page table here means nothing was ever mapped, so the new address has nothing to receive.
    if (!src) continue;
    pte_t v = ptep_get_and_clear(mm, old_addr + off, src);
    // The source lock is dropped before the destination is locked, because both addresses can fall
    // under the same page-table lock.
    pte_unmap_unlock(src, ptl);
    if (pte_none(v)) continue;
    pte_t *dst = get_locked_pte(mm, new_addr + off, &ptl);
    if (!dst) {  // put it back: the move fails whole
      src = get_locked_pte(mm, old_addr + off, &ptl);
      set_pte_at(mm, old_addr + off, src, v);
      pte_unmap_unlock(src, ptl);
      khost::free_vma(n);
      return -ENOMEM;
    }
    set_pte_at(mm, new_addr + off, dst, v);
    pte_unmap_unlock(dst, ptl);
  }
  flush_tlb_range(vma, old_addr, old_addr + old_len);
  khost::link_vma(mm, n);
  // The owner hears of the new mapping before do_munmap drops the old one, so its count of users
  // does not touch zero in between.
  if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
  do_munmap(mm, old_addr, old_len);  // the entries are gone already: only the VMA goes
  return new_addr;
}

SYSCALL_DEFINE5(mremap, unsigned long, addr, unsigned long, old_len, unsigned long, new_len, unsigned long, flags,
                unsigned long, new_addr) {
  if (flags & ~(MREMAP_MAYMOVE | MREMAP_FIXED)) return -EINVAL;
  if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE)) return -EINVAL;
  if (addr & ~PAGE_MASK) return -EINVAL;
  old_len = PAGE_ALIGN(old_len);
  new_len = PAGE_ALIGN(new_len);
  if (!new_len || !old_len) return -EINVAL;
  struct mm_struct *mm = current->mm;
  down_write(&mm->mmap_sem);
  long ret;
  // find_vma returns the first VMA ending above addr, which may start above it too; hence the
  // vm_start test below.
  struct vm_area_struct *vma = find_vma(mm, addr);
  /* zent: mremap does not move or resize a protection-locked mapping */
  if (khost::range_touches_lockprot(mm, addr, addr + old_len) ||
      ((flags & MREMAP_FIXED) && khost::range_touches_lockprot(mm, new_addr, new_addr + new_len))) {
    ret = -EINVAL;
  } else if (!vma || vma->vm_start > addr || addr + old_len > vma->vm_end) {
    ret = -EFAULT;
  } else if (new_len > old_len && (vma->vm_flags & VM_DONTEXPAND)) {
    ret = -EFAULT;
  } else if (flags & MREMAP_FIXED) {
    if ((new_addr & ~PAGE_MASK) || new_addr > TASK_SIZE - new_len)
      ret = -EINVAL;
    else if (new_addr < addr + old_len && addr < new_addr + new_len)
      ret = -EINVAL;
    else {
      do_munmap(mm, new_addr, new_len);
      ret = move_vma(mm, vma, addr, old_len, new_len, new_addr);
    }
  } else if (new_len <= old_len) {
    do_munmap(mm, addr + new_len, old_len - new_len);
    ret = addr;
  } else if (addr + old_len == vma->vm_end && (!vma->vm_next || vma->vm_next->vm_start >= addr + new_len) &&
             addr + new_len <= TASK_SIZE) {
    // Only the boundary moves; no entries are created for the added pages. The next VMA, if there
    // is one, starts at or after the new end.
    vma->vm_end = addr + new_len;  // grows in place
    ret = addr;
  } else if (flags & MREMAP_MAYMOVE) {
    // The search may return an error code in place of an address, which is passed back unchanged.
    unsigned long to = khost::unmapped_area(mm, 0, new_len, 0);
    ret = IS_ERR_VALUE(to) ? (long)to : (long)move_vma(mm, vma, addr, old_len, new_len, to);
  } else {
    ret = -ENOMEM;
  }
  up_write(&mm->mmap_sem);
  return ret;
}
