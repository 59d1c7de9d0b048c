// Set-up failures of the ICH9 back end, one boot each with the set-up left to the test: the
// result and line, the device ID still logged, nothing left behind (mapping, record, PCI
// reference), and sector requests refused without a register access.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <algorithm>
#include "kxflash/kxflash_rig.h"
#include "drivers/char/kxflash/kxflash_internal.h"
#include "linux/khost_dev.h"

namespace {
using ktest::Kernel;

struct SetupFailure {
  const char *name;
  bool bridge;                        // the board has the ICH9 LPC bridge
  void (*tune)(khost_ich9_knobs &k);  // or null
  const char *fault;                  // an injected fault kind, or null
  unsigned long nth;
  int err;
  const char *line;  // at error level, or null
};

void PrintTo(const SetupFailure &c, std::ostream *os) { *os << c.name; }

const SetupFailure kCases[] = {
    {"NoBridge", false, nullptr, nullptr, 0, -ENODEV, nullptr},
    {"RecordAllocation", true, nullptr, "kmalloc", 1, -ENXIO, nullptr},
    {"RcbaRead", true, nullptr, "pci-config", 1, -ENXIO, nullptr},
    {"WindowMapping", true, nullptr, "ioremap", 1, -ENXIO, "Can't ioremap the ICH9 SPI registers."},
    {"GcsMapping", true, nullptr, "ioremap", 2, -ENXIO, nullptr},
    {"LockedWithoutValidDescriptor", true,
     [](khost_ich9_knobs &k) {
       k.flockdn = true;
       k.fdv = false;
     },
     nullptr, 0, -ENXIO, "ich9_spi: can't enable hardware sequencing"},
    {"GcsBitsDoNotStick", true, [](khost_ich9_knobs &k) { k.gcs_sticks = false; }, nullptr, 0, -ENXIO,
     "ich9_spi: Can't enable the ICH9 SPI controller."},
};

class FlashSetupFailure : public ProcessTest, public testing::WithParamInterface<SetupFailure> {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.initcalls_skip = {"ich9_spi_flash_init"};
    if (GetParam().bridge) {
      cfg.board = "appliance-ich9";
      khost_ich9_knobs k = kxrig::fixture_knobs();
      if (GetParam().tune) GetParam().tune(k);
      khost_ich9_setup(k);
    }
    return cfg;
  }
};

TEST_P(FlashSetupFailure, LeavesNothingBehindAndSectorRequestsGiveNoDevice) {
  const SetupFailure &c = GetParam();
  long refs = khost_pci_refs(), maps = khost_ioremap_live();
  if (c.fault) Kernel::fail_nth(c.fault, c.nth);
  long r = k([] { return (long)ich9_spi_flash_init(); });
  bool injected = Kernel::injected();
  Kernel::fail_clear();
  EXPECT_EQ(r, c.err);
  EXPECT_EQ(injected, c.fault != nullptr);
  EXPECT_TRUE(Kernel::logged("ich9_spi: Loading driver", 6));
  EXPECT_EQ(Kernel::count("ich9_spi: ICH9 Device ID 2916", 6), c.bridge ? 1 : 0);
  if (c.line) {
    auto log = Kernel::log();
    auto it = std::find_if(log.begin(), log.end(), [&](auto &l) { return l.text.find(c.line) == 0; });
    ASSERT_NE(it, log.end());
    EXPECT_EQ(it->level, 3);
    EXPECT_EQ(it->text, c.line);  // a record of its own, nothing glued on
  }
  EXPECT_EQ(khost_pci_refs(), refs);
  EXPECT_EQ(khost_ioremap_live(), maps);
  EXPECT_EQ(ich9_spi, nullptr);
  EXPECT_EQ(spi_hw_sequencing, 0);
  if (c.bridge) {
    EXPECT_EQ(khost_ich9_gcs() & 0xc00, 0u);  // restored, or never changed
  }

  int fd = (int)p.open("/dev/kxflash", O_RDWR);
  ASSERT_GE(fd, 0);
  uint64_t buf = p.alloc(65536);
  khost_ich9_stats_clear();
  EXPECT_EQ(kxrig::request(p, fd, 0x4745, 0, 0, buf), -ENODEV);
  EXPECT_EQ(kxrig::request(p, fd, 0x4745, 0, 1, buf), -ENODEV);
  EXPECT_EQ(khost_ich9_stats().accesses, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashSetupFailure, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SetupFailure> &i) { return std::string(i.param.name); });
}  // namespace
