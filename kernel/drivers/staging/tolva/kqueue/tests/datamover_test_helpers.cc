// Kernel-side helpers of the datamover tests, kept apart from host headers.
#include "drivers/staging/tolva/kqueue/datamover.h"
#include "linux/mm_types.h"
#include "linux/sched.h"

struct container_area *attach_bare_area(int npages) {
  struct container_area *ca = cs_area_alloc(npages);
  if (!ca) return nullptr;
  cs_area_publish(ca);
  current->mm->cs_area = ca;
  return ca;
}

struct mm_struct *current_mm(void) { return current->mm; }
struct container_area *current_area(void) { return current->mm ? current->mm->cs_area : nullptr; }
