#pragma once
// PCI devices and drivers: ids, config space, BARs as claimed memory ranges of the MMIO layer,
// the interrupt line, MSI and MSI-X (3.10 forms). Devices come from the board's models.
// Left out: bridges and bus numbering, power management, error recovery, VPD, SR-IOV.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/atomic.h"
#include "linux/device.h"
#include "linux/ioport.h"
#include "linux/dma-mapping.h"
#include "linux/io.h"

#define PCI_ANY_ID (~0u)
struct pci_device_id {
  u32 vendor, device;
  u32 subvendor, subdevice;
  u32 class_, class_mask;
  unsigned long driver_data;
};
#define PCI_DEVICE(vend, dev) \
  .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = 0, .class_mask = 0
#define PCI_DEVICE_CLASS(dev_class, dev_class_mask)                                                                    \
  .vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = (dev_class), \
  .class_mask = (dev_class_mask)
#define PCI_VDEVICE(vendor, dev) PCI_DEVICE(PCI_VENDOR_ID_##vendor, (dev))
#define PCI_VENDOR_ID_INTEL 0x8086
#define PCI_VENDOR_ID_AMD 0x1022
#define PCI_VENDOR_ID_BROADCOM 0x14e4
#define PCI_CLASS_NETWORK_ETHERNET 0x0200

#define DEVICE_COUNT_RESOURCE 6
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_COMMAND_INTX_DISABLE 0x400
#define PCI_STATUS 0x06
#define PCI_REVISION_ID 0x08
#define PCI_CLASS_REVISION 0x08
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn)&0x07)
#define PCI_DEVFN(slot, func) ((((slot)&0x1f) << 3) | ((func)&0x07))

struct pci_dev;
typedef int (*khost_pci_config_read)(struct pci_dev *dev, int where, int size, u32 *val);
typedef int (*khost_pci_config_write)(struct pci_dev *dev, int where, int size, u32 val);

struct pci_dev {
  struct list_head bus_list;
  unsigned int bus_nr, devfn;
  u16 vendor, device, subsystem_vendor, subsystem_device;
  u32 class_;  // class << 8 | prog-if
  u8 revision;
  struct device dev;
  struct resource resource[DEVICE_COUNT_RESOURCE];
  unsigned int irq;
  unsigned int msi_enabled : 1, msix_enabled : 1, is_busmaster : 1;
  struct pci_driver *driver;
  // stand-in
  u8 config[256];
  khost_pci_config_read cfg_read[256];  // per-offset callbacks of the model
  khost_pci_config_write cfg_write[256];
  atomic_t refcnt;
  int enable_cnt;
  int regions_held;
  unsigned int intx_irq;
  int msi_capable, msix_vectors;
  unsigned int msix_irqs[64];
  int removed;
  char name[16];
  void *model;  // the board's model of the function
};
#define to_pci_dev(d) container_of((d), struct pci_dev, dev)

struct msix_entry {
  u32 vector;  // written by the kernel
  u16 entry;   // set by the driver
};

struct pci_driver {
  const char *name;
  const struct pci_device_id *id_table;
  int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
  void (*remove)(struct pci_dev *dev);
  void (*shutdown)(struct pci_dev *dev);
  struct list_head node;
};

int pci_register_driver(struct pci_driver *drv);
void pci_unregister_driver(struct pci_driver *drv);
int pci_enable_device(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
int pci_request_regions(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
#define pci_resource_len(dev, bar)                                                \
  ((pci_resource_start((dev), (bar)) == 0 && pci_resource_end((dev), (bar)) == 0) \
       ? 0                                                                        \
       : resource_size(&(dev)->resource[(bar)]))
void __iomem *pci_ioremap_bar(struct pci_dev *dev, int bar);
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);
int pci_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(struct pci_dev *dev, int where, u32 val);
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
// Every function in bus order, holding a reference to the current one (dropped by the next step).
#define for_each_pci_dev(d) while (((d) = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, (d))) != NULL)
void pci_dev_put(struct pci_dev *dev);
static inline void *pci_get_drvdata(struct pci_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
static inline const char *pci_name(const struct pci_dev *pdev) { return pdev->name; }
int pci_enable_msi(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);
int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec);
void pci_disable_msix(struct pci_dev *dev);
static inline int pci_set_dma_mask(struct pci_dev *dev, u64 mask) { return dma_set_mask(&dev->dev, mask); }
static inline int pci_set_consistent_dma_mask(struct pci_dev *dev, u64 mask) {
  return dma_set_coherent_mask(&dev->dev, mask);
}
