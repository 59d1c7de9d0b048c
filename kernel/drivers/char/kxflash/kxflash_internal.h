#pragma once
// Between the device and its ICH9 SPI back end, and for tests.
#include "kxflash.h"
#include "linux/atomic.h"
#include "linux/miscdevice.h"
#include "linux/pci.h"

// The ICH9 SPI controller once set up.
struct ich9_spi_rec {
  struct pci_dev *pdev;  // the LPC bridge (a reference)
  u32 rcba;
  u8 __iomem *regs;  // the SPI window
  u8 bios_cntl;
  u32 gcs;
  const u8 *opcodes;  // stmicroz_opcode
  int sectors;        // the sector bound from the flash's JEDEC id
};
extern struct ich9_spi_rec *ich9_spi;
extern int spi_hw_sequencing;
extern u8 ich9_opcode_menu[8];
extern const u8 stmicroz_opcode[15];
extern const struct kxflash_ops quon_ops;

int ich9_spi_flash_init(void);
int ich9_spi_cmd_read(u8 __iomem *regs, u8 op, long addr, int len, u8 *buf);
int ich9_spi_cmd_write(u8 __iomem *regs, u8 op, long addr, u8 prefix, int len, const u8 *data);
int ich9_spi_flash_rdsr(u8 __iomem *regs);
int ich9_spi_flash_prog_wait(u8 __iomem *regs);
int ich9_spi_flash_erase_wait(u8 __iomem *regs);
int spi_hw_wait_for_cycle_done(u8 __iomem *regs);
int ich9_spi_flash_read(u8 __iomem *regs, const u8 *opcodes, u32 addr, int len, u8 *buf);
int spi_bflash_init(int rw);
int spi_bflash_readsector(u8 *buf, int sector);
int spi_bflash_writesector(const u8 *buf, int sector);
int spi_bflash_close(void);

extern atomic_t kxflash_count;
extern struct miscdevice kxflash_misc_device;
int kxflash_init(void);
void kxflash_exit(void);
