// Memory-mapped registers. The BAR window's host image is reserved without access: ioremap
// hands out addresses in it, a direct dereference faults, and the accessors decode the address
// to the model that registered the range.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sys/mman.h>
#include "asm/io.h"
#include "linux/khost.h"
#include "linux/khost_dev.h"
#include "linux/printk.h"

namespace {
// Gives simulated devices a window of registers: a model registers a physical range with its read
// and write functions, and ioremap turns a physical address into a host address by adding
// kHostImage. An accessor subtracts it again, finds the range and calls the model with the offset.
// mmio_mutex is held shared through that call and exclusively to change the map, so a model must
// not register or unregister a range from inside its own read or write.
constexpr uintptr_t kHostImage = 0x3a0000000000UL;  // host address of physical 0 of the window's image
struct region {
  u64 len;
  const khost_io_ops *ops;
  void *ctx;
  u64 cost_ns;
};
std::shared_mutex mmio_mutex;  // shared while an access runs in a model
std::map<u64, region> regions;
std::mutex logged_mutex;
std::set<u64> logged;

void reserve_image() {
  static std::once_flag once;
  std::call_once(once, [] {
    void *m = mmap((void *)(kHostImage + KHOST_MMIO_BASE), KHOST_MMIO_SIZE, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED) printk(KERN_WARNING "khost: cannot reserve the MMIO window's host image\n");
  });
}

void log_once(const char *what, u64 phys) {
  std::lock_guard lk(logged_mutex);
  // The key is the address alone, so a read and a later write of the same empty address give one
  // line between them.
  if (logged.insert(phys).second)
    printk(KERN_WARNING "khost: %s %#llx: no device there\n", what, (unsigned long long)phys);
}

// The region holding phys (mmio_mutex held), or null; off is set to the offset inside it.
const region *lookup(u64 phys, int size, u64 *off) {
  auto it = regions.upper_bound(phys);
  if (it == regions.begin()) return nullptr;
  --it;
  // The whole access has to fit: in a region of 0x1000 bytes, four bytes at 0xffc pass and four at
  // 0xffe do not. off stays unset on null.
  if (phys + size > it->first + it->second.len) return nullptr;
  *off = phys - it->first;
  return &it->second;
}

bool decode(const volatile void *addr, u64 *phys) {
  uintptr_t a = (uintptr_t)addr;
  if (a < kHostImage + KHOST_MMIO_BASE || a >= kHostImage + KHOST_MMIO_BASE + KHOST_MMIO_SIZE) return false;
  *phys = a - kHostImage;
  return true;
}
}  // namespace

static std::atomic<long> live_mappings;  // ioremap calls not yet undone

void __iomem *ioremap(u64 phys, unsigned long size) {
  if (phys < KHOST_MMIO_BASE || phys + size > KHOST_MMIO_BASE + KHOST_MMIO_SIZE || !size) {
    printk(KERN_ERR "ioremap: %#llx+%#lx is not device memory\n", (unsigned long long)phys, size);
    return nullptr;
  }
  // An injected failure comes before the count, so khost_ioremap_live stays balanced.
  if (khost_should_fail("ioremap", size)) return nullptr;
  reserve_image();
  live_mappings++;
  return (void __iomem *)(kHostImage + phys);
}

void __iomem *ioremap_nocache(u64 phys, unsigned long size) { return ioremap(phys, size); }
void iounmap(volatile void __iomem *addr) {
  if (addr) live_mappings--;
}
long khost_ioremap_live(void) { return live_mappings.load(); }

u64 khost_mmio_read(const volatile void __iomem *addr, int size) {
  u64 phys, off, v = ~0ULL, cost = 0;
  if (!decode(addr, &phys)) {
    printk(KERN_ERR "khost: MMIO read of %p, not an ioremap address\n", (const void *)addr);
    return v >> (64 - 8 * size);
  }
  {
    std::shared_lock lk(mmio_mutex);
    if (const region *r = lookup(phys, size, &off)) {
      v = r->ops->read(r->ctx, off, size);
      cost = r->cost_ns;
    } else {
      // The message needs nothing from the map, so the lock is not held over the printk.
      lk.unlock();
      log_once("MMIO read of", phys);
    }
  }
  if (cost) khost_charge_time(cost);
  // Bits beyond the access are cut, so an empty address reads as all ones of its width, 0xffff for
  // two bytes. Size 8 is apart because shifting a 64-bit value by 64 is undefined.
  return size == 8 ? v : v & ((1ULL << (8 * size)) - 1);
}

void khost_mmio_write(volatile void __iomem *addr, u64 value, int size) {
  u64 phys, off, cost = 0;
  if (!decode(addr, &phys)) {
    printk(KERN_ERR "khost: MMIO write of %p, not an ioremap address\n", (const void *)addr);
    return;
  }
  {
    std::shared_lock lk(mmio_mutex);
    if (const region *r = lookup(phys, size, &off)) {
      r->ops->write(r->ctx, off, value, size);
      cost = r->cost_ns;
    } else {
      lk.unlock();
      log_once("MMIO write of", phys);
    }
  }
  if (cost) khost_charge_time(cost);
}

// Rounds len up to a power of two of at least 4096 (5000 gives 8192) and tries the window in steps
// of that size; 0 means no room. Nothing is reserved: the range is taken only by
// khost_mmio_register, which checks for overlap again.
u64 khost_mmio_alloc(u64 len) {
  u64 size = 4096;
  while (size < len) size <<= 1;
  std::shared_lock lk(mmio_mutex);
  for (u64 at = KHOST_MMIO_BASE; at + size <= KHOST_MMIO_BASE + KHOST_MMIO_SIZE; at += size) {
    bool clash = false;
    for (auto &[start, r] : regions)
      if (start < at + size && at < start + r.len) clash = true;
    if (!clash) return at;
  }
  return 0;
}

int khost_mmio_register(u64 phys, u64 len, const struct khost_io_ops *ops, void *ctx, u64 cost_ns) {
  if (phys < KHOST_MMIO_BASE || phys + len > KHOST_MMIO_BASE + KHOST_MMIO_SIZE) return -EINVAL;
  std::unique_lock lk(mmio_mutex);
  for (auto &[start, r] : regions)
    if (start < phys + len && phys < start + r.len) return -EBUSY;
  // Only the pointers are kept, so ops and ctx must live until the range is unregistered.
  regions[phys] = region{len, ops, ctx, cost_ns};
  return 0;
}

void khost_mmio_unregister(u64 phys) {
  // The exclusive lock waits for accesses still running in a model; once this returns, none can
  // reach its ctx through the map.
  std::unique_lock lk(mmio_mutex);
  regions.erase(phys);
}
