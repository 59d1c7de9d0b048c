// Interim build without the stand-in's page frames and address spaces: every datamover call
// that needs a page or a page table fails with -ENOSYS, and kernel chunks work as usual.
#include "datamover.h"

#include "linux/bug.h"
#include "linux/errno.h"

int cs_init(unsigned long) { return -ENOSYS; }
int cm_alloc_data(struct container_map *) { return -ENOSYS; }
int cm_alloc_zone_user(struct mm_struct *, struct container_map *) { return -ENOSYS; }
void cm_free_zone(struct mm_struct *, struct container_map *) { BUG(); }
void cm_put_page(struct container_map *) { BUG(); }
int cs_assign_addrs(struct mm_struct *, struct container *) { return -ENOSYS; }
void cm_remove_addrs(struct mm_struct *, struct list_head *) {}
int cs_insert_page(struct vm_area_struct *, unsigned long, struct page *) { return -ENOSYS; }
int cs_map(struct mm_struct *, struct container *) { return -ENOSYS; }
struct page *cs_reclaim_page(struct mmu_gather *, struct mm_struct *, unsigned long) { return nullptr; }
void cm_unmap(struct mm_struct *, struct list_head *) {}
void cm_unmap_zonelist(struct mm_struct *, struct list_head *) {}
void *cm_kmap(struct container_map *cm) { return (cm->cm_flags & CMF_PAGE) ? nullptr : cm->cm_data; }
struct container_map *cm_prepend_page(struct container_map *) { return nullptr; }
