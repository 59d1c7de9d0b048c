#pragma once
// Kernel-side helpers that play the transfer paths (datamover_region_helpers.cc). Each runs
// in the calling task's context (call them through Proc::run).
#include <vector>

namespace ktest {
class Proc;
}
struct container;
struct vm_area_struct;

// A region as an allocation describes it to the process.
struct dm_region {
  int id;
  unsigned long addr;
  unsigned size, offset, length;
  int pages;  // pages of its area range (0 for a zone chunk)
};

// cs_alloc(bytes, regions) made by process p (creating an 8 MiB area when there is none):
// the number of regions, or the error.
// buf: the descriptor array to use (see dmt::cs_alloc), 0 for fresh memory.
long dm_alloc_region(ktest::Proc &p, int bytes, int regions, std::vector<struct dm_region> *out, unsigned long buf = 0);
// Takes region id out of the caller's area into a new container (hold: the pages stay mapped
// read-only, the region stays).
long dm_move_out(int id, int hold, struct container **out);
// Delivers a container's region into the caller's area: its new id, or the error.
long dm_move_in(struct container *c);
// cs_free of region id by process p: one reference goes (the region when none is left).
long dm_free_region(ktest::Proc &p, int id);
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
// cs_clone of region id by process p: the region's reference count after it, or the error.
long dm_clone_region(ktest::Proc &p, int id);
// The pages of the area range behind region id of the caller's area (0 for a zone chunk).
long dm_region_pages_of(int id);
// The reference count of region id of the caller's area (-ENOENT when there is none).
long dm_region_refs(int id);
