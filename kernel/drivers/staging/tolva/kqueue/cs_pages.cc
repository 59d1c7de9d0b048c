// The datamover's pages: creating an area's mapping, area addresses, zone pages, inserting
// pages into and taking them out of the area's page tables.
#include "datamover_internal.h"

#include "alist.h"
#include "asm/tlb.h"
#include "linux/bitops.h"
#include "linux/bug.h"
#include "linux/err.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/percpu.h"
#include "linux/printk.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/slab.h"

// Manages the pages a process receives in its area: a locked anonymous mapping that the process
// can't fill by faulting, since touching an address without an entry ends in SIGBUS. cs_init
// creates the area. For whole pages, cs_assign_addrs reserves addresses, cs_map inserts the pages,
// cm_unmap takes them out again and cm_remove_addrs returns the addresses. Small data shares zone
// pages cut into equal chunks. Area pages are handed out under ca_bitmap_lock, zone lists change
// under ca_zone_lock, and page table work runs under mmap_sem.
static int datamover_fault(struct vm_area_struct *, struct vm_fault *) { return VM_FAULT_SIGBUS; }

// Pages exist in an area only where the datamover inserted them.
static const struct vm_operations_struct datamover_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = datamover_fault,
};

static inline unsigned long cs_area_start(struct container_area *ca) { return ca->ca_vma->vm_start; }

/* ---- areas ---- */

int cs_init(unsigned long size) {
  struct mm_struct *mm = current->mm;
  if (size < CS_PAGE_SIZE || size > CS_MAX_AREA_SIZE) return -EINVAL;

  // 1. The record, its counters and its alist with every page free.
  struct container_area *ca = cs_area_alloc((int)(size / CS_PAGE_SIZE));
  if (!ca) return -ENOMEM;
  // 2. Somebody was faster.
  if (mm->cs_area) {
    cs_area_free(ca);
    return -EEXIST;
  }
  // 3. The range, without any access right, anonymous and private; MAP_LOCKPROT fixes its
  // protection. (Without a file the mapping is anonymous anyway; MAP_ANONYMOUS says so to
  // mapping code that checks the flag.)
  unsigned long addr = vm_mmap(nullptr, 0, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKPROT, 0);
  if (IS_ERR_VALUE(addr)) {
    cs_area_free(ca);
    return (int)(long)addr;
  }
  // 4. Read-only for the process; writable entries come only from insertion.
  down_write(&mm->mmap_sem);
  struct vm_area_struct *vma = find_vma(mm, addr);
  // VM_LOCKED keeps the pages from being swapped out, and VM_DONTCOPY leaves the area out of a
  // forked child.
  vma->vm_flags |= VM_WRITE | VM_LOCKED | VM_DONTCOPY;
  // Without _PAGE_RW, an entry built from this protection is read-only until cs_insert_page adds
  // write access; _PAGE_NX forbids running code from the area.
  vma->vm_page_prot = __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX);
  vma->vm_ops = &datamover_vm_ops;
  ca->ca_vma = vma;
  // The anonymous rmap calls in cs_insert_page need the vma's anon_vma, so it is set up here,
  // before any page can arrive.
  int err = anon_vma_prepare(vma) ? -ENOMEM : 0;
  // Asked again because the first test ran without mmap_sem, and another thread may have installed
  // its area since then. The loser removes its own mapping and record.
  if (!err && mm->cs_area) err = -EEXIST;
  if (err) {
    do_munmap(mm, addr, size);
    up_write(&mm->mmap_sem);
    cs_area_free(ca);
    return err;
  }
  mm->cs_area = ca;
  up_write(&mm->mmap_sem);
  // 5. Live.
  cs_area_publish(ca);
  return 0;
}

/* ---- pages ---- */

int cm_alloc_data(struct container_map *cm) {
  // Zeroed: the page goes to a process and must not show what it held before.
  struct page *page = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
  if (!page) {
    dm_stat_inc(DM_STAT_PAGE_FAIL);
    return -ENOMEM;
  }
  // CMF_PAGE tells cm_kmap that cm_data is a struct page and not a plain pointer.
  cm->cm_flags |= CMF_PAGE;
  cm->cm_size = CS_PAGE_SIZE;
  cm->cm_data = page;
  dm_stat_inc(DM_STAT_PAGES);
  return 0;
}

// Drops the map's own reference. The page itself is freed only if no page table or other holder
// still has one.
void cm_put_page(struct container_map *cm) {
  put_page((struct page *)cm->cm_data);
  cm->cm_data = nullptr;
  dm_stat_dec(DM_STAT_PAGES);
}

// Yields a kernel address for a page map and cm_data unchanged otherwise. After cs_map has handed
// the page to the page table, cm_data is null and so is the result.
void *cm_kmap(struct container_map *cm) {
  if ((cm->cm_flags & CMF_PAGE) && cm->cm_data) return page_address((struct page *)cm->cm_data);
  return cm->cm_data;
}

struct container_map *cm_prepend_page(struct container_map *cm) {
  struct container_map *n = cm_alloc_one();
  if (!n) return nullptr;
  if (cm_alloc_data(n)) {
    cm_free_one(n);
    return nullptr;
  }
  // Adding at the tail relative to cm's own link, not to a list head, places the new map directly
  // before cm.
  list_add_tail(&n->cm_link, &cm->cm_link);
  return n;
}

/* ---- area addresses ---- */

static int cs_take_pages(struct container_area *ca, int count) {
  // A mutex may sleep, so neither this nor cs_give_pages may be called under the ca_zone_lock
  // spinlock.
  mutex_lock(&ca->ca_bitmap_lock);
  int blk = alist_alloc(ca->ca_alist, count);
  mutex_unlock(&ca->ca_bitmap_lock);
  if (blk < 0) ca_stat_inc(ca, CA_STAT_NOSPACE);
  return blk;
}

static void cs_give_pages(struct container_area *ca, int blk, int count) {
  mutex_lock(&ca->ca_bitmap_lock);
  alist_free(ca->ca_alist, blk, count);
  mutex_unlock(&ca->ca_bitmap_lock);
}

// Gives address runs to the page maps of a container. A CMF_FIRST map opens a run and brings its
// page count in cm_order; the maps after it take the following pages. On -ENOSPC the earlier runs
// stay reserved and flagged, so cm_remove_addrs can return them.
int cs_assign_addrs(struct mm_struct *mm, struct container *c) {
  struct container_area *ca = mm->cs_area;
  struct container_map *cm;
  unsigned long base = 0;
  int pos = 0, err = 0;
  down_read(&mm->mmap_sem);
  list_for_each_entry(cm, &c->c_maps, cm_link) {
    // Small data already lies in a zone page that has its address.
    if (cm->cm_flags & CMF_SMALL) continue;
    if (cm->cm_flags & CMF_FIRST) {
      int n = 1;
      while (n < cm->cm_order) n <<= 1;
      // The count is rounded up to a power of two, so 5 pages reserve 8. The rounded value is
      // stored because cm_remove_addrs must free exactly what was taken.
      cm->cm_order = n;
      ASSERT(!(cm->cm_flags & CMF_ADDRESS));
      int blk = cs_take_pages(ca, n);
      if (blk < 0) {
        err = -ENOSPC;
        break;
      }
      cm->cm_flags |= CMF_ADDRESS;
      base = cs_area_start(ca) + (unsigned long)blk * CS_PAGE_SIZE;
      pos = 0;
    }
    // With 4096-byte pages and blk 8, the run's first map gets area start + 0x8000 and the next
    // one start + 0x9000.
    cm->cm_addr = base + (unsigned long)pos++ * CS_PAGE_SIZE;
  }
  up_read(&mm->mmap_sem);
  return err;
}

// Only the first map of a run carries CMF_ADDRESS, and its cm_order covers the whole run. Call
// this after cm_unmap: if entries were still present, the next user of the addresses would get
// -EBUSY from cs_insert_page.
void cm_remove_addrs(struct mm_struct *mm, struct list_head *list) {
  struct container_area *ca = mm->cs_area;
  struct container_map *cm;
  down_read(&mm->mmap_sem);
  list_for_each_entry(cm, list, cm_link) {
    if (!(cm->cm_flags & CMF_ADDRESS)) continue;
    int blk = (int)((cm->cm_addr - cs_area_start(ca)) / CS_PAGE_SIZE);
    cs_give_pages(ca, blk, cm->cm_order);
    cm->cm_flags &= ~CMF_ADDRESS;
  }
  up_read(&mm->mmap_sem);
}

/* ---- page tables ---- */

int cs_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page) {
  if (addr < vma->vm_start || addr + CS_PAGE_SIZE > vma->vm_end) {
    printk(KERN_ERR "addr 0x%lx not in vma 0x%lx-0x%lx\n", addr, vma->vm_start, vma->vm_end);
    dump_stack();
    return -EFAULT;
  }
  struct mm_struct *mm = vma->vm_mm;
  spinlock_t *ptl;
  pte_t *pte = get_locked_pte(mm, addr, &ptl);
  if (!pte) return -ENOMEM;
  if (!pte_none(*pte)) {
    printk(KERN_ERR "mapping exists page %p, addr 0x%lx,mapping:%d, count:%d, pte:%jx, proc:%p, slot:%lu\n", page, addr,
           page_mapped(page) ? 1 : 0, page_count(page), (uintmax_t)pte_val(*pte), current,
           (addr - vma->vm_start) / CS_PAGE_SIZE);
    pte_unmap_unlock(pte, ptl);
    return -EBUSY;
  }
  pte_t entry = mk_pte(page, vma->vm_page_prot);
  // Writable only while nobody else holds the page.
  if (page_count(page) == 1) entry = pte_mkwrite(entry);
  set_pte_at(mm, addr, pte, entry);
  inc_mm_counter(mm, MM_ANONPAGES);
  // A held page is still mapped in its sender and gets a further mapping; a page mapped nowhere is
  // set up as a new anonymous page.
  if (page_mapped(page))
    page_add_anon_rmap(page, vma, addr);
  else
    page_add_new_anon_rmap(page, vma, addr);
  pte_unmap_unlock(pte, ptl);
  return 0;
}

int cs_map(struct mm_struct *mm, struct container *c) {
  struct container_area *ca = mm->cs_area;
  struct container_map *cm;
  int err = 0;
  down_read(&mm->mmap_sem);
  list_for_each_entry(cm, &c->c_maps, cm_link) {
    // Skipping mapped entries lets a call after a failure continue with the maps that are left.
    if (cm->cm_flags & (CMF_MAPPED | CMF_SMALL)) continue;
    err = cs_insert_page(ca->ca_vma, cm->cm_addr, (struct page *)cm->cm_data);
    if (err) break;
    cm->cm_flags |= CMF_MAPPED;
    // The page table owns the reference now, so the map must not drop it later.
    cm->cm_data = nullptr;
    ca_stat_inc(ca, CA_STAT_MAPPED);
  }
  up_read(&mm->mmap_sem);
  return err;
}

// Removes an entry and returns the page with a reference for the caller, or null if nothing was
// present. The caller holds mmap_sem and has the gather open, and must finish the gather before
// the flush can be relied on.
struct page *cs_reclaim_page(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long addr) {
  spinlock_t *ptl;
  pte_t *pte = get_locked_pte(mm, addr, &ptl);
  if (!pte) return nullptr;
  if (!pte_present(*pte)) {
    pte_unmap_unlock(pte, ptl);
    return nullptr;
  }
  pte_t entry = ptep_get_and_clear(mm, addr, pte);
  struct page *page = pfn_to_page(pte_pfn(entry));
  dec_mm_counter(mm, MM_ANONPAGES);
  page_remove_rmap(page);
  // Taken before the page table's reference goes to the gather. A page mapped once goes from 1 to
  // 2 here and back to 1 when the gather drops its share, so it survives for the caller.
  get_page(page);              // the caller's reference
  tlb_remove_page(tlb, page);  // the page table's, dropped after the flush
  pte_unmap_unlock(pte, ptl);
  return page;
}

// Keeps the page mapped in the sender, read-only, and gives the map a reference of its own.
static struct page *cs_hold_page(struct mm_struct *mm, unsigned long addr) {
  spinlock_t *ptl;
  pte_t *pte = get_locked_pte(mm, addr, &ptl);
  if (!pte) return nullptr;
  struct page *page = nullptr;
  if (pte_present(*pte)) {
    page = pfn_to_page(pte_pfn(*pte));
    // The sender must not change data that the receiver will read from the same page. Stale
    // writable translations go when cm_unmap finishes its gather.
    ptep_set_wrprotect(mm, addr, pte);
    get_page(page);
  }
  pte_unmap_unlock(pte, ptl);
  return page;
}

// Takes the mapped pages of a list out of the area, or shares them where CMF_HOLD is set, and
// leaves a referenced page in cm_data for the next cs_map.
void cm_unmap(struct mm_struct *mm, struct list_head *list) {
  struct container_area *ca = mm->cs_area;
  struct container_map *cm;
  // The bounds start crossed, so a list without mapped entries returns before any lock is taken.
  // Pages at 0x5000 and 0x9000 give 0x5000 to 0xa000 with 4096-byte pages.
  unsigned long lo = ~0UL, hi = 0;
  list_for_each_entry(cm, list, cm_link) {
    if (!(cm->cm_flags & CMF_MAPPED)) continue;
    if (cm->cm_addr < lo) lo = cm->cm_addr;
    if (cm->cm_addr + CS_PAGE_SIZE > hi) hi = cm->cm_addr + CS_PAGE_SIZE;
  }
  if (lo >= hi) return;

  down_read(&mm->mmap_sem);
  struct vm_area_struct *vma = ca->ca_vma;
  struct mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, false);
  list_for_each_entry(cm, list, cm_link) {
    if (!(cm->cm_flags & CMF_MAPPED)) continue;
    unsigned long addr = cm->cm_addr;
    if (addr < vma->vm_start || addr + CS_PAGE_SIZE > vma->vm_end) {
      printk(KERN_ERR "unmap 0x%lx not in vma 0x%lx-0x%lx\n", addr, vma->vm_start, vma->vm_end);
      dump_stack();
      continue;
    }
    // Noted for both branches, since a held page is only write-protected and never reaches the
    // gather through tlb_remove_page.
    tlb_flush_range_note(&tlb, addr, addr + CS_PAGE_SIZE);
    if (cm->cm_flags & CMF_HOLD) {
      cm->cm_data = cs_hold_page(mm, addr);
      cm->cm_flags &= ~(CMF_MAPPED | CMF_HOLD);
      ca_stat_inc(ca, CA_STAT_HELD_PAGES);
      // The map's additional reference counts as a page of its own, which cm_put_page later
      // subtracts. CA_STAT_MAPPED stays as it is because the sender keeps its mapping.
      dm_stat_inc(DM_STAT_PAGES);
    } else {
      cm->cm_data = cs_reclaim_page(&tlb, mm, addr);
      cm->cm_flags &= ~CMF_MAPPED;
      ca_stat_dec(ca, CA_STAT_MAPPED);
    }
    if ((cm->cm_flags & CMF_MAPPED) || !cm->cm_data)
      printk(KERN_ERR "cm %p still mapped, flags:0x%x,addr:%lx page:%p\n", cm, cm->cm_flags, cm->cm_addr, cm->cm_data);
  }
  tlb_finish_mmu(&tlb, lo, hi);
  up_read(&mm->mmap_sem);
}

/* ---- zones ---- */

static void cs_zone_init(struct cs_zone *cz, int idx) {
  cz->cz_index = idx;
  // With 4096-byte pages, index 0 gives 128 chunks of 32 bytes and index 2 gives 32 chunks of 128.
  cz->cz_nchunks = cz->cz_nfree = CS_PAGE_SIZE / (32 << idx);
  cz->cz_bitmap[0] = cz->cz_bitmap[1] = 0;
}

// Takes the zones' pages out of the area under one gather and frees them with their records.
void cm_unmap_zonelist(struct mm_struct *mm, struct list_head *zones) {
  struct container_area *ca = mm->cs_area;
  struct cs_zone *cz, *next;
  unsigned long lo = ~0UL, hi = 0;
  list_for_each_entry(cz, zones, cz_link) {
    if (cz->cz_addr < lo) lo = cz->cz_addr;
    if (cz->cz_addr + CS_PAGE_SIZE > hi) hi = cz->cz_addr + CS_PAGE_SIZE;
  }
  if (lo >= hi) return;
  down_read(&mm->mmap_sem);
  struct mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, false);
  // The safe iterator holds the next record, because the loop body frees the current one.
  list_for_each_entry_safe(cz, next, zones, cz_link) {
    tlb_flush_range_note(&tlb, cz->cz_addr, cz->cz_addr + CS_PAGE_SIZE);
    struct page *page = cs_reclaim_page(&tlb, mm, cz->cz_addr);
    if (page) {
      // This drops the reference cs_reclaim_page took for its caller; the gather drops the page
      // table's.
      put_page(page);
      dm_stat_dec(DM_STAT_PAGES);
    }
    cs_give_pages(ca, (int)((cz->cz_addr - cs_area_start(ca)) / CS_PAGE_SIZE), 1);
    ca_stat_dec(ca, CA_STAT_ZONE_PAGES);
    list_del(&cz->cz_link);
    kfree(cz);
  }
  tlb_finish_mmu(&tlb, lo, hi);
  up_read(&mm->mmap_sem);
}

// A new zone page, inserted at a fresh area page; built without the zone lock.
static struct cs_zone *cs_zone_new(struct mm_struct *mm, struct container_area *ca, int *err) {
  struct cs_zone *cz = (struct cs_zone *)kzalloc(sizeof(*cz), GFP_KERNEL);
  if (!cz) {
    dm_stat_inc(DM_STAT_ZONE_FAIL);
    *err = -ENOMEM;
    return nullptr;
  }
  struct page *page = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
  if (!page) {
    dm_stat_inc(DM_STAT_PAGE_FAIL);
    kfree(cz);
    *err = -ENOMEM;
    return nullptr;
  }
  int blk = cs_take_pages(ca, 1);
  if (blk < 0) {
    put_page(page);
    kfree(cz);
    *err = -ENOSPC;
    return nullptr;
  }
  cz->cz_addr = cs_area_start(ca) + (unsigned long)blk * CS_PAGE_SIZE;
  down_read(&mm->mmap_sem);
  *err = cs_insert_page(ca->ca_vma, cz->cz_addr, page);
  up_read(&mm->mmap_sem);
  if (*err) {
    cs_give_pages(ca, blk, 1);
    // The failed insertion did not take over the reference, so it is dropped here.
    put_page(page);
    kfree(cz);
    return nullptr;
  }
  ca_stat_inc(ca, CA_STAT_ZONE_PAGES);
  dm_stat_inc(DM_STAT_PAGES);
  return cz;
}

// Finds room for small data: first a partly used zone of the fitting chunk size, then an entirely
// free zone, which can take on any size, and last a new page. A request of 100 bytes passes 32 and
// 64 and gets index 2, a 128-byte chunk.
int cm_alloc_zone_user(struct mm_struct *mm, struct container_map *cm) {
  struct container_area *ca = mm->cs_area;
  int idx = 0;
  while ((32 << idx) < cm->cm_size && idx < CS_NZONES) idx++;
  ASSERT(idx < CS_NZONES);
  if (idx >= CS_NZONES) return -EINVAL;
  int csize = 32 << idx;

  spin_lock(&ca->ca_zone_lock);
  struct cs_zone *cz =
      list_empty(&ca->ca_zones[idx]) ? nullptr : list_first_entry(&ca->ca_zones[idx], struct cs_zone, cz_link);
  if (!cz && !list_empty(&ca->ca_freezones)) {
    cz = list_first_entry(&ca->ca_freezones, struct cs_zone, cz_link);
    ca->ca_nfreezones--;
    cs_zone_init(cz, idx);
    list_move(&cz->cz_link, &ca->ca_zones[idx]);
  }
  if (!cz) {
    spin_unlock(&ca->ca_zone_lock);
    int err;
    cz = cs_zone_new(mm, ca, &err);
    if (!cz) return err;
    // Another thread may have added a zone of this size while the lock was open. That does no
    // harm: both zones go on the list and this call uses its own.
    spin_lock(&ca->ca_zone_lock);
    cs_zone_init(cz, idx);
    list_add(&cz->cz_link, &ca->ca_zones[idx]);
  }
  // Zones on ca_zones have at least one free chunk, so a zero bit is found below cz_nchunks. The
  // last line of this block keeps that rule by moving a zone without free chunks to ca_fullzones.
  int bit = (int)find_first_zero_bit(cz->cz_bitmap, (unsigned long)cz->cz_nchunks);
  __set_bit(bit, cz->cz_bitmap);
  if (--cz->cz_nfree == 0) list_move(&cz->cz_link, &ca->ca_fullzones);
  spin_unlock(&ca->ca_zone_lock);

  cm->cm_data = (void *)(cz->cz_addr + (unsigned long)(csize * bit));
  cm->cm_order = bit;
  // For zone data cm_addr carries the zone record and cm_data the user address, unlike page maps,
  // where cm_addr is the address in the area.
  cm->cm_addr = (unsigned long)cz;
  // The rounded size replaces the requested one, because cm_free_zone divides by it to check the
  // chunk number.
  cm->cm_size = csize;
  cm->cm_flags |= CMF_ZONEDATA | CMF_SMALL;
  ca_stat_inc(ca, CA_STAT_ZONE_CHUNKS + idx);
  return 0;
}

#define CS_MAX_FREEZONES 64
#define CS_FREEZONE_BATCH 32

// Returns a chunk and moves its zone between the lists as its free count changes. It may sleep
// when it releases zones, so it must not be called under a spinlock.
void cm_free_zone(struct mm_struct *mm, struct container_map *cm) {
  struct container_area *ca = mm->cs_area;
  struct cs_zone *cz = cm_zone(cm);
  int idx = cz->cz_index;
  LIST_HEAD(release);
  ca_stat_dec(ca, CA_STAT_ZONE_CHUNKS + idx);

  spin_lock(&ca->ca_zone_lock);
  // A chunk at offset 384 with size 128 must carry number 3.
  ASSERT_TEXT(cm->cm_order == (int)((cm_uaddr(cm) - cz->cz_addr) / (unsigned long)cm->cm_size), __LINE__,
              "cm->cm_order == ((u_long)(cm->cm_data - cz->cz_addr) / cm->cm_size)");
  __clear_bit(cm->cm_order, cz->cz_bitmap);
  // The count was 0, so the zone was on ca_fullzones; with a free chunk it belongs on its size's
  // list again.
  if (cz->cz_nfree++ == 0) list_move_tail(&cz->cz_link, &ca->ca_zones[idx]);
  if (cz->cz_nfree == cz->cz_nchunks) {
    // Freed zones enter at the head, where cm_alloc_zone_user also takes them, so the tail holds
    // those unused the longest.
    list_move(&cz->cz_link, &ca->ca_freezones);
    // The 65th free zone triggers the release of 32, which leaves 33. Releasing in batches spares
    // a TLB flush per zone and keeps a reserve.
    if (++ca->ca_nfreezones > CS_MAX_FREEZONES) {
      // Release the longest-free zones, those at the tail.
      for (int i = 0; i < CS_FREEZONE_BATCH; i++) list_move(ca->ca_freezones.prev, &release);
      ca->ca_nfreezones -= CS_FREEZONE_BATCH;
    }
  }
  spin_unlock(&ca->ca_zone_lock);
  cm->cm_data = nullptr;
  cm->cm_addr = 0;
  // Done after unlocking, since unmapping takes mmap_sem and a mutex. The zones are on a private
  // list by now, so no allocation can pick them.
  if (!list_empty(&release)) cm_unmap_zonelist(mm, &release);
}
