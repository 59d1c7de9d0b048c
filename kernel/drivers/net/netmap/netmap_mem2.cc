// The shared region: object pools in physically contiguous clusters, the buffer lookup and the
// device's mmap.
#include "netmap_mem2.h"

#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/printk.h"
#include "linux/slab.h"
#include "linux/string.h"

// Builds each pool from page-aligned clusters, with a table giving every object's address and a
// bitmap of the free ones. The interface and ring pools are made at start-up; the buffer pool
// comes and goes on request, and its table is published through globals that NMB and PNMB read.
// netmap_mmap places the pools one after another, interfaces, rings, then buffers, cluster by
// cluster, the same way netmap_obj_offset counts within a pool. A mutex and a count of mappings
// tie the mmap side to the replacement of the buffer pool.
struct netmap_mem *nm_mem;
int netmap_buf_size = 2048;
struct lut_entry *netmap_buffer_lut;
char *netmap_buffer_base;
u32 netmap_total_buffers;
DEFINE_MUTEX(netmap_pool_mutex);
atomic_t netmap_buf_mappings;

// Mappings that reach the buffer area are counted: the pool is not replaced under them.
static void netmap_vm_open(struct vm_area_struct *) { atomic_inc(&netmap_buf_mappings); }
// The kernel calls open when a mapping is copied by fork or split, and close once for each piece,
// so the count follows the pieces and not the mmap calls.
static void netmap_vm_close(struct vm_area_struct *) { atomic_dec(&netmap_buf_mappings); }
static const struct vm_operations_struct netmap_vm_ops = {netmap_vm_open, netmap_vm_close, nullptr};

// The smallest page order that covers size bytes.
static unsigned int nm_order(u32 size) {
  // With 4096-byte pages a ring cluster of 73728 bytes needs order 5: order 4 gives only 65536.
  // The pages beyond clustsize are neither counted in memtotal nor mapped.
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < size) order++;
  return order;
}

// Releases clusters from from_cluster up to but not including to_cluster. The first object's
// address is the one the page allocator returned, so it stands for the whole cluster. The pool's
// counts are left for the caller to adjust.
static void nm_free_clusters(struct netmap_obj_pool *p, u32 from_cluster, u32 to_cluster) {
  unsigned int order = nm_order(p->clustsize);
  for (u32 c = from_cluster; c < to_cluster; c++) {
    u32 first = c * p->per_cluster;
    for (u32 j = first; j < first + p->per_cluster; j++) p->bitmap[j >> 5] &= ~(1U << (j & 31));
    if (p->lut[first].vaddr) free_pages((unsigned long)p->lut[first].vaddr, order);
    for (u32 j = first; j < first + p->per_cluster; j++) p->lut[j] = {};
  }
}

// Accepts a pool at any stage of construction: null, without a table, or without a bitmap. The
// last case has its own loop because nm_free_clusters writes to the bitmap.
void netmap_destroy_obj_allocator(struct netmap_obj_pool *p) {
  if (!p) return;
  if (p->lut) {
    if (p->bitmap) {
      nm_free_clusters(p, 0, p->clusters);
    } else {
      unsigned int order = nm_order(p->clustsize);
      for (u32 c = 0; c < p->clusters; c++)
        if (p->lut[c * p->per_cluster].vaddr) free_pages((unsigned long)p->lut[c * p->per_cluster].vaddr, order);
    }
    memset(p->lut, 0, sizeof(*p->lut) * (size_t)p->total);
    kfree(p->lut);
  }
  kfree(p->bitmap);
  memset(p, 0, sizeof(*p));
  kfree(p);
}

// Makes a pool of at least objtotal objects, rounded up to whole clusters, or a smaller one if
// pages run out. Callers must therefore take the size from the pool and not from their request.
struct netmap_obj_pool *netmap_new_obj_allocator(const char *name, u32 objtotal, u32 objsize) {
  if (objsize >= NETMAP_OBJ_MAX) {
    D("unsupported allocation for %d bytes", objsize);
    return nullptr;
  }
  // A size of 1500 leaves 28 over a multiple of 64, so 36 is added to give 1536.
  if (u32 i = objsize & 63) {
    D("XXX aligning object by %d bytes", 64 - i);
    objsize += 64 - i;
  }
  // The objects per cluster that waste the least of the cluster's last page.
  u32 per = 0;
  // For 1536-byte objects and 4096-byte pages, five objects leave 3584 bytes used in the last
  // page, but eight fill exactly three pages, so the search stops at 8 with a cluster of 12288
  // bytes.
  for (u32 i = 1; (u64)i * objsize <= NETMAP_OBJ_MAX; i++) {
    u32 used = (i * objsize) % PAGE_SIZE;
    if (used == 0) {
      per = i;
      break;
    }
    if (used > (per * objsize) % PAGE_SIZE) per = i;
  }
  u32 clustsize = (u32)((((u64)per * objsize) + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1));
  D("objsize %d clustsize %d objects %d", objsize, clustsize, per);

  struct netmap_obj_pool *p = (struct netmap_obj_pool *)kzalloc(sizeof(*p), GFP_KERNEL);
  if (!p) {
    D("Unable to create '%s' allocator", name);
    return nullptr;
  }
  strncpy(p->name, name, sizeof(p->name) - 1);
  p->objsize = objsize;
  p->per_cluster = per;
  p->clustsize = clustsize;
  // Counts in 64 bits: a total that does not fit 32 bits cannot be built.
  u64 clusters = ((u64)objtotal + per - 1) / per;
  u64 total = clusters * per;
  // At least two objects are needed because the first two are reserved and subtracted from the
  // free count below. Asking for 1001 objects at two per cluster gives 501 clusters, 1002 objects
  // and 1000 free.
  if (total > 0xffffffffULL || total < 2) {
    kfree(p);
    return nullptr;
  }
  p->clusters = (u32)clusters;
  p->total = (u32)total;
  p->free = p->total - 2;
  p->memtotal = clusters * clustsize;

  p->lut = (struct lut_entry *)kmalloc(sizeof(*p->lut) * (size_t)p->total, GFP_KERNEL);
  if (!p->lut) {
    D("Unable to create lookup table for '%s' allocator", name);
    netmap_destroy_obj_allocator(p);
    return nullptr;
  }
  memset(p->lut, 0, sizeof(*p->lut) * (size_t)p->total);
  u32 words = (u32)(((u64)p->total + 31) / 32);
  p->bitmap = (u32 *)kzalloc(sizeof(u32) * (size_t)words, GFP_KERNEL);
  if (!p->bitmap) {
    D("Unable to create bitmap (%d entries) for allocator '%s'", words, name);
    netmap_destroy_obj_allocator(p);
    return nullptr;
  }

  unsigned int order = nm_order(clustsize);
  for (u32 c = 0; c < p->clusters; c++) {
    u32 first = c * per;
    char *va = (char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
    if (!va) {
      D("Unable to create cluster at %d for '%s' allocator", first, name);
      // Keep the whole clusters below half of the point of failure.
      u32 keep = (first / 2) / per;
      // With two objects per cluster and a failure at cluster 100, first is 200 and keep is 50:
      // clusters 50 to 99 are released, leaving 100 objects with 98 free. The counts must shrink
      // too, since allocation and mmap go by them.
      nm_free_clusters(p, keep, c);
      p->clusters = keep;
      p->total = keep * per;
      p->free = p->total >= 2 ? p->total - 2 : 0;
      p->memtotal = (u64)keep * clustsize;
      if (p->total < 2) {  // nothing left to hand out
        netmap_destroy_obj_allocator(p);
        return nullptr;
      }
      break;
    }
    for (u32 j = 0; j < per; j++) {
      u32 idx = first + j;
      // Objects become free only once their cluster exists. Object 37 is bit 5 of word 1.
      p->bitmap[idx >> 5] |= 1U << (idx & 31);
      p->lut[idx].vaddr = va + (size_t)j * objsize;
      p->lut[idx].paddr = virt_to_phys(p->lut[idx].vaddr);
    }
  }
  // Matches the 2 taken off the free count. Buffer 0 must never be handed out, as NMB falls back
  // to it for a bad index.
  p->bitmap[0] &= ~3U;  // objects 0 and 1 are reserved
  D("Pre-allocated %d clusters (%d/%ldKB) for '%s'", p->clusters, p->clustsize >> 10, (long)(p->memtotal >> 10),
    p->name);
  return p;
}

// Hands out the lowest free object, whole even if len is smaller. It takes no lock, so callers
// must serialize it with netmap_obj_free_va. Memory is zeroed only when the pool is built, so a
// reused object still holds its old contents.
void *netmap_obj_malloc(struct netmap_obj_pool *p, u32 len) {
  if (len > p->objsize) {
    D("%s request size %d too large", p->name, len);
    return nullptr;
  }
  if (p->free == 0) {
    D("%s allocator: run out of memory", p->name);
    return nullptr;
  }
  u32 words = (p->total + 31) / 32;
  for (u32 w = 0; w < words; w++) {
    u32 cur = p->bitmap[w];
    for (u32 b = 0; cur && b < 32; b++) {
      if (!(cur & (1U << b))) continue;
      u32 idx = w * 32 + b;
      if (idx >= p->total || !p->lut[idx].vaddr) continue;
      p->bitmap[w] &= ~(1U << b);
      p->free--;
      return p->lut[idx].vaddr;
    }
  }
  return nullptr;
}

// Finds the cluster whose range holds the address; an address outside them all is ignored. An
// object must be freed only once per allocation, because the count rises without a look at its
// bit.
void netmap_obj_free_va(struct netmap_obj_pool *p, void *vaddr) {
  const char *va = (const char *)vaddr;
  for (u32 c = 0; c < p->clusters; c++) {
    u32 first = c * p->per_cluster;
    const char *base = (const char *)p->lut[first].vaddr;
    if (!base || va < base || va >= base + p->clustsize) continue;
    // Division accepts a pointer into the middle of an object: with 1024-byte objects, four per
    // cluster, 2100 bytes into cluster 3 is object 12 + 2 = 14.
    u32 idx = first + (u32)((va - base) / p->objsize);
    if (idx >= p->total) {
      DN("netmap_obj_free", "invalid index %u, max %u", idx, p->total);
      return;
    }
    if (idx < 2) return;
    p->bitmap[idx >> 5] |= 1U << (idx & 31);
    p->free++;
    return;
  }
}

// The offset is relative to this pool's own start, as if its clusters were adjacent: 2048 bytes
// into cluster 3 of 4096-byte clusters gives 14336. An unknown address gives 0, which no allocated
// object has, since object 0 is reserved.
u64 netmap_obj_offset(struct netmap_obj_pool *p, const void *vaddr) {
  const char *va = (const char *)vaddr;
  u64 ofs = 0;
  for (u32 c = 0; c < p->clusters; c++, ofs += p->clustsize) {
    const char *base = (const char *)p->lut[c * p->per_cluster].vaddr;
    if (base && va >= base && va < base + p->clustsize) return ofs + (u64)(va - base);
  }
  D("address %p is not contained inside any cluster (%s)", vaddr, p->name);
  return 0;
}

static void nm_reset_buffer_globals(void) {
  netmap_buffer_lut = nullptr;
  netmap_buffer_base = nullptr;
  netmap_total_buffers = 0;
}

int netmap_memory_init(void) {
  nm_mem = (struct netmap_mem *)kzalloc(sizeof(*nm_mem), GFP_KERNEL);
  if (!nm_mem) return -ENOMEM;
  spin_lock_init(&nm_mem->lock);
  nm_mem->if_pool = netmap_new_obj_allocator("netmap_if", NETMAP_IF_OBJECTS, NETMAP_IF_SIZE);
  if (nm_mem->if_pool)
    nm_mem->ring_pool = netmap_new_obj_allocator("netmap_ring", NETMAP_RING_OBJECTS, NETMAP_RING_SIZE);
  // netmap_memory_fini copes with either pool missing, so one path undoes both failures.
  if (!nm_mem->if_pool || !nm_mem->ring_pool) {
    netmap_memory_fini();
    return -ENOMEM;
  }
  // With 4096-byte pages and full pools this is 262144 + 14745600 = 15007744 bytes, logged as 14
  // Mbytes. The buffer pool is added when it is made.
  nm_mem->totalsize = nm_mem->if_pool->memtotal + nm_mem->ring_pool->memtotal;
  DN("netmap_memory_init", "netmap have %ld KB for interfaces and %ld KB for rings",
     (long)(nm_mem->if_pool->memtotal >> 10), (long)(nm_mem->ring_pool->memtotal >> 10));
  printk(KERN_INFO "netmap: loaded module with %d Mbytes\n", (int)(nm_mem->totalsize >> 20));
  return 0;
}

void netmap_memory_fini(void) {
  if (!nm_mem) return;
  netmap_destroy_obj_allocator(nm_mem->buf_pool);
  nm_reset_buffer_globals();
  netmap_destroy_obj_allocator(nm_mem->ring_pool);
  netmap_destroy_obj_allocator(nm_mem->if_pool);
  kfree(nm_mem);
  nm_mem = nullptr;
}

void netmap_memory_pool_fini(void) {
  if (!nm_mem->buf_pool) return;
  // The size must be read before the pool is destroyed.
  nm_mem->totalsize -= nm_mem->buf_pool->memtotal;
  // Nothing may look up a buffer of the old pool once it is gone.
  nm_reset_buffer_globals();
  netmap_destroy_obj_allocator(nm_mem->buf_pool);
  nm_mem->buf_pool = nullptr;
}

// Neither takes netmap_pool_mutex nor checks netmap_buf_mappings; the caller must do both. The old
// pool is freed first, so a failure leaves no buffer pool at all.
u64 netmap_memory_pool_init(u32 n) {
  if (nm_mem->buf_pool) {
    netmap_memory_pool_fini();
    DN("netmap_memory_pool_init", "freed old nm buf pool");
  }
  struct netmap_obj_pool *p = netmap_new_obj_allocator("netmap_buf", n, (u32)netmap_buf_size);
  if (!p) {
    DN("netmap_memory_pool_init", "netmap pool allocation for buffers failed");
    return 0;
  }
  nm_mem->buf_pool = p;
  // The limit comes from the pool built, which can hold more or fewer buffers than n.
  netmap_total_buffers = p->total;
  netmap_buffer_lut = p->lut;
  netmap_buffer_base = (char *)p->lut[0].vaddr;
  nm_mem->totalsize += p->memtotal;
  DN("netmap_memory_pool_init", "netmap have %ld MB for buffers", (long)(p->memtotal >> 20));
  return p->memtotal;
}

// Maps each cluster of a pool with one remap, from addr on; returns the next address.
static int nm_map_pool(struct vm_area_struct *vma, struct netmap_obj_pool *p, unsigned long *addr) {
  for (u32 c = 0; c < p->clusters; c++) {
    void *va = p->lut[c * p->per_cluster].vaddr;
    // Pages are contiguous only within a cluster, so each needs its own remap. clustsize is a
    // multiple of the page size, which keeps addr aligned.
    int rc = remap_pfn_range(vma, *addr, virt_to_phys(va) >> PAGE_SHIFT, p->clustsize, vma->vm_page_prot);
    if (rc) {
      D("netmap mmap remap_pfn_range rc = %d", rc);
      D("");
      return -EAGAIN;
    }
    *addr += p->clustsize;
  }
  return 0;
}

static int netmap_mmap_locked(struct vm_area_struct *vma) {
  DN("netmap_mmap", "netmap mmap: Enter");
  u64 off = (u64)vma->vm_pgoff << PAGE_SHIFT;
  u64 len = vma->vm_end - vma->vm_start;
  struct netmap_obj_pool *pools[3] = {nm_mem->if_pool, nm_mem->ring_pool, nm_mem->buf_pool};
  // B is 0 without a buffer pool, and the requests that include buffers are then refused.
  u64 I = pools[0]->memtotal, R = pools[1]->memtotal, B = pools[2] ? pools[2]->memtotal : 0;
  int first, last;  // pools mapped, in order
  // Offset and length together select the pools and must match their sizes exactly; a partial
  // range is refused.
  if (off == 0) {
    if (len == I) {
      first = 0, last = 0;
    } else if (len == I + R) {
      first = 0, last = 1;
    } else {
      DN("netmap_mmap", "netmap mmap: 1");
      return -EAGAIN;
    }
  } else if (off == I) {
    if (len != R) {
      DN("netmap_mmap", "netmap mmap: 2");
      return -EAGAIN;
    }
    first = 1, last = 1;
  } else if (off == I + R) {
    if (!B || len != B) {
      DN("netmap_mmap", "netmap mmap: 3");
      return -EAGAIN;
    }
    first = 2, last = 2;
  } else {
    // Any other offset asks for the whole region by its length alone, and the mapping still starts
    // at the first interface cluster. At offset 0 that length is refused above.
    if (!B || len != I + R + B) return -EAGAIN;
    first = 0, last = 2;
  }
  unsigned long addr = vma->vm_start;
  for (int i = first; i <= last; i++) {
    int rc = nm_map_pool(vma, pools[i], &addr);
    if (rc) return rc;
  }
  if (last == 2) {
    // Done only after every remap succeeded, so a failed mmap is never counted. The kernel does
    // not call open for the first mapping, so it is called here to balance the later close.
    vma->vm_ops = &netmap_vm_ops;
    netmap_vm_open(vma);
  }
  DN("netmap_mmap", "netmap mmap: Exit good");
  return 0;
}

int netmap_mmap(struct file *, struct vm_area_struct *vma) {
  // Held from the reading of the pool pointers until the mapping is counted, so the buffer pool
  // cannot be replaced in between; after that the count protects it.
  mutex_lock(&netmap_pool_mutex);
  int rc = netmap_mmap_locked(vma);
  mutex_unlock(&netmap_pool_mutex);
  return rc;
}
