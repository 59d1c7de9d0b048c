#pragma once
// Address spaces.
#include "linux/types.h"
#include "linux/atomic.h"
#include "linux/rwsem.h"
#include "linux/spinlock.h"

struct container_area;
struct vm_area_struct;
struct khost_pgtable;

enum { MM_FILEPAGES, MM_ANONPAGES, NR_MM_COUNTERS };

struct mm_struct {
  struct vm_area_struct *mmap;  // VMAs sorted by address
  int map_count;
  struct rw_semaphore mmap_sem;
  spinlock_t page_table_lock;
  struct khost_pgtable *pgd;  // top-level table
  atomic_long_t rss_stat[NR_MM_COUNTERS];
  atomic_t mm_users;
  atomic_t mm_count;
  unsigned long mmap_base;     // top-down placement starts here
  unsigned long mmap_base_32;  // MAP_32BIT placement, below 2 GiB
  bool addr32;                 // stand-in: a 32-bit task's layout, every placement below 4 GiB
  unsigned long pte_gen;       // stand-in: bumped at every PTE change (host views)
  unsigned long nr_ptes;       // page-table pages in use
  /* zent: the address space's container area */
  struct container_area *cs_area;  // the datamover's container area, or null
};

struct mm_struct *mm_alloc(void);
struct mm_struct *dup_mm_for(struct mm_struct *old);
void mmput(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
static inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }
