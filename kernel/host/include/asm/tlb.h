#pragma once
// TLB gathers: pages unmapped under a gather are released at its finish, after one flush.
#include "linux/mm.h"

#define MMU_GATHER_BUNDLE 64
struct mmu_gather {
  struct mm_struct *mm;
  unsigned long start, end;
  bool fullmm;
  bool need_flush;
  unsigned int nr;
  struct page *local[MMU_GATHER_BUNDLE];
  struct page **pages;  // grows past the bundle
  unsigned int max;
};
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm);
void tlb_remove_page(struct mmu_gather *tlb, struct page *page);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
static inline void tlb_flush_range_note(struct mmu_gather *tlb, unsigned long start, unsigned long end) {
  if (start < tlb->start) tlb->start = start;
  if (end > tlb->end) tlb->end = end;
  tlb->need_flush = true;
}
