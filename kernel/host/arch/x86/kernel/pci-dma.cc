// DMA mappings and the checked accesses of device models. Live streaming mappings and
// coherent buffers are kept by bus address; a bounce mapping copies between host memory and
// its frames at map, unmap and sync, as the direction asks. Retired bounce ranges are kept (the
// most recent ones, while their frames stay free) so that a device still using one is reported.
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include "linux/dma-mapping.h"
#include "linux/khost_dma.h"
#include "linux/khost.h"
#include "linux/init.h"
#include "linux/mm.h"
#include "linux/printk.h"
#include "linux/skbuff.h"

namespace {
struct mapping {
  size_t len;
  enum dma_data_direction dir;
  bool coherent;
  void *host;           // bounced: the host memory it stands for
  struct page *frames;  // bounced or coherent: the frames it owns
};
std::mutex dma_mutex;
std::multimap<u64, mapping> live;  // by bus address
size_t longest;                    // the longest mapping made: how far back a lookup looks
std::deque<std::pair<u64, size_t>> retired;
constexpr size_t kRetiredKept = 1024;
std::atomic<unsigned long> reports{0}, bounced{0};
std::atomic<long> nr_streaming{0}, nr_coherent{0};
std::atomic<bool> checking{true};

unsigned int order_for(size_t bytes) {
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < bytes) order++;
  return order;
}

bool copies_to_device(enum dma_data_direction dir) { return dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL; }
bool copies_from_device(enum dma_data_direction dir) { return dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL; }

void report(const char *fmt, unsigned long long v) {
  reports++;
  char line[160];
  snprintf(line, sizeof(line), fmt, v);
  printk(KERN_ERR "khost: %s\n", line);
}

// The live mapping holding [addr, addr + len), or end. (dma_mutex held)
std::multimap<u64, mapping>::iterator find_holding(u64 addr, size_t len) {
  auto it = live.upper_bound(addr);
  while (it != live.begin()) {
    --it;
    if (it->first + longest < addr) break;
    if (it->first <= addr && addr + len <= it->first + it->second.len) return it;
  }
  return live.end();
}

u64 add_mapping(u64 addr, const mapping &m) {
  std::lock_guard lk(dma_mutex);
  live.emplace(addr, m);
  if (m.len > longest) longest = m.len;
  (m.coherent ? nr_coherent : nr_streaming)++;
  return addr;
}

dma_addr_t map_phys(u64 phys, size_t size, enum dma_data_direction dir) {
  if (khost_should_fail("dma", size)) return DMA_ERROR_CODE;
  return add_mapping(phys, mapping{size, dir, false, nullptr, nullptr});
}

// Takes the streaming mapping made at addr for size bytes out of the table.
bool take_mapping(u64 addr, size_t size, mapping *out) {
  std::lock_guard lk(dma_mutex);
  auto range = live.equal_range(addr);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.coherent || it->second.len != size) continue;
    *out = it->second;
    live.erase(it);
    nr_streaming--;
    if (out->frames) {
      retired.emplace_back(addr, size);
      if (retired.size() > kRetiredKept) retired.pop_front();
    }
    return true;
  }
  return false;
}

void unmap(u64 addr, size_t size, enum dma_data_direction) {
  mapping m;
  if (!take_mapping(addr, size, &m)) {
    reports++;
    printk(KERN_ERR
           "khost: DMA-API: device driver frees DMA memory it has not allocated [device address=%#llx] "
           "[size=%zu bytes]\n",
           (unsigned long long)addr, size);
    return;
  }
  if (!m.frames) return;
  if (copies_from_device(m.dir)) {
    memcpy(m.host, page_address(m.frames), m.len);
    bounced += m.len;
  }
  __free_pages(m.frames, order_for(m.len));
}

void sync(u64 addr, size_t size, bool for_device) {
  std::lock_guard lk(dma_mutex);
  auto it = find_holding(addr, size);
  if (it == live.end() || !it->second.frames || it->second.coherent) return;
  mapping &m = it->second;
  unsigned char *frames = (unsigned char *)page_address(m.frames) + (addr - it->first);
  unsigned char *host = (unsigned char *)m.host + (addr - it->first);
  if (for_device && copies_to_device(m.dir)) {
    memcpy(frames, host, size);
    bounced += size;
  } else if (!for_device && copies_from_device(m.dir)) {
    memcpy(host, frames, size);
    bounced += size;
  }
}

// Whether a model may touch [addr, addr + len); reports what it may not.
bool access_ok(u64 addr, size_t len, bool write) {
  if (!checking) return addr + len <= ((u64)max_pfn << PAGE_SHIFT);
  if (addr + len < addr || addr + len > ((u64)max_pfn << PAGE_SHIFT)) {
    report("DMA outside RAM at %#llx", (unsigned long long)addr);
    return false;
  }
  std::lock_guard lk(dma_mutex);
  if (find_holding(addr, len) != live.end()) return true;
  // A retired bounce range counts while its frames are still free; once they are handed out
  // again they belong to their new owner.
  for (auto it = retired.begin(); it != retired.end();) {
    auto [start, n] = *it;
    if (!(addr < start + n && start < addr + len)) {
      ++it;
    } else if (khost_pfn_free(start >> PAGE_SHIFT)) {
      report("DMA through an unmapped bounce buffer at %#llx", (unsigned long long)addr);
      return false;
    } else {
      it = retired.erase(it);
    }
  }
  for (u64 pfn = addr >> PAGE_SHIFT; pfn <= (addr + len - 1) >> PAGE_SHIFT; pfn++)
    if (khost_pfn_free(pfn)) {
      report(write ? "DMA to free frame pfn %llu" : "DMA from free frame pfn %llu", (unsigned long long)pfn);
      return false;
    }
  return true;
}
}  // namespace

void *dma_alloc_coherent(struct device *, size_t size, dma_addr_t *handle, gfp_t gfp) {
  struct page *p = alloc_pages(gfp | __GFP_ZERO, order_for(size));
  if (!p) return nullptr;
  *handle = add_mapping(page_to_pfn(p) << PAGE_SHIFT, mapping{size, DMA_BIDIRECTIONAL, true, nullptr, p});
  return page_address(p);
}

void dma_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t handle) {
  struct page *frames = nullptr;
  {
    std::lock_guard lk(dma_mutex);
    auto range = live.equal_range(handle);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.coherent && page_address(it->second.frames) == vaddr) {
        frames = it->second.frames;
        live.erase(it);
        nr_coherent--;
        break;
      }
  }
  if (!frames) {
    reports++;
    printk(KERN_ERR "khost: DMA-API: device driver frees coherent memory it has not allocated [device address=%#llx]\n",
           (unsigned long long)handle);
    return;
  }
  __free_pages(frames, order_for(size));
}

dma_addr_t dma_map_single(struct device *, void *ptr, size_t size, enum dma_data_direction dir) {
  if (khost_direct_mapped(ptr)) return map_phys(virt_to_phys(ptr), size, dir);
  if (khost_should_fail("dma", size)) return DMA_ERROR_CODE;
  struct page *frames = alloc_pages(GFP_ATOMIC, order_for(size));
  if (!frames) return DMA_ERROR_CODE;
  if (copies_to_device(dir)) {
    memcpy(page_address(frames), ptr, size);
    bounced += size;
  }
  return add_mapping(page_to_pfn(frames) << PAGE_SHIFT, mapping{size, dir, false, ptr, frames});
}

void dma_unmap_single(struct device *, dma_addr_t addr, size_t size, enum dma_data_direction dir) {
  unmap(addr, size, dir);
}

dma_addr_t dma_map_page(struct device *, struct page *page, size_t offset, size_t size, enum dma_data_direction dir) {
  return map_phys((page_to_pfn(page) << PAGE_SHIFT) + offset, size, dir);
}

void dma_unmap_page(struct device *, dma_addr_t addr, size_t size, enum dma_data_direction dir) {
  unmap(addr, size, dir);
}

dma_addr_t skb_frag_dma_map(struct device *dev, const struct skb_frag_struct *frag, size_t offset, size_t size,
                            enum dma_data_direction dir) {
  return dma_map_page(dev, frag->page, frag->page_offset + offset, size, dir);
}

void dma_sync_single_for_cpu(struct device *, dma_addr_t addr, size_t size, enum dma_data_direction) {
  sync(addr, size, false);
}

void dma_sync_single_for_device(struct device *, dma_addr_t addr, size_t size, enum dma_data_direction) {
  sync(addr, size, true);
}

// Every mask that reaches all of RAM works (no bounce zones below it).
int dma_set_mask(struct device *dev, u64 mask) {
  if (!dev->dma_mask || mask < ((u64)max_pfn << PAGE_SHIFT) - 1) return -EIO;
  *dev->dma_mask = mask;
  return 0;
}

int dma_set_coherent_mask(struct device *dev, u64 mask) {
  if (mask < ((u64)max_pfn << PAGE_SHIFT) - 1) return -EIO;
  dev->coherent_dma_mask = mask;
  return 0;
}

int khost_dma_read(u64 addr, void *buf, size_t len) {
  if (!len) return 0;
  if (!access_ok(addr, len, false)) return -EFAULT;
  memcpy(buf, phys_to_virt(addr), len);
  return 0;
}

int khost_dma_write(u64 addr, const void *buf, size_t len) {
  if (!len) return 0;
  if (!access_ok(addr, len, true)) return -EFAULT;
  memcpy(phys_to_virt(addr), buf, len);
  return 0;
}

void khost_dma_check(bool on) { checking = on; }
unsigned long khost_dma_reports(void) { return reports.load(); }
unsigned long khost_dma_bounced_bytes(void) { return bounced.load(); }
long khost_dma_live_mappings(void) { return nr_streaming.load(); }
long khost_dma_live_coherent(void) { return nr_coherent.load(); }

static int __init dma_init(void) {
  khost_register_leak_probe("dma_mappings", khost_dma_live_mappings);
  khost_register_leak_probe("dma_coherent", khost_dma_live_coherent);
  return 0;
}
core_initcall(dma_init);
