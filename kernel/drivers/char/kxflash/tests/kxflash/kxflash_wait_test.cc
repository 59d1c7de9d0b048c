// The bounded waits, in virtual time: stuck controller bits end after 6000 jiffies, a failed
// hardware read copies nothing, and a slow erase or program fails the write. Also the sector
// bound without a readable JEDEC id.
#include <gtest/gtest.h>
#include <cstring>
#include "kxflash/kxflash_rig.h"
#include "drivers/char/kxflash/kxflash_internal.h"

namespace {
using ktest::Kernel;

// A register access costs 1 ms, so that a stuck bit reaches the 6 s bound in a few thousand
// polls.
khost_ich9_knobs slow_access(khost_ich9_knobs k) {
  k.access_ns = 1000000;
  return k;
}

// Fills the user buffer with a marker, so that a failed read shows it copied nothing.
void mark(ktest::Proc &p, uint64_t buf) {
  std::vector<uint8_t> m(65536, 0x5a);
  p.write_mem(buf, m.data(), m.size());
}
bool still_marked(ktest::Proc &p, uint64_t buf) {
  std::vector<uint8_t> got(65536);
  p.read_mem(buf, got.data(), got.size());
  return std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0x5a; });
}

class FlashSlowAccess : public FlashTest {
  khost_ich9_knobs knobs() override { return slow_access(kxrig::fixture_knobs()); }
};

// With a stuck bit set after boot, the read of sector ends after 6000 jiffies with line, once,
// and copies nothing.
void expect_timed_out(ktest::Proc &p, int fd, uint64_t ubuf, int sector, const char *line) {
  mark(p, ubuf);
  unsigned long start = Kernel::jiffies();
  EXPECT_EQ(kxrig::request(p, fd, 0x4745, sector, 0, ubuf), -EIO);
  unsigned long took = Kernel::jiffies() - start;
  EXPECT_GE(took, 6000u);
  EXPECT_LT(took, 6100u);
  EXPECT_EQ(Kernel::count(line, 3), 1);
  EXPECT_TRUE(still_marked(p, ubuf));
}

TEST_F(FlashSlowAccess, StuckScipEndsTheSoftwareWaitAfter6000Jiffies) {
  khost_ich9_knobs_now().scip_stuck = true;
  expect_timed_out(p, fd, ubuf, 1, "ich9_spi: sw cycle timed out for 0x10000");
}

class FlashLockedSlowAccess : public FlashTest {
  khost_ich9_knobs knobs() override { return kxrig::locked(slow_access(kxrig::fixture_knobs())); }
};

TEST_F(FlashLockedSlowAccess, FdoneNeverSetFailsTheReadAfter6000Jiffies) {
  khost_ich9_knobs_now().fdone_never = true;
  expect_timed_out(p, fd, ubuf, 2, "ich9_spi: hw cycle timed out for 0x20000");
}

class FlashLockedReads : public FlashTest {
  khost_ich9_knobs knobs() override { return kxrig::locked(kxrig::fixture_knobs()); }
};

TEST_F(FlashLockedReads, FcerrOnAHardwareReadFailsItWithItsLine) {
  khost_ich9_knobs_now().fcerr_addr = 0x20045;
  mark(p, ubuf);
  khost_ich9_stats_clear();
  EXPECT_EQ(req(0x4745, 2, 0, ubuf), -EIO);
  EXPECT_TRUE(Kernel::logged("ich9_spi: FCERR detected for 0x20040", 6));
  EXPECT_EQ(khost_ich9_stats().hw_cycles, 2u);  // the piece before, then the failing one
  EXPECT_TRUE(still_marked(p, ubuf));
}

// Without the hardware poll an atomic cycle ends when its bytes are sent, and the driver's own
// waits meet the flash's busy time. The set-up's status write leaves the chip busy for 5 ms,
// during which it ignores an erase: the test's program starts later, as one on the appliance.
class FlashNoPoll : public FlashTest {
  khost_ich9_knobs knobs() override {
    khost_ich9_knobs k = kxrig::fixture_knobs();
    k.hw_poll = false;
    return k;
  }
  void SetUp() override {
    FlashTest::SetUp();
    Kernel::advance(10);
  }
};

TEST_F(FlashNoPoll, EraseStillBusyAfter200MsFailsTheWrite) {
  khost_ich9_knobs_now().erase64_ns = 1000000000;
  khost_ich9_stats_clear();
  unsigned long start = Kernel::jiffies();
  EXPECT_EQ(write_sector(3, kxrig::random_bytes(65536, 2)), -EIO);
  EXPECT_GE(Kernel::jiffies() - start, 200u);
  EXPECT_LT(Kernel::jiffies() - start, 300u);
  EXPECT_TRUE(Kernel::logged("ERROR: Time out while erasing flash", 2));
  EXPECT_EQ(khost_ich9_stats().by_opcode[0xd8], 1u);
  EXPECT_EQ(khost_ich9_stats().by_opcode[0x02], 0u);
}

TEST_F(FlashNoPoll, ProgramStillBusyAfterTheLongerWaitFailsTheWrite) {
  khost_ich9_knobs_now().program_ns = 1000000000;
  khost_ich9_stats_clear();
  unsigned long start = Kernel::jiffies();
  EXPECT_EQ(write_sector(3, kxrig::random_bytes(65536, 2)), -EIO);
  EXPECT_GE(Kernel::jiffies() - start, 200u);
  EXPECT_LT(Kernel::jiffies() - start, 300u);
  auto st = khost_ich9_stats();
  EXPECT_EQ(st.by_opcode[0x02], 1u);   // stopped at the first byte
  EXPECT_GT(st.by_opcode[0x05], 40u);  // the 40 reads, then the erase wait's
  EXPECT_FALSE(Kernel::logged("ERROR: Time out while erasing flash"));
}

TEST_F(FlashNoPoll, WritesStillWorkWithTheDriversOwnWaits) {
  auto data = kxrig::random_bytes(65536, 6);
  ASSERT_EQ(write_sector(4, data), 0);
  EXPECT_EQ(memcmp(khost_ich9_flash() + 0x40000, data.data(), 65536), 0);
}

// A locked menu without the JEDEC id opcode: the bound falls back to the 16 MiB that FADDR
// reaches.
class FlashNoJedec : public FlashTest {
  khost_ich9_knobs knobs() override {
    const u8 menu[8] = {0x03, 0x0b, 0x05, 0xd8, 0x02, 0x20, 0x01, 0x04};
    return kxrig::locked(kxrig::fixture_knobs(), menu);
  }
};

TEST_F(FlashNoJedec, TheBoundIs256Sectors) {
  ASSERT_EQ(ich9_spi->sectors, 256);
  khost_ich9_stats_clear();
  EXPECT_EQ(req(0x4745, 256, 0, ubuf), -EINVAL);
  EXPECT_EQ(khost_ich9_stats().hw_cycles, 0u);
  EXPECT_NE(req(0x4745, 255, 0, ubuf), -EINVAL);  // reaches the controller, past the 4 MiB chip
  EXPECT_GT(khost_ich9_stats().hw_cycles, 0u);
  std::vector<uint8_t> got;
  EXPECT_EQ(read_sector(63, &got), 0);
}
}  // namespace
