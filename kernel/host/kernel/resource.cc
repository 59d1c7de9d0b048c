// Claimed ranges of the port and memory spaces: one level of children under each root.
#include <mutex>
#include "linux/ioport.h"
#include "linux/slab.h"
#include "linux/printk.h"

// Hands out address ranges from two static roots and takes them back. Each claim becomes a heap
// node in its root's sibling list, kept sorted by start and free of overlaps under resource_mutex,
// which lets a claim find its place and any conflict in one walk.
struct resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
struct resource iomem_resource = {0, ~0ULL, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
static std::mutex resource_mutex;

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n, const char *name,
                                  int flags) {
  // A zero length goes first, then a sum that wraps. In the port space, start 0xfff8 with n 8 ends
  // at 0xffff and fits, while n 9 ends at 0x10000 and is refused.
  if (!n || start + n - 1 < start || start < parent->start || start + n - 1 > parent->end) return nullptr;
  auto *res = (struct resource *)kzalloc(sizeof(struct resource), GFP_KERNEL);
  if (!res) return nullptr;
  res->start = start;
  res->end = start + n - 1;
  res->name = name;
  res->flags = (parent->flags & (IORESOURCE_IO | IORESOURCE_MEM)) | IORESOURCE_BUSY | flags;
  res->parent = parent;
  std::lock_guard lk(resource_mutex);
  struct resource **p = &parent->child;
  for (; *p && (*p)->start <= res->end; p = &(*p)->sibling)
    if ((*p)->end >= res->start) {
      kfree(res);
      return nullptr;
    }
  res->sibling = *p;
  *p = res;
  return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n) {
  struct resource *found = nullptr;
  {
    std::lock_guard lk(resource_mutex);
    for (struct resource **p = &parent->child; *p; p = &(*p)->sibling)
      if ((*p)->start == start && (*p)->end == start + n - 1) {
        // Only an exact match of both ends is unlinked; part of a claim cannot be released.
        found = *p;
        *p = found->sibling;
        break;
      }
  }
  if (!found) {
    printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
           (unsigned long long)(start + n - 1));
    return;
  }
  kfree(found);
}
