// Per-CPU areas: nr_cpu_ids copies side by side in one host allocation; the pointer handed
// out is CPU 0's copy, and the area is found again from any address inside that copy.
#include <cstdlib>
#include <map>
#include <shared_mutex>
#include "mm/memaccount.h"
#include "linux/percpu.h"
#include "linux/kernel.h"

namespace {
struct area {
  size_t stride;
};
std::shared_mutex pcpu_mutex;
std::map<uintptr_t, area> *areas;
}  // namespace

void *__alloc_percpu(size_t size, size_t align, const khost_loc &loc) {
  lockcheck_might_sleep(loc);
  if (khost::mem_fault("percpu", size)) return nullptr;
  if (align < 8) align = 8;
  size_t stride = (size + align - 1) / align * align;
  if (!stride) stride = align;
  void *p = aligned_alloc(align, stride * nr_cpu_ids);
  if (!p) return nullptr;
  memset(p, 0, stride * nr_cpu_ids);
  {
    std::unique_lock lk(pcpu_mutex);
    if (!areas) areas = new std::map<uintptr_t, area>;
    (*areas)[(uintptr_t)p] = {stride};
  }
  khost::mem_record(p, "percpu", size, loc);
  return p;
}

void free_percpu(void *ptr) {
  if (!ptr) return;
  if (!khost::mem_forget(ptr, "percpu")) {
    printk(KERN_ERR "free_percpu: %p is not a live per-CPU area\n", ptr);
    BUG();
  }
  {
    std::unique_lock lk(pcpu_mutex);
    areas->erase((uintptr_t)ptr);
  }
  free(ptr);
}

void *khost_per_cpu_ptr(const void *addr, int cpu) {
  std::shared_lock lk(pcpu_mutex);
  uintptr_t a = (uintptr_t)addr;
  if (areas) {
    auto it = areas->upper_bound(a);
    if (it != areas->begin()) {
      --it;
      if (a < it->first + it->second.stride) return (char *)addr + (size_t)cpu * it->second.stride;
    }
  }
  printk(KERN_ERR "per_cpu_ptr: %p is not in a per-CPU area\n", addr);
  BUG();
}
