// mprotect: new flags per VMA; a change to a VM_LOCKPROT mapping is refused, but asking for
// the flags it already has succeeds and does nothing.
#include "kernel/khost_internal.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/syscalls.h"

namespace khost {
int split(struct mm_struct *mm, struct vm_area_struct *v, unsigned long addr);
}

int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start, unsigned long end,
                   unsigned long newflags) {
  struct mm_struct *mm = vma->vm_mm;
  if (newflags == vma->vm_flags) {
    *pprev = vma;
    return 0;
  }
  /* zent: no protection change on a protection-locked mapping */
  if (vma->vm_flags & VM_LOCKPROT) return -EINVAL;
  if (start > vma->vm_start) {
    int err = khost::split(mm, vma, start);
    if (err) return err;
    vma = vma->vm_next;
  }
  if (end < vma->vm_end) {
    int err = khost::split(mm, vma, end);
    if (err) return err;
  }
  *pprev = vma;
  vma->vm_flags = newflags;
  vma->vm_page_prot = vm_get_page_prot(newflags);
  // Present entries take the new protection; private pages stay read-only until a write
  // fault decides between reuse and copy.
  for (unsigned long a = vma->vm_start; a < vma->vm_end; a += PAGE_SIZE) {
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(mm, a, &ptl);
    if (!pte) continue;
    if (pte_present(*pte)) set_pte_at(mm, a, pte, pte_modify(*pte, vma->vm_page_prot));
    pte_unmap_unlock(pte, ptl);
  }
  flush_tlb_range(vma, vma->vm_start, vma->vm_end);
  return 0;
}

SYSCALL_DEFINE3(mprotect, unsigned long, start, size_t, len, unsigned long, prot) {
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!len) return 0;
  len = PAGE_ALIGN(len);
  unsigned long end = start + len;
  if (end <= start) return -ENOMEM;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) return -EINVAL;
  unsigned long vm_prot =
      ((prot & PROT_READ) ? VM_READ : 0) | ((prot & PROT_WRITE) ? VM_WRITE : 0) | ((prot & PROT_EXEC) ? VM_EXEC : 0);
  struct mm_struct *mm = current->mm;
  down_write(&mm->mmap_sem);
  int error = -ENOMEM;
  struct vm_area_struct *vma = find_vma(mm, start), *prev = nullptr;
  if (!vma || vma->vm_start > start) goto out;
  for (unsigned long nstart = start;;) {
    unsigned long newflags = vm_prot | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
    if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
      error = -EACCES;
      goto out;
    }
    unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
    error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
    if (error) goto out;
    nstart = tmp;
    if (nstart >= end) goto out;
    vma = prev->vm_next;
    if (!vma || vma->vm_start != nstart) {
      error = -ENOMEM;
      goto out;
    }
  }
out:
  up_write(&mm->mmap_sem);
  return error;
}
