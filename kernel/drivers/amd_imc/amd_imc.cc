// AMD IMC scratch-RAM control: the probe finds the FCH's integrated micro-controller (the
// SMBus controller, the strap that says it runs, and its mailbox through the LPC bridge's
// configuration port); the two exported calls send it the scratch-RAM message.
#include "asm/io.h"
#include "linux/delay.h"
#include "linux/init.h"
#include "linux/ioport.h"
#include "linux/module.h"
#include "linux/pci.h"
#include "linux/platform_device.h"
#include "linux/printk.h"
#include "amd_imc.h"

#define AMD_IMC_VERSION "0.1"
#define IMC_STRAP_STATUS 0xFED80E80
#define IMC_STRAP_LEN 4
#define IMC_STRAP_ENABLED (1u << 2)
#define LPC_IMC_PORT 0xA4
#define IMC_MSG_CMD 0x80
#define IMC_MSG_REG1 0x82
#define IMC_MSG_REG2 0x83
#define IMC_ANSWER_NOT_SUPPORTED 0x00
#define IMC_ANSWER_COMPLETED 0xFA

static int imc_enabled;
static u16 imc_port_addr;
static u16 msg_reg_base;
static struct pci_dev *amd_imc_pci;

static const struct pci_device_id amd_imc_pci_tbl[] = {
    {PCI_DEVICE(PCI_VENDOR_ID_AMD, 0x790B), .driver_data = 0},
    {},
};
static const struct pci_device_id amd_lpc_pci_tbl[] = {
    {PCI_DEVICE(PCI_VENDOR_ID_AMD, 0x790E), .driver_data = 0},
    {},
};

// The first PCI function that matches the table (a reference the caller puts).
static struct pci_dev *find_pci(const struct pci_device_id *tbl) {
  struct pci_dev *dev = nullptr;
  for_each_pci_dev(dev) if (pci_match_id(tbl, dev)) return dev;
  return nullptr;
}

// The configuration port and the mailbox are both an index port followed by its data port.
static void index_write(u16 port, u8 reg, u8 value) {
  outb(reg, port);
  outb(value, port + 1);
}

static u8 index_read(u16 port, u8 reg) {
  outb(reg, port);
  return inb(port + 1);
}

// The mailbox base from logical device 9 of the configuration interface; false when the LPC
// bridge is missing, as its port would then be 0 (the DMA controller's).
static bool imc_find_mailbox(void) {
  struct pci_dev *lpc = find_pci(amd_lpc_pci_tbl);
  if (!lpc) return false;
  u16 port = 0;
  pci_read_config_word(lpc, LPC_IMC_PORT, &port);
  pci_dev_put(lpc);
  imc_port_addr = port & ~1;
  outb(0x5A, imc_port_addr);  // enter configuration
  index_write(imc_port_addr, 0x07, 0x09);
  u8 hi = index_read(imc_port_addr, 0x60);
  u8 lo = index_read(imc_port_addr, 0x61);
  outb(0xA5, imc_port_addr);  // leave configuration
  msg_reg_base = (u16)(hi << 8 | lo);
  return true;
}

static int amd_imc_init(struct platform_device *) {
  amd_imc_pci = find_pci(amd_imc_pci_tbl);
  if (!amd_imc_pci) return -ENODEV;
  int err = -ENODEV;
  if (!request_mem_region(IMC_STRAP_STATUS, IMC_STRAP_LEN, "IMC Strap Status")) {
    pr_err("amd_imc: MMIO address 0x%04x already in use\n", IMC_STRAP_STATUS);
    goto put;
  }
  {
    void __iomem *strap = ioremap_nocache(IMC_STRAP_STATUS, IMC_STRAP_LEN);
    if (!strap) {
      pr_err("amd_imc: failed to get IMC Strap Status address\n");
      goto release;
    }
    if (readl(strap) & IMC_STRAP_ENABLED) {
      pr_info("amd_imc: IMC is enabled\n");
      imc_enabled = 1;
      if (!imc_find_mailbox()) {
        imc_enabled = 0;
        iounmap(strap);
        goto release;
      }
    } else {
      pr_info("amd_imc: IMC is disabled\n");
      imc_enabled = 0;
    }
    iounmap(strap);
  }
  release_mem_region(IMC_STRAP_STATUS, IMC_STRAP_LEN);
  return 0;
release:
  release_mem_region(IMC_STRAP_STATUS, IMC_STRAP_LEN);
put:
  pci_dev_put(amd_imc_pci);
  amd_imc_pci = nullptr;
  return err;
}

// The scratch-RAM message; the controller answers in register 0x82.
static void amd_imc_message(const char *name) {
  if (!imc_enabled) return;
  index_write(msg_reg_base, IMC_MSG_REG1, 0x00);
  index_write(msg_reg_base, IMC_MSG_REG2, 0xB4);
  index_write(msg_reg_base, IMC_MSG_CMD, 0x96);
  msleep(50);
  u8 answer = index_read(msg_reg_base, IMC_MSG_REG1);
  if (answer == IMC_ANSWER_NOT_SUPPORTED) pr_info("amd_imc: %s not supported\n", name);
  if (answer == IMC_ANSWER_COMPLETED) pr_info("amd_imc: %s completed\n", name);
}

void amd_imc_enter_scratch_ram(void) { amd_imc_message(__func__); }
EXPORT_SYMBOL_GPL(amd_imc_enter_scratch_ram);

void amd_imc_exit_scratch_ram(void) { amd_imc_message(__func__); }
EXPORT_SYMBOL_GPL(amd_imc_exit_scratch_ram);

static struct platform_driver amd_imc_driver = [] {
  struct platform_driver d = {};
  d.probe = amd_imc_init;
  d.driver.name = "AMD IMC";
  return d;
}();

static struct platform_device amd_imc_platform_device = [] {
  struct platform_device d = {};
  d.name = "AMD IMC";
  d.id = PLATFORM_DEVID_NONE;
  return d;
}();

static int __init amd_imc_init_module(void) {
  pr_info("AMD IMC Driver v%s\n", AMD_IMC_VERSION);
  int err = platform_driver_register(&amd_imc_driver);
  if (err) return err;
  err = platform_device_register(&amd_imc_platform_device);
  if (err) platform_driver_unregister(&amd_imc_driver);
  return err;
}
device_initcall(amd_imc_init_module);

static void __exit amd_imc_cleanup_module(void) {
  platform_device_unregister(&amd_imc_platform_device);
  platform_driver_unregister(&amd_imc_driver);
  pci_dev_put(amd_imc_pci);  // the probe's reference to the SMBus controller
  amd_imc_pci = nullptr;
  pr_info("AMD IMC Module Unloaded\n");
}
module_exit(amd_imc_cleanup_module);
