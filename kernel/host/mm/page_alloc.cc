// Physical RAM: one memfd, mapped once as the direct map; a buddy allocator over its frames.
// Frames are poisoned when freed and when handed out without __GFP_ZERO, so stale data shows.
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include "kernel/khost_internal.h"
#include "mm/memaccount.h"
#include "linux/khost.h"
#include "linux/mm.h"

// Hands out and takes back blocks of 2^order contiguous frames, with orders running from 0 to 10.
// A free block is marked by PG_buddy and its order on its first frame alone, and sits on the
// free_area list of that order; zone_mutex guards both. Allocation splits a larger block when
// needed, and freeing merges a block with its free neighbours. The address helpers convert between
// frames, physical addresses and direct-map pointers by offset from ram_base, so page_alloc_init
// must run before any of this is used.
#define MAX_ORDER 11

struct page *mem_map;
unsigned long max_pfn;

namespace {
int ram_fd = -1;
unsigned char *ram_base;
std::mutex zone_mutex;
struct list_head free_area[MAX_ORDER];
std::atomic<unsigned long> frames_in_use{0}, bad_pages{0};

void set_flag(struct page *p, int bit) { p->flags |= 1UL << bit; }
void clear_flag(struct page *p, int bit) { p->flags &= ~(1UL << bit); }
bool test_flag(const struct page *p, int bit) { return (p->flags >> bit) & 1; }

// The buddy of a block differs from it only in bit "order" of the frame number. Freeing 5 while 4
// is free at order 0 gives block 4 of order 1, whose next candidate is 6.
void free_one_block(unsigned long pfn, unsigned int order) {
  // Merge with free buddies of the same order. (zone_mutex held)
  while (order < MAX_ORDER - 1) {
    unsigned long buddy = pfn ^ (1UL << order);
    // The last blocks of RAM may have a buddy that runs past mem_map, which must not be read.
    if (buddy + (1UL << order) > max_pfn) break;
    struct page *b = &mem_map[buddy];
    // A buddy that is free but split into smaller pieces has a lower order and cannot be merged
    // yet.
    if (!test_flag(b, PG_buddy) || b->order != (int)order) break;
    list_del(&b->lru);
    clear_flag(b, PG_buddy);
    pfn &= ~(1UL << order);
    order++;
  }
  struct page *p = &mem_map[pfn];
  p->order = order;
  set_flag(p, PG_buddy);
  list_add(&p->lru, &free_area[order]);
}
}  // namespace

namespace khost {
void page_alloc_init(unsigned long ram_bytes) {
  // RAM is at least 4 MiB, whatever the caller asks for.
  if (ram_bytes < (1UL << 22)) ram_bytes = 1UL << 22;
  max_pfn = ram_bytes >> PAGE_SHIFT;
  ram_fd = memfd_create("khost-ram", MFD_CLOEXEC);
  if (ram_fd < 0 || ftruncate(ram_fd, ram_bytes) != 0) panic("khost: cannot make physical RAM: %s", strerror(errno));
  void *m = mmap(nullptr, ram_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, ram_fd, 0);
  if (m == MAP_FAILED) panic("khost: cannot map physical RAM: %s", strerror(errno));
  ram_base = (unsigned char *)m;
  mem_map = (struct page *)calloc(max_pfn, sizeof(struct page));
  for (int o = 0; o < MAX_ORDER; o++) INIT_LIST_HEAD(&free_area[o]);
  std::lock_guard lk(zone_mutex);
  for (unsigned long pfn = 0; pfn < max_pfn; pfn++) {
    struct page *p = &mem_map[pfn];
    // A mapcount of -1 means unmapped, so the first mapping brings it to 0.
    atomic_set(&p->_mapcount, -1);
    INIT_LIST_HEAD(&p->lru);
  }
  set_flag(&mem_map[0], PG_reserved);  // physical address 0 is never handed out
  // Feeding the frames in one by one lets merging build the large blocks. Frame 0 never gets
  // PG_buddy, so no block grows over it: frame 1 stays alone, and 2 and 3 join and stop there.
  for (unsigned long pfn = 1; pfn < max_pfn; pfn++) free_one_block(pfn, 0);
}
int ram_memfd() { return ram_fd; }
}  // namespace khost

unsigned long khost_frames_in_use(void) { return frames_in_use.load(); }
unsigned long khost_bad_pages(void) { return bad_pages.load(); }

// Only the first frame of a free block is marked, so each order's possible head is tried. Frame 13
// inside a free order-2 block is found through head 12.
bool khost_pfn_free(unsigned long pfn) {
  std::lock_guard lk(zone_mutex);
  for (unsigned int o = 0; o < MAX_ORDER; o++) {
    const struct page *head = &mem_map[pfn & ~((1UL << o) - 1)];
    if (test_flag(head, PG_buddy) && head->order == (int)o) return true;
  }
  return false;
}

// Before initialization max_pfn is 0, so the range is empty and the answer is false.
bool khost_direct_mapped(const void *addr) {
  uintptr_t a = (uintptr_t)addr, b = (uintptr_t)ram_base;
  return a >= b && a < b + (max_pfn << PAGE_SHIFT);
}

void *page_address(const struct page *page) { return ram_base + (page_to_pfn(page) << PAGE_SHIFT); }

struct page *virt_to_page(const void *addr) {
  uintptr_t a = (uintptr_t)addr, b = (uintptr_t)ram_base;
  if (a < b || a >= b + (max_pfn << PAGE_SHIFT)) {
    printk(KERN_ERR "virt_to_page: %p is not in the direct map\n", addr);
    BUG();
  }
  return &mem_map[(a - b) >> PAGE_SHIFT];
}

phys_addr_t virt_to_phys(const void *addr) {
  uintptr_t a = (uintptr_t)addr, b = (uintptr_t)ram_base;
  if (a < b || a >= b + (max_pfn << PAGE_SHIFT)) {
    printk(KERN_ERR "virt_to_phys: %p is not in the direct map\n", addr);
    BUG();
  }
  return a - b;
}

void *phys_to_virt(phys_addr_t addr) {
  if (addr >= (max_pfn << PAGE_SHIFT)) {
    printk(KERN_ERR "phys_to_virt: %#lx is not a physical address of RAM\n", addr);
    BUG();
  }
  return ram_base + addr;
}

void clear_page(void *addr) { memset(addr, 0, PAGE_SIZE); }
void copy_page(void *to, const void *from) { memcpy(to, from, PAGE_SIZE); }

// Returns null for an order above 10, an injected failure or when no large enough block is free.
// On success the first frame holds one reference and the others none, so the block is released
// through its first frame.
struct page *alloc_pages(gfp_t gfp, unsigned int order, const khost_loc &loc) {
  if (gfp & __GFP_WAIT) lockcheck_might_sleep(loc);
  if (order >= MAX_ORDER) return nullptr;
  if (khost_should_fail("page", PAGE_SIZE << order)) return nullptr;
  struct page *p = nullptr;
  {
    std::lock_guard lk(zone_mutex);
    unsigned int o = order;
    while (o < MAX_ORDER && list_empty(&free_area[o])) o++;
    if (o == MAX_ORDER) return nullptr;
    p = list_first_entry(&free_area[o], struct page, lru);
    list_del_init(&p->lru);
    clear_flag(p, PG_buddy);
    unsigned long pfn = page_to_pfn(p);
    // Taking one frame from an order-3 block at 8 gives back 12 at order 2, 10 at order 1 and 9 at
    // order 0, and keeps 8.
    while (o > order) {  // split, giving back the upper halves
      o--;
      struct page *half = &mem_map[pfn + (1UL << o)];
      half->order = o;
      set_flag(half, PG_buddy);
      list_add(&half->lru, &free_area[o]);
    }
  }
  for (unsigned long i = 0; i < (1UL << order); i++) {
    struct page *q = p + i;
    q->flags = 0;
    atomic_set(&q->_count, i == 0 ? 1 : 0);
    atomic_set(&q->_mapcount, -1);
    atomic_set(&q->pfnmaps, 0);
    q->mapping = nullptr;
    q->index = 0;
    q->private_ = 0;
  }
  // put_page relies on this order to free the whole block.
  p->order = order;
  memset(page_address(p), (gfp & __GFP_ZERO) ? 0 : POISON_FREE_PAGE, PAGE_SIZE << order);
  frames_in_use += 1UL << order;
  khost::mem_record(p, "page", PAGE_SIZE << order, loc);
  return p;
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order, const khost_loc &loc) {
  struct page *p = alloc_pages(gfp, order, loc);
  return p ? (unsigned long)page_address(p) : 0;
}

// Drops one reference; only the last one frees. The order must match the allocation, since it sets
// how many frames are checked, poisoned and returned.
void __free_pages(struct page *page, unsigned int order) {
  if (!page) return;
  if (test_flag(page, PG_bad)) return;  // quarantined
  if (!atomic_dec_and_test(&page->_count)) return;
  for (unsigned long i = 0; i < (1UL << order); i++) {
    struct page *q = page + i;
    if (page_mapped(q) || atomic_read(&q->pfnmaps) > 0) {
      bad_pages++;
      printk(KERN_EMERG "BUG: Bad page state in process %s pfn:%05lx: freed while mapped (mapcount %d, pfn maps %d)\n",
             current->comm, page_to_pfn(q), page_mapcount(q), atomic_read(&q->pfnmaps));
      dump_stack();
      // Keep the frame out of circulation: whoever maps it still sees its data.
      set_flag(page, PG_bad);
      khost::mem_forget(page, "page");
      frames_in_use -= 1UL << order;
      return;
    }
  }
  khost::mem_forget(page, "page");
  // Poisoning comes before the block is listed; afterwards another thread could already own the
  // frames.
  memset(page_address(page), POISON_FREE_PAGE, PAGE_SIZE << order);
  frames_in_use -= 1UL << order;
  std::lock_guard lk(zone_mutex);
  free_one_block(page_to_pfn(page), order);
}

void put_page(struct page *page) {
  if (test_flag(page, PG_bad)) return;
  __free_pages(page, page->order);
}

void free_pages(unsigned long addr, unsigned int order) {
  if (addr) __free_pages(virt_to_page((void *)addr), order);
}
