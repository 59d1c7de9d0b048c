#pragma once
// Address spaces. The user memory inside is the harness's arena (see uaccess.h); this layer
// keeps only what kernel code refers to. Left out: VMAs, page tables, faults.
#include "linux/types.h"
#include "linux/atomic.h"

struct khost_uspace;
struct container_area;
struct mm_struct {
  atomic_t mm_users;
  atomic_t mm_count;
  struct khost_uspace *uspace;      // stand-in: the user memory of this address space
  struct container_area *cs_area;  // the datamover's container area, or null
};
struct mm_struct *mm_alloc(void);
struct mm_struct *dup_mm_for(struct mm_struct *old);
void mmput(struct mm_struct *mm);
static inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }
