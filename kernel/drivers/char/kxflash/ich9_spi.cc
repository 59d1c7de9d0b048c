// The ICH9 SPI back end: finds the LPC bridge, maps its SPI controller, prepares it and runs
// read, erase and program cycles on the boot flash, by hardware sequencing when the BIOS
// locked the controller down, else by software cycles.
#include <cstring>
#include "kxflash_internal.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/printk.h"
#include "linux/sched.h"
#include "linux/slab.h"

#define DRV "ich9_spi"

enum {
  HSFS = 0x04,
  HSFC = 0x06,
  FADDR = 0x08,
  FDATA0 = 0x10,
  PR0 = 0x74,
  SSFS = 0x90,
  SSFC = 0x91,
  PREOP = 0x94,
  OPTYPE = 0x96,
  OPMENU = 0x98,
  BBAR = 0xa0,
};
enum : u16 { HSFS_FDONE = 1, HSFS_FCERR = 2, HSFS_AEL = 4, HSFS_FDV = 0x4000, HSFS_FLOCKDN = 0x8000, HSFC_FGO = 1 };
enum : u8 { SSFS_SCIP = 1, SSFS_CDS = 4, SSFS_FCERR = 8 };
enum : u16 { SSFC_SCGO = 2, SSFC_ACS = 4, SSFC_SPOP = 8, SSFC_DS = 0x4000 };
enum { OP_READ = 0, OP_ERASE = 4, OP_PROGRAM = 6, OP_WREN = 11 };
constexpr unsigned long kCycleJiffies = 6000;
constexpr u32 kSector = 65536;

const u8 stmicroz_opcode[15] = {0x0B, 0x03, 0x20, 0x52, 0xD8, 0x60, 0x02, 0x00,
                                0x05, 0x06, 0x01, 0x06, 0x04, 0x00, 0x9F};
struct ich9_spi_rec *ich9_spi;
int spi_hw_sequencing;
u8 ich9_opcode_menu[8];

static const struct pci_device_id ich9_pci_tbl[] = {
    {PCI_DEVICE(PCI_VENDOR_ID_INTEL, 0x2916), .driver_data = 0},
    {},
};

// The locked menu's index of op, or -1.
static int menu_index(u8 op) {
  for (int i = 0; i < 8; i++)
    if (ich9_opcode_menu[i] == op) return i;
  return -1;
}

// The PREOP entry holding op, or -1.
static int prefix_index(u8 __iomem *regs, u8 op) {
  u16 preop = readw(regs + PREOP);
  if ((preop & 0xff) == op) return 0;
  if ((preop >> 8) == op) return 1;
  return -1;
}

// Starts the software cycle of ssfc and waits for it: 0 when done, -EIO on FCERR or after
// 6000 jiffies.
static int sw_cycle(u8 __iomem *regs, u16 ssfc) {
  writew(ssfc | SSFC_SCGO, regs + SSFC);
  unsigned long end = jiffies + kCycleJiffies;
  int err = 0;
  for (;;) {
    u8 s = readb(regs + SSFS);
    if (!(s & SSFS_SCIP) && (s & SSFS_CDS)) break;
    if (!(s & SSFS_SCIP) && (s & SSFS_FCERR)) {
      err = -EIO;
      break;
    }
    if (time_after(jiffies, end)) {
      pr_err("%s: sw cycle timed out for 0x%x\n", DRV, readl(regs + FADDR));
      err = -EIO;
      break;
    }
    cond_resched();
  }
  writeb(0x0C, regs + SSFS);
  return err;
}

// SSFC for a cycle of op (its menu index) and len data bytes; false when the locked menu
// lacks op.
static bool cycle_setup(u8 __iomem *regs, u8 op, long addr, int len, u16 type, u16 *ssfc) {
  if (addr >= 0) writel((u32)addr, regs + FADDR);
  writew(addr >= 0 ? type | 2 : type, regs + OPTYPE);
  *ssfc = len ? SSFC_DS | ((len - 1) & 0x3f) << 8 : 0;
  if (spi_hw_sequencing) {
    int i = menu_index(op);
    if (i < 0) return false;
    *ssfc |= i << 4;
  } else {
    writeb(op, regs + OPMENU);
  }
  return true;
}

int ich9_spi_cmd_read(u8 __iomem *regs, u8 op, long addr, int len, u8 *buf) {
  u16 ssfc;
  if (len > 64) len = 64;
  if (!cycle_setup(regs, op, addr, len, 0, &ssfc)) return 0;
  int err = sw_cycle(regs, ssfc);
  if (err) return err;
  for (int i = 0; i < len; i++) buf[i] = readb(regs + FDATA0 + i);
  return 0;
}

int ich9_spi_cmd_write(u8 __iomem *regs, u8 op, long addr, u8 prefix, int len, const u8 *data) {
  u16 ssfc;
  if (len > 64) len = 64;
  if (!cycle_setup(regs, op, addr, len, 1, &ssfc)) return 0;
  for (int i = 0; i < len; i++) writeb(data[i], regs + FDATA0 + i);
  if (prefix) {
    if (!spi_hw_sequencing) writew(prefix, regs + PREOP);
    ssfc |= SSFC_ACS;
    if (prefix_index(regs, prefix) == 1) ssfc |= SSFC_SPOP;
  }
  return sw_cycle(regs, ssfc);
}

int ich9_spi_flash_rdsr(u8 __iomem *regs) {
  u8 s = 0;
  int err = ich9_spi_cmd_read(regs, 0x05, -1, 1, &s);
  return err ? err : s;
}

// 0 once the flash is idle, 1 when it is still busy after 40 status reads, or an error.
int ich9_spi_flash_prog_wait(u8 __iomem *regs) {
  for (int i = 0; i < 40; i++) {
    int s = ich9_spi_flash_rdsr(regs);
    if (s < 0) return s;
    if (!(s & 1)) return 0;
  }
  return 1;
}

// 0 once the flash is idle, 1 when it is still busy after 200 ms, or an error.
int ich9_spi_flash_erase_wait(u8 __iomem *regs) {
  unsigned long end = jiffies + msecs_to_jiffies(200);
  while (!time_after(jiffies, end)) {
    int s = ich9_spi_flash_rdsr(regs);
    if (s < 0) return s;
    if (!(s & 1)) return 0;
    cond_resched();
  }
  int s = ich9_spi_flash_rdsr(regs);
  return s < 0 ? s : s & 1;
}

// -1 after 6000 jiffies without FDONE or FCERR; else 0, or 1 when FCERR or AEL was set.
int spi_hw_wait_for_cycle_done(u8 __iomem *regs) {
  unsigned long end = jiffies + kCycleJiffies;
  u16 hsfs;
  while (!((hsfs = readw(regs + HSFS)) & (HSFS_FDONE | HSFS_FCERR))) {
    if (time_after(jiffies, end)) {
      pr_err("%s: hw cycle timed out for 0x%x\n", DRV, readl(regs + FADDR));
      return -1;
    }
    cond_resched();
  }
  writew(hsfs, regs + HSFS);
  if (hsfs & HSFS_FCERR) pr_info("%s: FCERR detected for 0x%x\n", DRV, readl(regs + FADDR));
  if (hsfs & HSFS_AEL) pr_info("%s: AEL detected for 0x%x\n", DRV, readl(regs + FADDR));
  return hsfs & (HSFS_FCERR | HSFS_AEL) ? 1 : 0;
}

// Reads up to 64 bytes at addr: the length, or -EIO.
int ich9_spi_flash_read(u8 __iomem *regs, const u8 *opcodes, u32 addr, int len, u8 *buf) {
  if (len > 64) len = 64;
  if (!spi_hw_sequencing) return ich9_spi_cmd_read(regs, opcodes[OP_READ], addr, len, buf) ? -EIO : len;
  writel(addr, regs + FADDR);
  writew(readw(regs + HSFS), regs + HSFS);
  writew(((len - 1) & 0x3f) << 8 | HSFC_FGO, regs + HSFC);
  if (spi_hw_wait_for_cycle_done(regs)) return -EIO;
  for (int i = 0; i < len; i += 4) {
    u32 w = readl(regs + FDATA0 + i);
    memcpy(buf + i, &w, len - i < 4 ? len - i : 4);
  }
  return len;
}

int spi_bflash_init(int) { return 0; }
int spi_bflash_close(void) { return 0; }

// -ENODEV without a controller, -EINVAL for a sector outside the chip.
static int sector_check(int sector) {
  if (!ich9_spi) return -ENODEV;
  if (sector < 0 || sector >= ich9_spi->sectors) return -EINVAL;
  return 0;
}

int spi_bflash_readsector(u8 *buf, int sector) {
  int err = sector_check(sector);
  if (err) return err;
  u32 base = (u32)sector * kSector;
  for (u32 done = 0; done < kSector; done += 64)
    if (ich9_spi_flash_read(ich9_spi->regs, ich9_spi->opcodes, base + done, 64, buf + done) < 0) return -EIO;
  return 0;
}

// Under a locked menu, the erase, program and write-enable opcodes must all be there.
static int locked_menu_check(u8 __iomem *regs, const u8 *op) {
  if (!spi_hw_sequencing) return 0;
  for (u8 want : {op[OP_ERASE], op[OP_PROGRAM]})
    if (menu_index(want) < 0) {
      pr_err("%s: opcode 0x%02x not in the locked opcode menu\n", DRV, want);
      return -EIO;
    }
  if (prefix_index(regs, op[OP_WREN]) < 0) {
    pr_err("%s: opcode 0x%02x not in the locked opcode menu\n", DRV, op[OP_WREN]);
    return -EIO;
  }
  return 0;
}

int spi_bflash_writesector(const u8 *buf, int sector) {
  int err = sector_check(sector);
  if (err) return err;
  u8 __iomem *regs = ich9_spi->regs;
  const u8 *op = ich9_spi->opcodes;
  if (locked_menu_check(regs, op)) return -EIO;
  u32 base = (u32)sector * kSector;
  if (ich9_spi_cmd_write(regs, op[OP_ERASE], base, op[OP_WREN], 0, nullptr)) return -EIO;
  int busy = ich9_spi_flash_erase_wait(regs);
  if (busy > 0) pr_crit("ERROR: Time out while erasing flash\n");
  if (busy) return -EIO;
  for (u32 i = 0; i < kSector; i++) {
    if (ich9_spi_cmd_write(regs, op[OP_PROGRAM], base + i, op[OP_WREN], 1, &buf[i])) return -EIO;
    busy = ich9_spi_flash_prog_wait(regs);
    if (busy > 0) busy = ich9_spi_flash_erase_wait(regs);  // a slow program: the longer wait
    if (busy) return -EIO;
  }
  return 0;
}

// The sector count from the JEDEC id: 2^(third byte) bytes when it is 0x10-0x1A, else the
// 16 MiB that FADDR reaches.
static int flash_sectors(u8 __iomem *regs) {
  u8 id[3] = {};
  ich9_spi_cmd_read(regs, 0x9F, -1, 3, id);
  u32 size = id[2] >= 0x10 && id[2] <= 0x1A ? 1u << id[2] : 16u << 20;
  return (int)(size / kSector);
}

int ich9_spi_flash_init(void) {
  pr_info("%s: Loading driver\n", DRV);
  struct pci_dev *pdev = nullptr;
  for_each_pci_dev(pdev) if (pci_match_id(ich9_pci_tbl, pdev)) break;
  if (!pdev) return -ENODEV;

  u8 __iomem *regs = nullptr;
  struct ich9_spi_rec *rec = (struct ich9_spi_rec *)kzalloc(sizeof(*rec), GFP_KERNEL);
  if (!rec || pci_read_config_dword(pdev, 0xF0, &rec->rcba)) goto fail;
  rec->rcba &= 0xFFFFC000;
  regs = (u8 __iomem *)ioremap_nocache(rec->rcba + 0x3800, 0xD4);
  if (!regs) {
    pr_err("Can't ioremap the ICH9 SPI registers.\n");
    goto fail;
  }
  if (readw(regs + HSFS) & HSFS_FLOCKDN) {
    if (!(readw(regs + HSFS) & HSFS_FDV)) {
      pr_err("%s: can't enable hardware sequencing", DRV);
      goto fail;
    }
    pr_info("%s: using hardware sequencing\n", DRV);
    spi_hw_sequencing = 1;
    for (unsigned i = 0; i < 8; i++) {
      ich9_opcode_menu[i] = readb(regs + OPMENU + i);
      pr_info("%s: opcode_menu[%u] 0x%02x\n", DRV, i, ich9_opcode_menu[i]);
    }
  }
  writeb(0x04, regs + SSFS);
  writeb(0x0C, regs + SSFS);
  writew(0, regs + SSFC);
  writel(0, regs + BBAR);
  writew(0, regs + OPTYPE);
  writeb(0x04, regs + OPMENU);
  for (unsigned i = 0; i < 5; i++) writel(0, regs + PR0 + 4 * i);
  {
    u8 __iomem *gcs = (u8 __iomem *)ioremap_nocache(rec->rcba + 0x3410, 4);
    if (!gcs) goto fail;
    rec->gcs = readl(gcs);
    writel(rec->gcs | 0xC00, gcs);
    bool enabled = (readl(gcs) & 0xC00) == 0xC00;
    if (!enabled) {
      pr_err("%s: Can't enable the ICH9 SPI controller.\n", DRV);
      writel(rec->gcs, gcs);
    }
    iounmap(gcs);
    if (!enabled) goto fail;
  }
  pci_read_config_byte(pdev, 0xDC, &rec->bios_cntl);
  if ((rec->bios_cntl & 3) == 2)
    pr_warn("%s: Writes to SPI flash are prohibited by BIOS.\n", DRV);
  else
    pci_write_config_byte(pdev, 0xDC, rec->bios_cntl | 1);

  rec->pdev = pdev;
  rec->regs = regs;
  rec->opcodes = stmicroz_opcode;
  ich9_spi = rec;
  ich9_spi_flash_prog_wait(regs);
  ich9_spi_cmd_write(regs, 0x04, -1, 0, 0, nullptr);
  pr_info("%s: Found SPI serial flash.\n", DRV);
  {
    const u8 zero = 0;
    ich9_spi_cmd_write(regs, 0x01, -1, 0x06, 1, &zero);
  }
  rec->sectors = flash_sectors(regs);
  pr_info("%s: ICH9 Device ID %x\n", DRV, pdev->device);
  return 0;

fail:
  if (regs) iounmap(regs);
  kfree(rec);
  spi_hw_sequencing = 0;
  pr_info("%s: ICH9 Device ID %x\n", DRV, pdev->device);
  pci_dev_put(pdev);
  return -ENXIO;
}
device_initcall(ich9_spi_flash_init);
