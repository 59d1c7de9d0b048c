// The ICH9 back end on the board's model: sector reads and writes under software and
// hardware sequencing, bounds, set-up failures, the BIOS lock and the bounded waits.
#include <gtest/gtest.h>
#include <cstring>
#include "kxflash/kxflash_rig.h"
#include "drivers/char/kxflash/kxflash_internal.h"

namespace {
using ktest::Kernel;

using kxrig::kLockedMenu;
using kxrig::locked;

// 64 sectors of 64 KiB make up the 4 MiB image. A sector takes 65536 / 64 = 1024 cycles of 64
// bytes, which is counted on sector 0 only.
TEST_F(FlashTest, SoftwareSequencingReadsTheWholeImage) {
  auto img = kxrig::fixture_image();
  std::vector<uint8_t> got, all;
  for (int s = 0; s < 64; s++) {
    khost_ich9_stats_clear();
    ASSERT_EQ(read_sector(s, &got), 0) << s;
    all.insert(all.end(), got.begin(), got.end());
    if (s == 0) {
      auto st = khost_ich9_stats();
      EXPECT_EQ(st.by_opcode[0x0b], 1024u);
      EXPECT_EQ(st.sw_count[64], 1024u);
      EXPECT_EQ(st.hw_cycles, 0u);
    }
  }
  EXPECT_TRUE(all == img);
  EXPECT_EQ(req(0x4745, 0, 0, 0x1000), -EFAULT);  // an unmapped user buffer, after the read
}

// The write runs twice, with the model's hardware poll on and then off, and must give the same
// cycles both times: one erase at 3 * 65536 = 0x30000 and 65536 one-byte programs.
TEST_F(FlashTest, SetUpClearedProtectionAndAWriteErasesThenProgramsEachByte) {
  EXPECT_EQ(khost_ich9_flash_status() & 0x1c, 0);  // the set-up's status write
  EXPECT_EQ(khost_ich9_bios_cntl() & 1, 1);
  auto img = kxrig::fixture_image();
  auto data = kxrig::random_bytes(65536, 3);
  for (bool poll : {true, false}) {
    khost_ich9_knobs_now().hw_poll = poll;
    khost_ich9_stats_clear();
    ASSERT_EQ(write_sector(3, data), 0) << poll;
    auto st = khost_ich9_stats();
    EXPECT_EQ(st.by_opcode[0xd8], 1u);
    EXPECT_EQ(st.last_addr[0xd8], 0x30000);
    EXPECT_EQ(st.last_prefix[0xd8], 0x06);
    EXPECT_EQ(st.by_opcode[0x02], 65536u);
    EXPECT_EQ(st.last_prefix[0x02], 0x06);
    EXPECT_EQ(memcmp(khost_ich9_flash() + 0x30000, data.data(), 65536), 0);
    // The sectors on either side must still hold the fixture's bytes.
    EXPECT_EQ(memcmp(khost_ich9_flash() + 0x20000, &img[0x20000], 65536), 0);
    EXPECT_EQ(memcmp(khost_ich9_flash() + 0x40000, &img[0x40000], 65536), 0);
    // The second pass gets new bytes, so what the first one left in the flash can't satisfy it.
    data = kxrig::random_bytes(65536, 4);
  }
}

TEST_F(FlashTest, SectorsOutsideTheChipAreRefusedBeforeAnyCycle) {
  khost_ich9_stats_clear();
  // 64 is the first sector past the chip. 1 << 26 times 65536 is 2^42, whose low 32 bits are zero,
  // so a bound on a 32-bit byte address would take it for sector 0.
  for (int s : {-1, 64, 1 << 26}) EXPECT_EQ(req(0x4745, s, 0, ubuf), -EINVAL) << s;
  EXPECT_EQ(khost_ich9_stats().sw_cycles, 0u);
  std::vector<uint8_t> got;
  EXPECT_EQ(read_sector(63, &got), 0);
  EXPECT_EQ(write_sector(63, kxrig::random_bytes(65536, 5)), 0);
}

class FlashLocked : public FlashTest {
  khost_ich9_knobs knobs() override { return locked(kxrig::fixture_knobs()); }
};

TEST_F(FlashLocked, HardwareSequencingReadsAndWritesThroughTheMenu) {
  EXPECT_TRUE(Kernel::logged("ich9_spi: using hardware sequencing", 6));
  EXPECT_TRUE(Kernel::logged("ich9_spi: opcode_menu[3] 0xd8", 6));
  EXPECT_EQ(Kernel::count("ich9_spi: opcode_menu["), 8);
  auto img = kxrig::fixture_image();
  std::vector<uint8_t> got;
  khost_ich9_stats_clear();
  ASSERT_EQ(read_sector(2, &got), 0);
  auto st = khost_ich9_stats();
  // With the controller locked, the 1024 pieces of the sector are counted as hardware reads and
  // software cycles stay at zero.
  EXPECT_EQ(st.hw_read, 1024u);
  EXPECT_EQ(st.sw_cycles, 0u);
  EXPECT_EQ(memcmp(got.data(), &img[0x20000], 65536), 0);
  auto data = kxrig::random_bytes(65536, 8);
  ASSERT_EQ(write_sector(3, data), 0);
  EXPECT_EQ(memcmp(khost_ich9_flash() + 0x30000, data.data(), 65536), 0);
  EXPECT_EQ(khost_ich9_stats().by_opcode[0xd8], 1u);
}

// menu has no initial value: a derived SetUp must fill it before calling the base, because
// boot_config asks knobs() for it.
class FlashLockedMenus : public FlashTest {
 protected:
  u8 menu[8];
  u16 preop = 0x5006;
  khost_ich9_knobs knobs() override { return locked(kxrig::fixture_knobs(), menu, preop); }
};

class FlashLockedNoErase : public FlashLockedMenus {
  void SetUp() override {
    memcpy(menu, kLockedMenu, 8);
    // The driver's erase opcode 0xd8 gives way to 0x20, and no other entry of the menu offers it.
    menu[3] = 0x20;
    FlashLockedMenus::SetUp();
  }
};
class FlashLockedNoWren : public FlashLockedMenus {
  void SetUp() override {
    memcpy(menu, kLockedMenu, 8);
    // 0x5006 holds the write enable 0x06 in its low byte, while 0x5050 has 0x50 in both bytes.
    preop = 0x5050;
    FlashLockedMenus::SetUp();
  }
};

// Takes the fixture's members as arguments because a free function can't reach protected ones. The
// sector is copied first, so the refusal is checked against the flash as it stood just before the
// request.
void expect_refused_write(FlashTest *t, ktest::Proc &p, uint64_t ubuf, int fd, u8 missing) {
  (void)t;
  auto before = std::vector<uint8_t>(khost_ich9_flash() + 0x30000, khost_ich9_flash() + 0x40000);
  khost_ich9_stats_clear();
  auto data = kxrig::random_bytes(65536, 9);
  p.write_mem(ubuf, data.data(), data.size());
  EXPECT_EQ(kxrig::request(p, fd, 0x4745, 3, 1, ubuf), -EIO);
  char line[80];
  snprintf(line, sizeof(line), "ich9_spi: opcode 0x%02x not in the locked opcode menu", missing);
  EXPECT_TRUE(Kernel::logged(line, 3));
  EXPECT_EQ(khost_ich9_stats().sw_cycles, 0u);
  EXPECT_EQ(memcmp(khost_ich9_flash() + 0x30000, before.data(), 65536), 0);
}

TEST_F(FlashLockedNoErase, AWriteFailsBeforeAnyCycle) { expect_refused_write(this, p, ubuf, fd, 0xd8); }
TEST_F(FlashLockedNoWren, AWriteFailsBeforeAnyCycle) { expect_refused_write(this, p, ubuf, fd, 0x06); }

class FlashBiosLocked : public FlashTest {
  khost_ich9_knobs knobs() override {
    khost_ich9_knobs k = kxrig::fixture_knobs();
    k.bios_cntl = 2;
    return k;
  }
};

// The set-up can't turn bit 0 on here, so the register still reads 2. The erase is sent once and
// fails, and the write stops before its first program.
TEST_F(FlashBiosLocked, WritesFailAtTheEraseAndReadsWork) {
  EXPECT_TRUE(Kernel::logged("ich9_spi: Writes to SPI flash are prohibited by BIOS.", 4));
  EXPECT_EQ(khost_ich9_bios_cntl(), 2);
  auto img = kxrig::fixture_image();
  khost_ich9_stats_clear();
  EXPECT_EQ(write_sector(3, kxrig::random_bytes(65536, 1)), -EIO);
  EXPECT_EQ(khost_ich9_stats().by_opcode[0xd8], 1u);
  EXPECT_EQ(khost_ich9_stats().by_opcode[0x02], 0u);
  EXPECT_EQ(memcmp(khost_ich9_flash() + 0x30000, &img[0x30000], 65536), 0);
  std::vector<uint8_t> got;
  EXPECT_EQ(read_sector(3, &got), 0);
  EXPECT_EQ(memcmp(got.data(), &img[0x30000], 65536), 0);
}
}  // namespace
