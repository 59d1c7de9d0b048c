// vmalloc: a host allocation accounted as its own kind.
#include <cstdlib>
#include "mm/memaccount.h"
#include "linux/vmalloc.h"
#include "linux/kernel.h"

// Backs vmalloc areas with the host's malloc and records each one under the kind "vmalloc", which
// vfree must find again before it frees; a zero size still allocates one byte, so null means
// failure.
void *vmalloc(unsigned long size, const khost_loc &loc) {
  lockcheck_might_sleep(loc);
  if (khost::mem_fault("vmalloc", size)) return nullptr;
  void *p = malloc(size ? size : 1);
  if (p) khost::mem_record(p, "vmalloc", size, loc);
  return p;
}

void *vzalloc(unsigned long size, const khost_loc &loc) {
  void *p = vmalloc(size, loc);
  if (p) memset(p, 0, size);
  return p;
}

void vfree(const void *addr) {
  if (!addr) return;
  if (!khost::mem_forget(addr, "vmalloc")) {
    printk(KERN_ERR "vfree: %p is not a live vmalloc area\n", addr);
    BUG();
  }
  free(const_cast<void *>(addr));
}
