// Port I/O: the tree's only inb/outb. Ports reach the models that registered their ranges,
// counted per range and charged to device time; an unclaimed port reads all ones and is
// logged once. No real port is ever touched.
#include <map>
#include <mutex>
#include <set>
#include "asm/io.h"
#include "linux/khost_dev.h"
#include "linux/printk.h"

namespace {
struct range {
  unsigned int len;
  const khost_io_ops *ops;
  void *ctx;
  u64 cost_ns;
  unsigned long accesses;
};
std::mutex port_mutex;  // held across the model's call: port accesses are rare and short
std::map<unsigned int, range> ranges;
std::set<unsigned int> logged;

// Calls fn on the range holding port (port_mutex held); false if none does.
template <typename Fn>
bool with_range(unsigned int port, int size, Fn fn) {
  auto it = ranges.upper_bound(port);
  if (it == ranges.begin()) return false;
  --it;
  if (port + size > it->first + it->second.len) return false;
  it->second.accesses++;
  fn(it->second, port - it->first);
  return true;
}

void unclaimed(unsigned int port, bool write) {
  if (logged.insert(port).second)
    printk(KERN_WARNING "khost: port %#x %s: no device there\n", port, write ? "written" : "read");
}
}  // namespace

u32 khost_port_in(unsigned int port, int size) {
  u32 v = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
  u64 cost = 0;
  {
    std::lock_guard lk(port_mutex);
    if (!with_range(port, size, [&](range &r, unsigned int off) {
          v = (u32)r.ops->read(r.ctx, off, size);
          cost = r.cost_ns;
        }))
      unclaimed(port, false);
  }
  if (cost) khost_charge_time(cost);
  return v;
}

void khost_port_out(unsigned int port, u32 value, int size) {
  u64 cost = 0;
  {
    std::lock_guard lk(port_mutex);
    if (!with_range(port, size, [&](range &r, unsigned int off) {
          r.ops->write(r.ctx, off, value, size);
          cost = r.cost_ns;
        }))
      unclaimed(port, true);
  }
  if (cost) khost_charge_time(cost);
}

int khost_ioport_register(unsigned int base, unsigned int len, const struct khost_io_ops *ops, void *ctx, u64 cost_ns) {
  std::lock_guard lk(port_mutex);
  for (auto &[start, r] : ranges)
    if (start < base + len && base < start + r.len) return -EBUSY;
  ranges[base] = range{len, ops, ctx, cost_ns, 0};
  return 0;
}

void khost_ioport_unregister(unsigned int base) {
  std::lock_guard lk(port_mutex);
  ranges.erase(base);
}

unsigned long khost_ioport_accesses(unsigned int base) {
  std::lock_guard lk(port_mutex);
  auto it = ranges.find(base);
  return it == ranges.end() ? 0 : it->second.accesses;
}
