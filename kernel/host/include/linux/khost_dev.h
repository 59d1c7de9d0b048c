#pragma once
// What device models and tests use and no platform kernel has: interrupt lines to raise,
// device time, and the registry of device models whose work runs at device points.
#include <string>
#include <vector>
#include "linux/types.h"
#include "linux/interrupt.h"

// Interrupt lines. A model raises a line; the handlers run at the next device point where the
// context takes interrupts (no lock held, interrupts and preemption on), in the idle step or
// in khost_run_devices; a disabled line keeps it pending.
#define KHOST_NR_IRQS 1024
unsigned int khost_irq_alloc(void);  // a free line number (from 32), for a device's INTx, MSI or MSI-X
void khost_irq_free(unsigned int irq);
void khost_irq_raise(unsigned int irq);
void khost_irq_lower(unsigned int irq);  // a raise not yet delivered is withdrawn
// Raises the line and runs its handlers now, in hard-IRQ context on the line's CPU (enabled
// lines only), one at a time: each handler's name and result.
struct khost_irq_result {
  std::string name;
  irqreturn_t ret;
  bool operator==(const khost_irq_result &) const = default;
};
std::vector<khost_irq_result> khost_raise_irq(unsigned int irq);
bool khost_irq_pending(unsigned int irq);
bool khost_irq_deliver(void);  // delivers pending lines now if the context allows; true if any ran
struct khost_irq_counts {
  unsigned long raised, delivered;  // delivered: times the handlers ran
  unsigned long handled, none;      // per handler call
};
khost_irq_counts khost_irq_stats(unsigned int irq);
khost_irq_counts khost_irq_action_stats(unsigned int irq, void *dev_id);
int khost_irq_cpu(unsigned int irq);

// Device models. step does one unit of pending work and says whether it did any; deadline
// gives the end of a busy period (a virtual deadline for idle advance).
struct khost_device {
  const char *name;
  bool (*step)(struct khost_device *d);
  bool (*deadline)(struct khost_device *d, unsigned long *jiffies_due);  // may be null
  void *ctx;
  // stand-in bookkeeping
  int registered;
};
void khost_device_add(struct khost_device *d);  // real time: the device gets its own thread
void khost_device_remove(struct khost_device *d);
void khost_device_kick(struct khost_device *d);  // real time: wakes the device's thread
// Charges a register access (virtual time), then runs device work and delivers interrupts.
void khost_charge_time(u64 ns);
bool khost_run_devices(void);                   // until nothing is left; true if anything ran
bool khost_run_device(struct khost_device *d);  // one step of one device

// Register files of models: memory-mapped (a physical range above RAM, reached through
// ioremap) and port ranges. Each access calls the model and charges cost_ns.
struct khost_io_ops {
  u64 (*read)(void *ctx, u64 offset, int size);
  void (*write)(void *ctx, u64 offset, u64 value, int size);
};
#define KHOST_MMIO_BASE 0xC0000000ULL  // the physical window of BARs
#define KHOST_MMIO_SIZE 0x40000000ULL
u64 khost_mmio_alloc(u64 len);  // a free window range aligned to its (power of two) size; 0 if none
int khost_mmio_register(u64 phys, u64 len, const struct khost_io_ops *ops, void *ctx, u64 cost_ns);
void khost_mmio_unregister(u64 phys);  // waits for accesses in progress
long khost_ioremap_live(void);         // mappings made and not yet unmapped
int khost_ioport_register(unsigned int base, unsigned int len, const struct khost_io_ops *ops, void *ctx, u64 cost_ns);
void khost_ioport_unregister(unsigned int base);
unsigned long khost_ioport_accesses(unsigned int base);  // of the range registered at base

// PCI functions of the board. A BAR with a size gets a range of the MMIO window backed by its
// register file; the function gets an INTx line, and MSI or MSI-X vectors when it has them.
struct pci_dev;
struct khost_pci_bar {
  u64 size;  // 0: no BAR
  const struct khost_io_ops *ops;
  void *ctx;
  u64 cost_ns;
};
struct khost_pci_desc {
  unsigned int bus, devfn;
  u16 vendor, device, subsystem_vendor, subsystem_device;
  u32 class_;
  u8 revision;
  struct khost_pci_bar bars[6];
  bool msi;
  int msix_vectors;  // 0: no MSI-X
  void *model;
};
struct pci_dev *khost_pci_add(const struct khost_pci_desc *desc);
void khost_pci_remove(struct pci_dev *dev);  // hot removal: the driver's remove, then gone
// The line the function raises for MSI-X entry n, or its INTx or MSI line (entry -1).
unsigned int khost_pci_irq(struct pci_dev *dev, int entry);
long khost_pci_refs(void);  // pci_dev_get references not yet put
