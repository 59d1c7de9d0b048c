#pragma once
// Resources: claimed ranges of port and memory address space. A claim that overlaps another
// is refused. Left out: nested resource trees beyond one level, alignment searches.
#include "linux/types.h"

typedef u64 resource_size_t;
struct resource {
  resource_size_t start, end;
  const char *name;
  unsigned long flags;
  struct resource *parent, *sibling, *child;
};
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_BUSY 0x80000000
static inline resource_size_t resource_size(const struct resource *r) { return r->end - r->start + 1; }

extern struct resource ioport_resource, iomem_resource;
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n, const char *name,
                                  int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
