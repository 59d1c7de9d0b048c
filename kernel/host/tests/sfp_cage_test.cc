// SFP+ cages of the ixgbe-sfp board: the canned modules' ID pages, read failures, a pull in
// the middle of reads, and module events.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "testing/fixture.h"
#include "linux/khost_board.h"
#include "linux/khost_nic.h"
#include "linux/khost_sfp.h"
#include "linux/pci.h"

namespace {
// Boots the board with three SFP+ ports, numbered 0 to 2, and reaches each cage through the PCI
// function behind its port.
class SfpCage : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    cfg.board = "ixgbe-sfp";
    return cfg;
  }
  struct khost_sfp_cage *cage(int port) {
    return khost_sfp_cage_of(khost_nic_pci(khost_board_port(port)));
  }
  int read(int port, u8 page, u8 off, u8 *b) { return khost_sfp_read(cage(port), page, off, b); }
};

TEST_F(SfpCage, TheBoardHasAnEightyTwoFiveNinetyEightAndTwoFunctionsEachWithTheMakersModule) {
  auto devices = khost_board_devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_NE(devices[0].find("0000:00:07.0 8086:10c6"), std::string::npos) << devices[0];
  EXPECT_NE(devices[1].find("0000:00:08.0 8086:10fb"), std::string::npos) << devices[1];
  EXPECT_NE(devices[2].find("0000:00:08.1 8086:10fb"), std::string::npos) << devices[2];
  for (int port = 0; port < 3; port++) {
    u8 a0[256], a2[256], want0[256], want2[256];
    // Reads the pages as the port's module holds them, to compare all 256 bytes of both with a
    // fresh canned copy.
    khost_sfp_pages(port, a0, a2);
    khost_sfp_canned(KHOST_SFP_TOLVA, want0, want2);
    EXPECT_EQ(memcmp(a0, want0, 256), 0) << port;
    EXPECT_EQ(memcmp(a2, want2, 256), 0) << port;
  }
}

// A plain TEST, as the canned pages can be built without a booted kernel. Each row has exactly one
// non-zero code among the 10G, 1G and cable bytes, which tells the module kinds apart.
TEST(SfpModules, CannedPagesCarryTheirCompliance) {
  struct {
    khost_sfp_module m;
    u8 comp10g, comp1g, cable;
    const char *vendor;
    bool dom;
  } cases[] = {
      {KHOST_SFP_TOLVA, 0x10, 0, 0, "TOLVA   ", true},        {KHOST_SFP_TOLVA_BAD_PID, 0x10, 0, 0, "TOLVA   ", true},
      {KHOST_SFP_FOREIGN_SR, 0x10, 0, 0, "ACME OPT", true},   {KHOST_SFP_DA_PASSIVE, 0, 0, 0x04, "CABLECO ", false},
      {KHOST_SFP_DA_ACTIVE, 0, 0, 0x08, "CABLECO ", false},   {KHOST_SFP_1G_SX, 0, 0x01, 0, "ACME OPT", false},
      {KHOST_SFP_1G_LX, 0, 0x02, 0, "ACME OPT", false},       {KHOST_SFP_1G_COPPER, 0, 0x08, 0, "ACME OPT", false},
      {KHOST_SFP_UNSUPPORTED, 0, 0x04, 0, "ACME OPT", false},
  };
  for (auto &k : cases) {
    u8 a0[256], a2[256];
    khost_sfp_canned(k.m, a0, a2);
    EXPECT_EQ(a0[0], 3) << k.m;
    EXPECT_EQ(a0[3], k.comp10g) << k.m;
    EXPECT_EQ(a0[6], k.comp1g) << k.m;
    EXPECT_EQ(a0[8], k.cable) << k.m;
    EXPECT_EQ(std::string((char *)a0 + 20, 8), k.vendor) << k.m;
    // A module without diagnostics is recognised by a zero first byte in its A2 page.
    EXPECT_EQ(a2[0] != 0, k.dom) << k.m;
  }
  u8 a0[256], a2[256];
  // The table cannot tell this module from the good one, as both rows hold the same values; the
  // difference lies in the bytes checked here.
  khost_sfp_canned(KHOST_SFP_TOLVA_BAD_PID, a0, a2);
  EXPECT_EQ(a0[195], 0x85);
  EXPECT_EQ(std::string((char *)a2 + 192, 8), "TLV-10LR");
  khost_sfp_canned(KHOST_SFP_EMPTY, a0, a2);
  EXPECT_EQ(a0[0], 0);
}

TEST_F(SfpCage, ReadsFailWhereSetAndAfterAPull) {
  u8 b = 0;
  EXPECT_EQ(read(1, KHOST_SFP_A0, 20, &b), 0);
  EXPECT_EQ(b, 'T');
  EXPECT_EQ(read(1, 0xA4, 0, &b), KHOST_SFP_I2C_ERROR);  // nothing answers there
  // The failure belongs to one page and offset: A2 offset 5 returns the given -5, while A0 offset
  // 5 still reads.
  khost_sfp_fail(1, KHOST_SFP_A2, 5, -5);
  EXPECT_EQ(read(1, KHOST_SFP_A2, 5, &b), -5);
  EXPECT_EQ(read(1, KHOST_SFP_A0, 5, &b), 0);
  // An error of 0 takes the failure away again.
  khost_sfp_fail(1, KHOST_SFP_A2, 5, 0);
  EXPECT_EQ(read(1, KHOST_SFP_A2, 5, &b), 0);
  unsigned long before = khost_sfp_reads(1);
  // The module goes at the second read from here: the first succeeds, the second and those after
  // it find no module.
  khost_sfp_pull_at(1, 2);
  EXPECT_EQ(read(1, KHOST_SFP_A0, 0, &b), 0);
  EXPECT_EQ(read(1, KHOST_SFP_A0, 0, &b), KHOST_SFP_NOT_PRESENT);
  EXPECT_EQ(read(1, KHOST_SFP_A0, 1, &b), KHOST_SFP_NOT_PRESENT);
  // Refused reads count too: one good and two without a module make 3.
  EXPECT_EQ(khost_sfp_reads(1), before + 3);
  EXPECT_EQ(read(2, KHOST_SFP_A0, 0, &b), 0);  // its own cage
}

void count_event(void *ctx) { ++*(int *)ctx; }

TEST_F(SfpCage, InsertSwapAndRemoveRaiseTheModuleEvent) {
  int events = 0;
  // The callback writes to a local through ctx, so it is unhooked at the end, before that local
  // goes away.
  khost_sfp_on_event(cage(2), count_event, &events);
  khost_sfp_remove(2);
  u8 b;
  EXPECT_EQ(read(2, KHOST_SFP_A0, 0, &b), KHOST_SFP_NOT_PRESENT);
  khost_sfp_insert(2, KHOST_SFP_DA_PASSIVE);
  EXPECT_EQ(read(2, KHOST_SFP_A0, 8, &b), 0);
  EXPECT_EQ(b, 0x04);
  khost_sfp_insert(2, KHOST_SFP_FOREIGN_SR);  // a swap
  khost_sfp_poke(2, KHOST_SFP_A0, 195, 0x85);
  EXPECT_EQ(read(2, KHOST_SFP_A0, 195, &b), 0);
  EXPECT_EQ(b, 0x85);
  // The removal, the insertion and the swap raise one event each; the poke changes a byte without
  // raising one.
  EXPECT_EQ(events, 3);
  khost_sfp_on_event(cage(2), nullptr, nullptr);
}
}  // namespace
