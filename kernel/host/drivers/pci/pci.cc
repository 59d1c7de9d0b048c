// The PCI layer: functions added by the board in bus order, drivers matched by id table,
// config space with the model's per-offset callbacks, BARs, MSI and MSI-X, references.
#include <cstdio>
#include <cstring>
#include <mutex>
#include "linux/module.h"
#include "linux/pci.h"
#include "linux/khost.h"
#include "kernel/khost_internal.h"
#include "linux/khost_dev.h"
#include "linux/init.h"
#include "linux/printk.h"
#include "linux/slab.h"

namespace {
// Devices and drivers meet here from either side: khost_pci_add offers a new device to the known
// drivers, and pci_register_driver offers a new driver to the known devices, both through
// probe_one under pci_mutex. Config accesses go through cfg_read and cfg_write, which prefer a
// callback set for the offset and otherwise use the bytes in dev->config. A device starts with one
// reference for its place on the list. Lookups add counted ones, so its memory can outlive
// khost_pci_remove until the last pci_dev_put. The lock must be recursive because a probe may call
// back into the lookups on the same thread.
std::recursive_mutex pci_mutex;  // the device and driver lists; probe may look up devices
LIST_HEAD(pci_devices);          // in bus order
LIST_HEAD(pci_drivers);
// Counts only references taken with pci_dev_get and returned with pci_dev_put; the one a device is
// created with is not in it.
std::atomic<long> refs{0};

bool id_matches(const struct pci_device_id *id, const struct pci_dev *dev) {
  // PCI_ANY_ID accepts anything in its field. The class is compared only in the bits of
  // class_mask: class 0x010000 with mask 0xffff00 rejects a device of class 0x010700, as the XOR
  // leaves 0x000700. A zero mask accepts any class.
  return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
         (id->device == PCI_ANY_ID || id->device == dev->device) &&
         (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
         (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
         !((id->class_ ^ dev->class_) & id->class_mask);
}

const struct pci_device_id *match(const struct pci_driver *drv, const struct pci_dev *dev) {
  // The table ends at an entry whose vendor, subvendor and class_mask are all zero. A driver
  // without a table matches nothing.
  for (const struct pci_device_id *id = drv->id_table; id && (id->vendor || id->subvendor || id->class_mask); id++)
    if (id_matches(id, dev)) return id;
  return nullptr;
}

// Callers hold pci_mutex. A device that is already bound or being removed is passed over, so the
// first driver whose probe succeeds keeps it.
void probe_one(struct pci_driver *drv, struct pci_dev *dev) {
  if (dev->driver || dev->removed) return;
  const struct pci_device_id *id = match(drv, dev);
  if (!id) return;
  // Set before probe runs, so that the driver sees itself as bound; a failed probe takes it back
  // and leaves the device open to other drivers.
  dev->driver = drv;
  int err = drv->probe(dev, id);
  if (err) {
    dev->driver = nullptr;
    // -ENODEV is a driver's way of declining a device, so it is not logged as a failure.
    if (err != -ENODEV) printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev->name, err);
  }
}

void unbind(struct pci_dev *dev) {
  struct pci_driver *drv = dev->driver;
  if (!drv) return;
  // The driver's remove runs while dev->driver and its drvdata are still set, because it usually
  // needs them to find its own state.
  if (drv->remove) drv->remove(dev);
  dev->driver = nullptr;
  pci_set_drvdata(dev, nullptr);
}

void put_cfg(struct pci_dev *dev, int where, u32 v, int size) {
  // Little-endian, as PCI config space is: 0x12345678 with size 4 is stored as 78 56 34 12. It
  // writes the bytes directly and bypasses the write callbacks.
  for (int i = 0; i < size; i++) dev->config[where + i] = (u8)(v >> (8 * i));
}

int cfg_read(struct pci_dev *dev, int where, int size, u32 *val) {
  // The whole access must fit in 256 bytes: a 2-byte read at 254 passes and one at 255 fails,
  // leaving *val untouched.
  if (where < 0 || where + size > 256) return -EINVAL;
  if (khost_should_fail("pci-config", size)) {
    *val = ~0u >> (32 - 8 * size);  // a failed read returns all ones, as a master abort
    return -EIO;
  }
  // The callback is looked up by the first offset only, so an access that starts below a hooked
  // offset and runs over it reads the stored bytes.
  if (dev->cfg_read[where]) return dev->cfg_read[where](dev, where, size, val);
  u32 v = 0;
  for (int i = 0; i < size; i++) v |= (u32)dev->config[where + i] << (8 * i);
  *val = v;
  return 0;
}

int cfg_write(struct pci_dev *dev, int where, int size, u32 val) {
  if (where < 0 || where + size > 256) return -EINVAL;
  if (khost_should_fail("pci-config", size)) return -EIO;
  if (dev->cfg_write[where]) return dev->cfg_write[where](dev, where, size, val);
  put_cfg(dev, where, val, size);
  return 0;
}

// Read, modify and write through the config callbacks, so a model that hooks PCI_COMMAND sees the
// change. A bit in both set and clear ends up clear.
void set_command(struct pci_dev *dev, u16 set, u16 clear) {
  u32 cmd;
  cfg_read(dev, PCI_COMMAND, 2, &cmd);
  cfg_write(dev, PCI_COMMAND, 2, (cmd | set) & ~clear);
}
}  // namespace

struct pci_dev *khost_pci_add(const struct khost_pci_desc *d) {
  auto *dev = (struct pci_dev *)kzalloc(sizeof(struct pci_dev), GFP_KERNEL);
  if (!dev) return nullptr;
  dev->bus_nr = d->bus;
  dev->devfn = d->devfn;
  dev->vendor = d->vendor;
  dev->device = d->device;
  dev->subsystem_vendor = d->subsystem_vendor;
  dev->subsystem_device = d->subsystem_device;
  dev->class_ = d->class_;
  dev->revision = d->revision;
  dev->model = d->model;
  dev->msi_capable = d->msi;
  dev->msix_vectors = d->msix_vectors > 64 ? 64 : d->msix_vectors;
  snprintf(dev->name, sizeof(dev->name), "0000:%02x:%02x.%d", d->bus, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn));
  dev->dev.init_name = dev->name;
  dev->dev.dma_mask = &dev->dev.dma_mask_store;
  // The mask is stored in the device itself and dma_mask points at it; DMA starts out limited to
  // 32-bit addresses.
  dev->dev.dma_mask_store = DMA_BIT_MASK(32);
  dev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
  atomic_set(&dev->refcnt, 1);
  put_cfg(dev, PCI_VENDOR_ID, d->vendor, 2);
  put_cfg(dev, PCI_DEVICE_ID, d->device, 2);
  // The register holds the class in its upper 24 bits and the revision in the low byte: class
  // 0x010700 with revision 8 gives 0x01070008.
  put_cfg(dev, PCI_CLASS_REVISION, d->class_ << 8 | d->revision, 4);
  put_cfg(dev, PCI_SUBSYSTEM_VENDOR_ID, d->subsystem_vendor, 2);
  put_cfg(dev, PCI_SUBSYSTEM_ID, d->subsystem_device, 2);
  for (int bar = 0; bar < DEVICE_COUNT_RESOURCE; bar++) {
    const khost_pci_bar &b = d->bars[bar];
    if (!b.size) continue;
    u64 at = khost_mmio_alloc(b.size);
    // A BAR that can't be placed keeps its zeroed resource, so the later loops see no length and
    // no IORESOURCE_MEM flag and skip it. The device is still added.
    if (!at || khost_mmio_register(at, b.size, b.ops, b.ctx, b.cost_ns)) {
      printk(KERN_ERR "khost: no room for BAR %d of %s\n", bar, dev->name);
      continue;
    }
    struct resource *r = &dev->resource[bar];
    r->start = at;
    // The end is inclusive: 0x1000 bytes at 0xd0000000 end at 0xd0000fff.
    r->end = at + b.size - 1;
    r->name = dev->name;
    r->flags = IORESOURCE_MEM;
    put_cfg(dev, PCI_BASE_ADDRESS_0 + 4 * bar, (u32)at, 4);
  }
  // irq is the line a driver should request and changes when MSI is enabled; intx_irq keeps the
  // pin's line so that it can be restored and freed.
  dev->intx_irq = dev->irq = khost_irq_alloc();
  put_cfg(dev, PCI_INTERRUPT_LINE, dev->irq & 0xff, 1);
  put_cfg(dev, PCI_INTERRUPT_PIN, 1, 1);
  std::lock_guard lk(pci_mutex);
  // Finds the first device with a larger bus and devfn key and inserts before it. Bus 1, devfn
  // 0x10 gives 0x110. If there is none, pos stays at the list head and the device goes last.
  struct list_head *pos = &pci_devices;
  struct pci_dev *it;
  list_for_each_entry(it, &pci_devices, bus_list) if ((it->bus_nr << 8 | it->devfn) > (d->bus << 8 | d->devfn)) {
    pos = &it->bus_list;
    break;
  }
  list_add_tail(&dev->bus_list, pos);
  struct pci_driver *drv;
  list_for_each_entry(drv, &pci_drivers, node) probe_one(drv, dev);
  return dev;
}

void khost_pci_remove(struct pci_dev *dev) {
  {
    std::lock_guard lk(pci_mutex);
    // Marked before unbinding, so that probe_one refuses the device from here on, even if the
    // driver's remove leads to another probe attempt.
    dev->removed = 1;
    unbind(dev);
    // list_del_init leaves the node pointing at itself, which is how get_next recognizes a device
    // that has left the list.
    list_del_init(&dev->bus_list);
  }
  for (int bar = 0; bar < DEVICE_COUNT_RESOURCE; bar++)
    if (dev->resource[bar].flags & IORESOURCE_MEM) khost_mmio_unregister(dev->resource[bar].start);
  // Releases interrupts that the driver left enabled. This has to come after unbind, whose remove
  // callback may still use or disable them itself.
  if (dev->msix_enabled) pci_disable_msix(dev);
  if (dev->msi_enabled) pci_disable_msi(dev);
  khost_irq_free(dev->intx_irq);
  if (atomic_dec_and_test(&dev->refcnt)) kfree(dev);
}

unsigned int khost_pci_irq(struct pci_dev *dev, int entry) {
  // A negative entry asks for the line in current use, pin or MSI. Otherwise the result is that
  // MSI-X entry's vector, or 0 if MSI-X is off or the entry is out of range.
  if (entry < 0) return dev->irq;
  return dev->msix_enabled && entry < dev->msix_vectors ? dev->msix_irqs[entry] : 0;
}

long khost_pci_refs(void) { return refs.load(); }

// References that built-in drivers took at boot and keep for the kernel's life (a controller
// record that is never torn down) are not leaks: the clean check counts from the end of boot.
static long refs_at_boot;
namespace khost {
void pci_baseline() { refs_at_boot = refs.load(); }
}  // namespace khost
static long refs_since_boot(void) { return refs.load() - refs_at_boot; }

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev) {
  for (const struct pci_device_id *id = ids; id && (id->vendor || id->subvendor || id->class_mask); id++)
    if (id_matches(id, dev)) return id;
  return nullptr;
}

// Probe errors are logged, not returned: registration succeeds even when no device matches, and
// the driver stays listed for devices added later.
int pci_register_driver(struct pci_driver *drv) {
  std::lock_guard lk(pci_mutex);
  list_add_tail(&drv->node, &pci_drivers);
  struct pci_dev *dev;
  list_for_each_entry(dev, &pci_devices, bus_list) probe_one(drv, dev);
  return 0;
}

void pci_unregister_driver(struct pci_driver *drv) {
  std::lock_guard lk(pci_mutex);
  list_del_init(&drv->node);
  struct pci_dev *dev;
  list_for_each_entry(dev, &pci_devices, bus_list) if (dev->driver == drv) unbind(dev);
}

int pci_enable_device(struct pci_dev *dev) {
  // Enables nest, and only the first one writes the command register. The matching last disable
  // also turns off bus mastering.
  if (dev->enable_cnt++ == 0) set_command(dev, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 0);
  return 0;
}
int pci_enable_device_mem(struct pci_dev *dev) {
  if (dev->enable_cnt++ == 0) set_command(dev, PCI_COMMAND_MEMORY, 0);
  return 0;
}
void pci_disable_device(struct pci_dev *dev) {
  if (WARN_ON(dev->enable_cnt <= 0)) return;
  if (--dev->enable_cnt == 0) {
    set_command(dev, 0, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
    dev->is_busmaster = 0;
  }
}
void pci_set_master(struct pci_dev *dev) {
  set_command(dev, PCI_COMMAND_MASTER, 0);
  dev->is_busmaster = 1;
}
void pci_clear_master(struct pci_dev *dev) {
  set_command(dev, 0, PCI_COMMAND_MASTER);
  dev->is_busmaster = 0;
}

int pci_request_regions(struct pci_dev *dev, const char *name) {
  for (int bar = 0; bar < DEVICE_COUNT_RESOURCE; bar++) {
    if (!pci_resource_len(dev, bar)) continue;
    if (!request_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar), name)) {
      printk(KERN_WARNING "%s: BAR %d: can't reserve\n", dev->name, bar);
      // All or nothing: if BAR 2 is taken, the regions of BARs 0 and 1 are given back before
      // -EBUSY is returned.
      for (int b = 0; b < bar; b++)
        if (pci_resource_len(dev, b)) release_mem_region(pci_resource_start(dev, b), pci_resource_len(dev, b));
      return -EBUSY;
    }
  }
  dev->regions_held = 1;
  return 0;
}

void pci_release_regions(struct pci_dev *dev) {
  // The flag makes a release without a successful request, or a second release, do nothing.
  if (!dev->regions_held) return;
  for (int bar = 0; bar < DEVICE_COUNT_RESOURCE; bar++)
    if (pci_resource_len(dev, bar)) release_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
  dev->regions_held = 0;
}

void __iomem *pci_ioremap_bar(struct pci_dev *dev, int bar) {
  if (!(pci_resource_flags(dev, bar) & IORESOURCE_MEM)) {
    WARN_ON(1);
    return nullptr;
  }
  return ioremap_nocache(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
}

void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen) {
  unsigned long len = pci_resource_len(dev, bar);
  if (!len) return nullptr;
  // A maxlen of 0 maps the whole BAR; a larger value than the BAR's length is cut to that length.
  if (maxlen && len > maxlen) len = maxlen;
  return ioremap(pci_resource_start(dev, bar), len);
}

void pci_iounmap(struct pci_dev *, void __iomem *addr) { iounmap(addr); }

int pci_read_config_byte(struct pci_dev *dev, int where, u8 *val) {
  // Starting from 0 gives the caller 0 when the offset is out of range, while an injected failure
  // gives all ones in the width read.
  u32 v = 0;
  int r = cfg_read(dev, where, 1, &v);
  *val = (u8)v;
  return r;
}
int pci_read_config_word(struct pci_dev *dev, int where, u16 *val) {
  u32 v = 0;
  int r = cfg_read(dev, where, 2, &v);
  *val = (u16)v;
  return r;
}
int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val) { return cfg_read(dev, where, 4, val); }
int pci_write_config_byte(struct pci_dev *dev, int where, u8 val) { return cfg_write(dev, where, 1, val); }
int pci_write_config_word(struct pci_dev *dev, int where, u16 val) { return cfg_write(dev, where, 2, val); }
int pci_write_config_dword(struct pci_dev *dev, int where, u32 val) { return cfg_write(dev, where, 4, val); }

struct pci_dev *pci_dev_get(struct pci_dev *dev) {
  if (dev) {
    atomic_inc(&dev->refcnt);
    refs++;
  }
  return dev;
}

void pci_dev_put(struct pci_dev *dev) {
  if (!dev) return;
  refs--;
  if (atomic_dec_and_test(&dev->refcnt)) kfree(dev);
}

// The next device after from (whose reference goes) that matches; it comes with a reference.
template <typename Pred>
static struct pci_dev *get_next(struct pci_dev *from, Pred pred) {
  struct pci_dev *found = nullptr;
  {
    std::lock_guard lk(pci_mutex);
    // A null from starts at the head of the list, and so does a from that has since been removed,
    // as its node no longer leads anywhere.
    struct list_head *start = from && !list_empty(&from->bus_list) ? from->bus_list.next : pci_devices.next;
    for (struct list_head *p = start; p != &pci_devices; p = p->next) {
      struct pci_dev *dev = list_entry(p, struct pci_dev, bus_list);
      if (pred(dev)) {
        // The reference is taken under the lock, so the device can't be removed and freed between
        // being found and being returned.
        found = pci_dev_get(dev);
        break;
      }
    }
  }
  // Dropped last because this may free from, whose list node was needed above. A caller that loops
  // by passing back each result owes a pci_dev_put only if it stops early.
  pci_dev_put(from);
  return found;
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from) {
  return get_next(from, [&](struct pci_dev *d) {
    return (vendor == PCI_ANY_ID || d->vendor == vendor) && (device == PCI_ANY_ID || d->device == device);
  });
}

struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from) {
  // The full class value must be equal, programming interface included; there is no mask.
  return get_next(from, [&](struct pci_dev *d) { return d->class_ == class_; });
}

int pci_enable_msi(struct pci_dev *dev) {
  // MSI and MSI-X exclude each other, so one must be disabled before the other is enabled.
  if (!dev->msi_capable || dev->msi_enabled || dev->msix_enabled) return -EINVAL;
  unsigned int irq = khost_irq_alloc();
  if (!irq) return -ENOSPC;
  khost_irq_lower(dev->intx_irq);  // a function signalling by message no longer asserts its pin
  dev->irq = irq;
  dev->msi_enabled = 1;
  return 0;
}

void pci_disable_msi(struct pci_dev *dev) {
  if (!dev->msi_enabled) return;
  khost_irq_free(dev->irq);
  dev->irq = dev->intx_irq;
  dev->msi_enabled = 0;
}

int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec) {
  if (!entries || nvec < 1 || !dev->msix_vectors || dev->msi_enabled || dev->msix_enabled) return -EINVAL;
  // A positive result is the number of vectors available, not success: asking for 8 when there are
  // 4 returns 4, and the caller may try again with that.
  if (nvec > dev->msix_vectors) return dev->msix_vectors;
  // Every entry is checked for range and duplicates before any interrupt is allocated, so -EINVAL
  // leaves nothing to undo.
  for (int i = 0; i < nvec; i++) {
    if (entries[i].entry >= dev->msix_vectors) return -EINVAL;
    for (int j = 0; j < i; j++)
      if (entries[j].entry == entries[i].entry) return -EINVAL;
  }
  for (int i = 0; i < nvec; i++) {
    entries[i].vector = khost_irq_alloc();
    // Indexed by the table entry, not by the position in the request: entries 0 and 3 fill slots 0
    // and 3 and leave 1 and 2 at zero.
    dev->msix_irqs[entries[i].entry] = entries[i].vector;
  }
  khost_irq_lower(dev->intx_irq);
  dev->msix_enabled = 1;
  return 0;
}

void pci_disable_msix(struct pci_dev *dev) {
  if (!dev->msix_enabled) return;
  // Goes over the whole table and skips zero slots, because the enabled entries may be sparse.
  for (int i = 0; i < dev->msix_vectors; i++)
    if (dev->msix_irqs[i]) {
      khost_irq_free(dev->msix_irqs[i]);
      dev->msix_irqs[i] = 0;
    }
  dev->msix_enabled = 0;
}

static int __init pci_init(void) {
  khost_register_leak_probe("pci_dev_refs", refs_since_boot);
  return 0;
}
core_initcall(pci_init);

EXPORT_SYMBOL(pci_get_class);
EXPORT_SYMBOL(pci_dev_put);
