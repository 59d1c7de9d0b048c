#pragma once
// Kernel-side helpers that play the transfer paths (datamover_region_helpers.cc). Each runs
// in the calling task's context (call them through Proc::run).
#include <vector>

struct container;
struct vm_area_struct;

// A region as an allocation describes it to the process.
struct dm_region {
  int id;
  unsigned long addr;
  unsigned size, offset, length;
  int pages;  // pages of its area range (0 for a zone chunk)
};

// An allocation of bytes in regions regions (creating an 8 MiB area when there is none):
// the number of regions, or the error.
long dm_alloc_region(int bytes, int regions, std::vector<struct dm_region> *out);
// Takes region id out of the caller's area into a new container (hold: the pages stay mapped
// read-only, the region stays).
long dm_move_out(int id, int hold, struct container **out);
// Delivers a container's region into the caller's area: its new id, or the error.
long dm_move_in(struct container *c);
// Drops one reference of region id (the region goes when none is left).
long dm_free_region(int id);
long dm_user_frame(unsigned long addr);
struct vm_area_struct *dm_area_vma(void);
// The page behind a user address: its reference count, and whether the entry is writable
// (-1 when nothing is mapped there).
long dm_page_count_at(unsigned long addr);
long dm_pte_writable_at(unsigned long addr);
// Inserts a fresh zeroed page at a free area page while the caller keeps an extra reference,
// then drops that reference: the address, or the error.
long dm_insert_shared_page(void);
// Inserts a fresh page at addr (which must already be mapped or lie outside the area).
long dm_insert_page_at(unsigned long addr);
// Checks the area's counters against its state: pages held, identified regions and free
// area pages agree. Returns 0 or a negative number naming the first mismatch.
long dm_check_area(int live_regions);
// Mappings of the current address space that carry the area flag.
long dm_area_mappings(void);
// Adds a reference to region id, as a clone does.
long dm_clone_region(int id);
