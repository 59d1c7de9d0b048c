// Test helpers over regions: allocation, release and clones through the system calls, moves
// of a region from one area into another, and views of the area's pages.
#include <vector>  // before the kernel headers, whose macros the C++ library does not expect

#include "common/datamover_abi.h"
#include "datamover_region_helpers.h"
#include "drivers/staging/tolva/kqueue/alist.h"
#include "drivers/staging/tolva/kqueue/datamover_internal.h"
#include "linux/errno.h"
#include "linux/mm.h"
#include "linux/mm_types.h"
#include "linux/printk.h"
#include "linux/sched.h"

// The pages of the area range behind region id (0 for a zone chunk).
long dm_region_pages_of(int id) {
  struct container_area *ca = current->mm->cs_area;
  rcu_read_lock_sched();
  struct container_map *first = cs_id_find(ca, id);
  // Computed inside the read section, since the map may be freed once it ends. The count covers
  // the whole reserved range, so a three-page region reports 4.
  long pages = !first ? -ENOENT : (first->cm_flags & CMF_SMALL) ? 0 : first->cm_order;
  rcu_read_unlock_sched();
  return pages;
}

long dm_alloc_region(ktest::Proc &p, int bytes, int regions, std::vector<struct dm_region> *out, unsigned long buf) {
  dmt::Result r = dmt::cs_alloc(p, bytes, regions, false, buf);
  for (const dmt::Region &d : r.regions) {
    struct dm_region x;
    x.id = d.id;
    x.addr = d.addr;
    x.size = d.size;
    x.offset = d.offset;
    x.length = d.length;
    // Looked up in p, because the helper works on the area of the running process.
    x.pages = (int)p.run([&] { return dm_region_pages_of(d.id); });
    out->push_back(x);
  }
  return r.ret;
}

// Takes region id out of the running process into a new container. With hold the region also stays
// where it is and the container shares its pages. On failure a negative errno is returned and *out
// is not set.
long dm_move_out(int id, int hold, struct container **out) {
  struct mm_struct *mm = current->mm;
  struct container_area *ca = mm->cs_area;
  struct container_map *first;
  int err = cm_lookup(ca, id, 0, &first);
  if (err) return err;
  struct container *c = container_alloc();
  if (!c) {
    // The lookup left the region busy; without this the region could not be looked up or freed
    // later.
    cm_unbusy_adjust_chain(ca, first, 0);
    return -ENOMEM;
  }
  if (hold) {
    err = cs_hold_copies(c, first) ? 0 : -ENOMEM;
    if (err) {
      // The copies own nothing yet.
      struct container_map *cm;
      // With these flags still set, cs_destroy would treat the copies as owners and release pages
      // that belong to the original region.
      list_for_each_entry(cm, &c->c_maps, cm_link) cm->cm_flags &= ~(CMF_MAPPED | CMF_HOLD | CMF_BACKING);
      cs_destroy(c);
      cm_unbusy_adjust_chain(ca, first, 0);
      return err;
    }
    // The region keeps its pages here: its entries end up read-only rather than gone, so a later
    // write by the process faults first.
    cm_unmap(mm, &c->c_maps);
    cm_unbusy_adjust_chain(ca, first, 0);
  } else {
    cm_append(&c->c_maps, first, 1);
    // The pages leave the page table before their address range is given back; otherwise the range
    // could be handed out again while old entries are still in it.
    cm_unmap(mm, &c->c_maps);
    cm_remove_addrs(mm, &c->c_maps);
    cm_remove_ids(ca, &c->c_maps);
  }
  struct container_map *cm;
  // The maps were linked in without going through the container's counter, so it is rebuilt here.
  c->c_nmaps = 0;
  list_for_each_entry(cm, &c->c_maps, cm_link) {
    c->c_nmaps++;
    // Drops the ties to the source area, so that the receiver can assign its own id and address
    // and map the pages itself.
    cm->cm_flags &= ~(CMF_IDENT | CMF_ADDRESS | CMF_MAPPED | CMF_HOLD);
  }
  c->c_regions = list_first_entry(&c->c_maps, struct container_map, cm_link);
  c->c_regions->cm_next = nullptr;
  c->c_nregions = 1;
  *out = c;
  return 0;
}

// Gives the region an id, then addresses, then maps its pages in the running process, creating an
// area of the default size if there is none. Returns the new id, or a negative errno.
long dm_move_in(struct container *c) {
  struct mm_struct *mm = current->mm;
  int err;
  if (!mm->cs_area && (err = cs_init(CS_DEFAULT_AREA_SIZE))) return err;
  struct container_area *ca = mm->cs_area;
  err = cs_assign_ids(ca, c->c_regions);
  if (!err) err = cs_assign_addrs(mm, c);
  if (!err) err = cs_map(mm, c);
  if (err) {
    // Releases the maps with whatever they had been given so far; container_free then frees only
    // the container itself.
    cm_drop(mm, &c->c_maps);
    container_free(c);
    return err;
  }
  // Read while the region is still busy: once it is not, another thread may free it.
  int id = c->c_regions->cm_id;
  cm_unbusy_maps(ca, &c->c_maps);
  container_free(c);
  return id;
}

long dm_free_region(ktest::Proc &p, int id) { return dmt::cs_free(p, {id}); }

long dm_user_frame(unsigned long addr) { return khost_user_frame(current->mm, addr); }

struct vm_area_struct *dm_area_vma(void) {
  return current->mm->cs_area ? current->mm->cs_area->ca_vma : nullptr;
}

// Finds the page under the page-table lock but takes no reference, so the result is good only
// while the mapping stays. Returns null if nothing is mapped, and *writable is then left as it
// was.
static struct page *dm_page_at(unsigned long addr, bool *writable) {
  struct mm_struct *mm = current->mm;
  spinlock_t *ptl;
  pte_t *pte = pte_offset_map_lock(mm, addr, &ptl);
  if (!pte) return nullptr;
  struct page *page = nullptr;
  if (pte_present(*pte)) {
    page = pfn_to_page(pte_pfn(*pte));
    *writable = pte_write(*pte);
  }
  pte_unmap_unlock(pte, ptl);
  return page;
}

long dm_page_count_at(unsigned long addr) {
  bool w;
  struct page *page = dm_page_at(addr, &w);
  return page ? page_count(page) : -1;
}

long dm_pte_writable_at(unsigned long addr) {
  bool w = false;
  return dm_page_at(addr, &w) ? (long)w : -1;
}

long dm_insert_shared_page(void) {
  struct container_area *ca = current->mm->cs_area;
  mutex_lock(&ca->ca_bitmap_lock);
  int blk = alist_alloc(ca->ca_alist, 1);
  mutex_unlock(&ca->ca_bitmap_lock);
  if (blk < 0) return -ENOSPC;
  unsigned long addr = ca->ca_vma->vm_start + (unsigned long)blk * PAGE_SIZE;
  struct page *page = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
  if (!page) return -ENOMEM;
  get_page(page);  // somebody else holds it while it is inserted
  down_read(&current->mm->mmap_sem);
  int err = cs_insert_page(ca->ca_vma, addr, page);
  up_read(&current->mm->mmap_sem);
  // Drops the extra reference taken above. After a successful insertion the remaining one belongs
  // to the mapping; after a failed one the second put frees the page.
  put_page(page);
  if (err) {
    put_page(page);
    return err;
  }
  return (long)addr;
}

long dm_insert_page_at(unsigned long addr) {
  struct container_area *ca = current->mm->cs_area;
  struct page *page = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
  if (!page) return -ENOMEM;
  down_read(&current->mm->mmap_sem);
  int err = cs_insert_page(ca->ca_vma, addr, page);
  up_read(&current->mm->mmap_sem);
  // On success the reference passes to the mapping, so the page is put only when the insertion was
  // refused.
  if (err) put_page(page);
  return err;
}

static int dm_count_ids(int, void *, void *data) {
  (*(int *)data)++;
  return 0;
}

// Checks that the area's books agree and returns 0 if so: -1 means regions were expected but there
// is no area, -2 a wrong number of ids, -3 an id counter that differs from the tables, and -4 a
// free-page count that does not add up.
long dm_check_area(int live_regions) {
  struct container_area *ca = current->mm->cs_area;
  if (!ca) return live_regions ? -1 : 0;
  int ids = 0;
  for (int t = 0; t < CS_NIDR; t++) idr_for_each(&ca->ca_idr[t], dm_count_ids, &ids);
  if (ids != live_regions) return -2;
  if ((int)ca_stat_read(ca, CA_STAT_IDENT) != ids) return -3;
  // Every area page in use is a mapped page's range or a zone page.
  int used = 0;
  for (int t = 0; t < CS_NIDR; t++) {
    struct dm_used {
      static int add(int, void *p, void *data) {
        struct container_map *first = (struct container_map *)p;
        // A zone chunk has no range of its own and is covered by the zone pages added below. With
        // one four-page range and one zone page, used is 5 and a 2048-page area must have 2043
        // free.
        if (first->cm_flags & CMF_ADDRESS) *(int *)data += first->cm_order;
        return 0;
      }
    };
    idr_for_each(&ca->ca_idr[t], dm_used::add, &used);
  }
  used += (int)ca_stat_read(ca, CA_STAT_ZONE_PAGES);
  if (ca->ca_alist->bl_freecount != ca->ca_npages - used) return -4;
  return 0;
}

// VM_LOCKPROT marks an area's mapping, so this counts areas as the address space sees them, apart
// from the area record.
long dm_area_mappings(void) {
  long n = 0;
  for (struct vm_area_struct *vma = current->mm->mmap; vma; vma = vma->vm_next)
    if (vma->vm_flags & VM_LOCKPROT) n++;
  return n;
}

long dm_region_refs(int id) {
  struct container_area *ca = current->mm->cs_area;
  rcu_read_lock_sched();
  struct container_map *first = ca ? cs_id_find(ca, id) : nullptr;
  // Copied inside the read section, because the map may be freed as soon as it ends.
  long refs = first ? first->cm_refcount : -ENOENT;
  rcu_read_unlock_sched();
  return refs;
}

// Returns the clone call's error, or the region's reference count after it, which is 2 for the
// first clone.
long dm_clone_region(ktest::Proc &p, int id) {
  long r = dmt::cs_clone(p, {id});
  return r ? r : p.run([&] { return dm_region_refs(id); });
}
