// The scripted SAS controller: devices by handle, each on a phy of the host or of an
// expander that sits on a host phy, answering device pages; inserts and pulls go to the
// driver's event sink.
#include <map>
#include <mutex>
#include "linux/khost_sas.h"

// Keeps a map of devices keyed by handle, with one mutex guarding both lookups and changes.
// Placing checks a page against the topology and stores it under a fresh handle; inserting does
// the same and then reports an event, and pulling erases the entry and reports one. Events are
// filled in under the lock but delivered after it is released, so a sink may call back into the
// queries without deadlocking on the non-recursive mutex. Handle 0 stands for the host as a parent
// and for failure or "nothing there" as a result.
struct khost_sas_ioc {
  std::mutex mu;
  unsigned int host_phys;
  u16 next_handle = 9;  // the controller's own handles come first
  std::map<u16, khost_sas_device_page> devices;
  void (*sink)(void *, const khost_sas_event &) = nullptr;
  void *sink_ctx = nullptr;
};

namespace {
bool is_expander(const khost_sas_device_page &p) {
  u32 type = p.device_info & KHOST_SAS_TYPE_MASK;
  return type == KHOST_SAS_EDGE_EXPANDER || type == KHOST_SAS_FANOUT_EXPANDER;
}

// An unknown handle or an end device has 0 phys, so the range check in place() rejects every phy
// number under such a parent.
unsigned int phys_of(khost_sas_ioc *ioc, u16 parent) {
  if (!parent) return ioc->host_phys;
  auto it = ioc->devices.find(parent);
  return it != ioc->devices.end() && is_expander(it->second) ? it->second.num_phys : 0;
}

u16 attached_at(khost_sas_ioc *ioc, u16 parent, u8 phy) {
  for (auto &[h, d] : ioc->devices)
    if (d.parent_handle == parent && d.phy_num == phy) return h;
  return 0;
}

u16 place(khost_sas_ioc *ioc, khost_sas_device_page page) {
  if (page.phy_num >= phys_of(ioc, page.parent_handle) || attached_at(ioc, page.parent_handle, page.phy_num)) return 0;
  // The parent surely exists here, because phys_of() gave it phys; otherwise operator[] would add
  // an empty entry to the map.
  if (page.parent_handle && ioc->devices[page.parent_handle].parent_handle) return 0;  // one expander level
  if (is_expander(page) && page.parent_handle) return 0;
  // Among end devices a channel and id pair stays unique, so the lookup by id has at most one
  // match. Expanders are left out on both sides.
  for (auto &[h, d] : ioc->devices)
    if (!is_expander(page) && !is_expander(d) && d.channel == page.channel && d.id == page.id) return 0;
  page.handle = ioc->next_handle++;
  ioc->devices[page.handle] = page;
  return page.handle;
}

void notify(khost_sas_ioc *ioc, const khost_sas_event &ev) {
  if (ioc->sink) ioc->sink(ioc->sink_ctx, ev);
}
}  // namespace

struct khost_sas_ioc *khost_sas_ioc_new(unsigned int host_phys) {
  auto *ioc = new khost_sas_ioc;
  ioc->host_phys = host_phys;
  return ioc;
}

void khost_sas_ioc_free(struct khost_sas_ioc *ioc) { delete ioc; }

u16 khost_sas_place(struct khost_sas_ioc *ioc, khost_sas_device_page page) {
  std::lock_guard<std::mutex> g(ioc->mu);
  return place(ioc, page);
}

u16 khost_sas_insert(struct khost_sas_ioc *ioc, khost_sas_device_page page) {
  khost_sas_event ev{};
  {
    std::lock_guard<std::mutex> g(ioc->mu);
    u16 h = place(ioc, page);
    // A refused page leaves the map unchanged and sends no event.
    if (!h) return 0;
    ev = {true, page.channel, page.id, h, page.sas_address};
  }
  notify(ioc, ev);
  return ev.handle;
}

void khost_sas_pull(struct khost_sas_ioc *ioc, u16 handle) {
  khost_sas_event ev{};
  {
    std::lock_guard<std::mutex> g(ioc->mu);
    auto it = ioc->devices.find(handle);
    if (it == ioc->devices.end()) return;
    // The event is copied out before the erase, which invalidates the iterator.
    ev = {false, it->second.channel, it->second.id, handle, it->second.sas_address};
    ioc->devices.erase(it);
  }
  notify(ioc, ev);
}

unsigned int khost_sas_num_phys(struct khost_sas_ioc *ioc, u16 parent) {
  std::lock_guard<std::mutex> g(ioc->mu);
  return phys_of(ioc, parent);
}

u16 khost_sas_attached(struct khost_sas_ioc *ioc, u16 parent, u8 phy) {
  std::lock_guard<std::mutex> g(ioc->mu);
  return attached_at(ioc, parent, phy);
}

bool khost_sas_device_pg0(struct khost_sas_ioc *ioc, u16 handle, khost_sas_device_page *out) {
  std::lock_guard<std::mutex> g(ioc->mu);
  auto it = ioc->devices.find(handle);
  if (it == ioc->devices.end()) return false;
  *out = it->second;
  return true;
}

bool khost_sas_device_pg0_by_id(struct khost_sas_ioc *ioc, u8 channel, u8 id, khost_sas_device_page *out) {
  std::lock_guard<std::mutex> g(ioc->mu);
  for (auto &[h, d] : ioc->devices)
    if (!is_expander(d) && d.channel == channel && d.id == id) {
      *out = d;
      return true;
    }
  return false;
}

void khost_sas_set_event_sink(struct khost_sas_ioc *ioc, void (*sink)(void *, const khost_sas_event &), void *ctx) {
  std::lock_guard<std::mutex> g(ioc->mu);
  ioc->sink = sink;
  ioc->sink_ctx = ctx;
}
