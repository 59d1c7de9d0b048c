// Kernel-side helpers of the datamover tests, kept apart from host headers.
#include <vector>  // before the kernel headers, whose macros the C++ library does not expect

#include "drivers/staging/tolva/kqueue/datamover_internal.h"
#include "linux/errno.h"
#include "linux/mm_types.h"
#include "linux/sched.h"

struct container_area *attach_bare_area(int npages) {
  struct container_area *ca = cs_area_alloc(npages);
  if (!ca) return nullptr;
  cs_area_publish(ca);
  current->mm->cs_area = ca;
  return ca;
}

struct mm_struct *current_mm(void) {
  return current->mm;
}
struct container_area *current_area(void) {
  return current->mm ? current->mm->cs_area : nullptr;
}

// regions regions over bytes bytes, identified in the current area and handed to the area
// (unbusy), as an allocation leaves them; their ids go to ids. Returns 0 or the error.
int make_bare_regions(int bytes, int regions, std::vector<int> *ids) {
  struct container_area *ca = current_area();
  struct container *c = container_alloc();
  if (!c) return -ENOMEM;
  int err = cs_alloc_maps(c, bytes);
  if (!err) err = cs_shape_empty(c, regions);
  if (!err) err = cs_assign_ids(ca, c->c_regions);
  if (err) {
    cm_remove_ids(ca, &c->c_maps);
    cs_destroy(c);
    return err;
  }
  for (struct container_map *first = c->c_regions; first; first = first->cm_next) ids->push_back(first->cm_id);
  cm_unbusy_maps(ca, &c->c_maps);
  container_free(c);
  return 0;
}

// Takes a region that the caller holds busy out of the area and frees its maps.
void drop_bare_region(struct container_map *first) {
  LIST_HEAD(list);
  cm_append(&list, first, 1);
  cm_remove_ids(current_area(), &list);
  cm_free(&list);
}

void detach_area(void) { cs_exit_container(current->mm); }
