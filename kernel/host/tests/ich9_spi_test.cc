// The ICH9 SPI controller and flash models of "appliance-ich9", driven at register level:
// software cycles through the odd SSFC offset, hardware cycles, NOR semantics, the chipset's
// write blocks and the lock-down.
#include <gtest/gtest.h>
#include <cstring>
#include "testing/fixture.h"
#include "asm/io.h"
#include "linux/khost_spi.h"
#include "linux/pci.h"

namespace {
using ktest::Kernel;

// The fixture boots the appliance board and maps the SPI registers found through the LPC bridge.
// boot_config() hands the virtual knobs() to the model, so a derived fixture changes the hardware
// by overriding knobs() alone.
class Ich9Model : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    cfg.board = "appliance-ich9";
    khost_ich9_setup(knobs());
    return cfg;
  }
  virtual khost_ich9_knobs knobs() {
    khost_ich9_knobs k;
    k.flash_size = 1u << 20;
    k.status = 0;
    // Flash writes start enabled; the program and erase cycles of the first test rely on this.
    k.bios_cntl = 1;
    return k;
  }
  void SetUp() override {
    KernelTest::SetUp();
    lpc = pci_get_device(0x8086, 0x2916, nullptr);
    ASSERT_NE(lpc, nullptr);
    u32 rcba;
    pci_read_config_dword(lpc, 0xf0, &rcba);
    // The low 14 bits of the base register are not address bits and are masked off. A value of
    // 0xfed1c001 would give 0xfed1c000, and the SPI block at 0xfed1f800.
    spi = (u8 __iomem *)ioremap((rcba & 0xffffc000) + 0x3800, 0xd4);
    ASSERT_NE(spi, nullptr);
  }
  void TearDown() override {
    // The mapping and the device reference are released while the kernel is still up, before the
    // base class takes it down.
    iounmap(spi);
    pci_dev_put(lpc);
    KernelTest::TearDown();
  }
  // A software cycle with opcode op (menu entry 0), optype, address and n data bytes.
  u8 cycle(u8 op, unsigned type, u32 addr, int n, u8 prefix = 0) {
    // Opcode, type and address must be in place before the SSFC write, because that write starts
    // the cycle.
    writeb(op, spi + 0x98);
    writew(type, spi + 0x96);
    writel(addr, spi + 0x08);
    // Bit 1 starts the cycle, bit 14 says that data follows, and the length is stored less one
    // from bit 8. For n = 3 this gives 0x4202.
    u16 ssfc = 2 | (n ? 0x4000 | (n - 1) << 8 : 0);
    if (prefix) {
      writew(prefix, spi + 0x94);
      // Bit 2 makes the cycle atomic: the prefix opcode is sent just before the main one.
      ssfc |= 4;
    }
    writew(ssfc, spi + 0x91);
    u8 s;
    while ((s = readb(spi + 0x90)) & 1) {
    }
    // Done (4) and error (8) are cleared by writing ones, so the next cycle starts fresh. The
    // caller gets the status read before this.
    writeb(0x0c, spi + 0x90);
    return s;
  }
  struct pci_dev *lpc = nullptr;
  u8 __iomem *spi = nullptr;
};

TEST_F(Ich9Model, SoftwareCyclesReadIdProgramAndEraseWithNorSemantics) {
  EXPECT_EQ(cycle(0x9f, 0, 0, 3), 4);
  // The data register is little-endian, so the ID bytes arrive as 0x20, 0x20, 0x14, and 0x14 is
  // 20.
  EXPECT_EQ(readl(spi + 0x10) & 0xffffff, 0x142020u);  // third byte: log2 of 1 MiB
  u8 *f = khost_ich9_flash();
  EXPECT_EQ(cycle(0x02, 3, 0x100ff, 2), 4);  // without WEL: ignored
  EXPECT_EQ(f[0x100ff], 0xff);
  // The low byte goes out first: 0xf0 lands on the last byte of the page and 0xa5 wraps to its
  // start at 0x10000.
  writel(0xa5f0, spi + 0x10);
  EXPECT_EQ(cycle(0x02, 3, 0x100ff, 2, 0x06), 4);  // wraps inside its page
  EXPECT_EQ(f[0x100ff], 0xf0);
  EXPECT_EQ(f[0x10000], 0xa5);
  EXPECT_EQ(f[0x10100], 0xff);
  writel(0x0f, spi + 0x10);
  cycle(0x02, 3, 0x100ff, 1, 0x06);
  EXPECT_EQ(f[0x100ff], 0x00);  // programming ANDs
  // An erase takes any address inside the block, so 0x10123 also clears 0x100ff. The statistics
  // below keep the address as sent, not rounded down.
  EXPECT_EQ(cycle(0xd8, 3, 0x10123, 0, 0x06), 4);
  EXPECT_EQ(f[0x100ff], 0xff);
  EXPECT_EQ(khost_ich9_flash_status() & 3, 0);  // the atomic cycle polled WIP; WEL cleared
  auto st = khost_ich9_stats();
  EXPECT_EQ(st.by_opcode[0xd8], 1u);
  EXPECT_EQ(st.last_addr[0xd8], 0x10123);
  EXPECT_EQ(st.last_prefix[0xd8], 0x06);
}

TEST_F(Ich9Model, BiosWriteEnableAndProtectedRangesBlockWrites) {
  u8 *f = khost_ich9_flash();
  pci_write_config_byte(lpc, 0xdc, 0);
  writel(0, spi + 0x10);
  EXPECT_EQ(cycle(0x02, 3, 0x2000, 1, 0x06), 8);  // FCERR, no CDS
  EXPECT_EQ(f[0x2000], 0xff);
  pci_write_config_byte(lpc, 0xdc, 1);
  // Bit 31 turns on write protection; the limit (from bit 16) and the base (low bits) count 4 KiB
  // units. The limit is inclusive, so 0x3000 is the first writable address after it.
  writel(0x80000000u | 2u << 16 | 2u, spi + 0x74);  // PR0 protects 0x2000-0x2fff
  EXPECT_EQ(cycle(0x02, 3, 0x2000, 1, 0x06), 8);
  EXPECT_EQ(cycle(0x02, 3, 0x3000, 1, 0x06), 4);
  EXPECT_EQ(f[0x3000], 0x00);
  pci_write_config_byte(lpc, 0xdc, 2);  // BLE set
  pci_write_config_byte(lpc, 0xdc, 3);  // BIOSWE can no longer be set
  u8 b;
  pci_read_config_byte(lpc, 0xdc, &b);
  EXPECT_EQ(b, 2);
}

TEST_F(Ich9Model, HardwareSequencingReadsAndFlagsBadAddresses) {
  u8 *f = khost_ich9_flash();
  f[0x40] = 0x12;
  f[0x41] = 0x34;
  writel(0x40, spi + 0x08);
  writew(0x0101, spi + 0x06);  // read, 2 bytes, FGO
  while (!(readw(spi + 0x04) & 1)) {
  }
  EXPECT_EQ(readw(spi + 0x10), 0x3412);
  // Writing the status back to itself clears the bits that are set, since they are
  // write-one-to-clear.
  writew(readw(spi + 0x04), spi + 0x04);
  EXPECT_EQ(readw(spi + 0x04) & 7, 0);
  writel(0x200000, spi + 0x08);  // beyond the chip
  writew(0x0001, spi + 0x06);
  // A rejected cycle sets the done bit as well, so this wait ends.
  while (!(readw(spi + 0x04) & 1)) {
  }
  EXPECT_EQ(readw(spi + 0x04) & 4, 4);  // AEL
}

class Ich9Locked : public Ich9Model {
  khost_ich9_knobs knobs() override {
    khost_ich9_knobs k = Ich9Model::knobs();
    k.flockdn = true;
    k.gcs_sticks = false;
    const u8 menu[8] = {0x03, 0x0b, 0x05, 0xd8, 0x02, 0x9f, 0x01, 0x04};
    memcpy(k.opmenu, menu, 8);
    k.preop = 0x5006;
    k.optype = 0x53ca;
    return k;
  }
};

TEST_F(Ich9Locked, LockDownFreezesTheMenuAndGcsBitsDoNotStick) {
  EXPECT_EQ(readw(spi + 0x04) & 0xc000, 0xc000);
  writel(0x11223344, spi + 0x98);
  writeb(0x77, spi + 0x94);
  // The first four menu bytes 03 0b 05 d8 read back as one little-endian word, untouched by the
  // write above.
  EXPECT_EQ(readl(spi + 0x98), 0xd8050b03u);
  EXPECT_EQ(readw(spi + 0x94), 0x5006);
  u8 __iomem *gcs = (u8 __iomem *)ioremap(khost_ich9_rcba() + 0x3410, 4);
  writel(0xc00, gcs);
  EXPECT_EQ(readl(gcs) & 0xc00, 0u);
  iounmap(gcs);
}

// This is a plain TEST without the fixture, so it boots and halts the kernel itself.
TEST(Ich9Faults, IoremapAndConfigReadsFailOnRequest) {
  ktest::BootConfig cfg;
  cfg.console_level = 4;
  cfg.board = "appliance-ich9";
  khost_ich9_setup(khost_ich9_knobs{});
  Kernel::boot(cfg);
  struct pci_dev *lpc = pci_get_device(0x8086, 0x2916, nullptr);
  u32 v = 0;
  Kernel::fail_nth("pci-config", 1);
  EXPECT_EQ(pci_read_config_dword(lpc, 0xf0, &v), -EIO);
  EXPECT_TRUE(Kernel::injected());
  Kernel::fail_nth("ioremap", 1);
  EXPECT_EQ(ioremap(khost_ich9_rcba() + 0x3800, 0xd4), nullptr);
  Kernel::fail_clear();
  static const struct pci_device_id ids[] = {{PCI_DEVICE(0x8086, 0x2916), .driver_data = 0}, {}};
  EXPECT_EQ(pci_match_id(ids, lpc), &ids[0]);
  int n = 0;
  struct pci_dev *d = nullptr;
  // The iterator drops the reference of the device it leaves and ends with d null, so nothing is
  // left to put.
  for_each_pci_dev(d) n++;
  EXPECT_EQ(n, 5);  // the bridge and the interface module's four functions
  pci_dev_put(lpc);
  EXPECT_TRUE(Kernel::check_clean().clean);
  Kernel::halt();
}
}  // namespace
