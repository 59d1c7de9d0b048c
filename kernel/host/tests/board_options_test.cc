// The platform boot options and what they change: the three flags, the reboot mode, and the
// warm-reset word an emergency restart leaves for the firmware (a death test: the board's
// reset ends the process). Also the boot CPU's record early in kernel start.
#include <gtest/gtest.h>
#include <algorithm>
#include "testing/fixture.h"
#include "linux/kexec.h"
#include "linux/mm.h"
#include "linux/reboot.h"

namespace {
using ktest::Kernel;

struct OptionCase {
  const char *name, *cmdline;
  int azure, pelto, sm;
  enum reboot_mode mode;
  u16 word;  // at 0x472 after an emergency restart, preset to 0xbeef
};
// Found by gtest through the argument's namespace; failures then show the command line instead of
// raw bytes.
void PrintTo(const OptionCase &c, std::ostream *os) { *os << '"' << c.cmdline << '"'; }

// A word of 0xbeef means the restart left the preset alone, as in the rows that end with pelto
// set. Order matters: a later plat=sm clears pelto, while a later plat=pelto keeps sm set and
// turns an earlier reboot=w back to cold.
const OptionCase kOptions[] = {
    {"None", "", 0, 0, 0, REBOOT_COLD, 0x0000},
    {"Warm", "reboot=w", 0, 0, 0, REBOOT_WARM, 0x1234},
    {"Pelto", "plat=pelto", 0, 1, 0, REBOOT_COLD, 0xbeef},
    {"PeltoAfterWarm", "reboot=w plat=pelto", 0, 1, 0, REBOOT_COLD, 0xbeef},
    {"SmThenPelto", "plat=sm plat=pelto", 0, 1, 1, REBOOT_COLD, 0xbeef},
    {"PeltoThenSm", "plat=pelto plat=sm", 0, 0, 1, REBOOT_COLD, 0x0000},
    {"Unknown", "plat=foo", 0, 0, 0, REBOOT_COLD, 0x0000},
    {"Azure", "azure", 1, 0, 0, REBOOT_COLD, 0x0000},
};

class BootOptions : public KernelTest, public testing::WithParamInterface<OptionCase> {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    cfg.cmdline = GetParam().cmdline;
    return cfg;
  }
};

TEST_P(BootOptions, SetTheFlagsTheModeAndTheWarmResetWord) {
  const OptionCase &c = GetParam();
  EXPECT_EQ(platform_is_azure, c.azure);
  EXPECT_EQ(platform_is_pelto, c.pelto);
  EXPECT_EQ(platform_is_sm, c.sm);
  EXPECT_EQ(reboot_mode, c.mode);
  EXPECT_EQ(Kernel::count("Unknown kernel command line parameter"), 0);  // each was consumed
  // The flag, 0 or 1, doubles as the expected number of lines.
  EXPECT_EQ(Kernel::count("reboot: Azure platform found..", 6), c.azure);
  char word[64];
  snprintf(word, sizeof(word), "reboot: board reset, warm-reset word 0x%04x", c.word);
  // This style runs the test binary again for the child, which boots its own kernel and repeats
  // the checks above, rather than forking a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        *(volatile u16 *)__va(0x472) = 0xbeef;
        machine_emergency_restart();
      },
      testing::ExitedWithCode(0), word);
}

// The row's name becomes the test's suffix, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Lines, BootOptions, testing::ValuesIn(kOptions),
                         [](const testing::TestParamInfo<OptionCase> &i) { return std::string(i.param.name); });

class BootCpu : public KernelTest {
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    cfg.ncpus = 4;
    // Not 0, so a record left at zero cannot pass for the right one.
    cfg.boot_cpu = 2;
    cfg.cmdline = "azure";
    return cfg;
  }
};

TEST_F(BootCpu, IsRecordedBeforeTheCommandLineIsPrintedAndParsed) {
  EXPECT_EQ(kexec_boot_cpu, 2);
  auto log = Kernel::log();
  // Gives the index of the first line that starts with the text, or log.size() if there is none.
  auto at = [&](const char *text) {
    return std::find_if(log.begin(), log.end(), [&](auto &l) { return l.text.find(text) == 0; }) - log.begin();
  };
  long record = at("kexec records boot cpu as CPU 2");
  // Must stop the test here, as log[record] is read next.
  ASSERT_LT(record, (long)log.size());
  EXPECT_EQ(log[record].level, 2);
  EXPECT_LT(record, at("Kernel command line:"));
  EXPECT_LT(record, at("reboot: Azure platform found.."));
  // A missing line would count as log.size() and satisfy the order check above, so its presence is
  // checked separately.
  EXPECT_LT(at("Kernel command line:"), (long)log.size());
}
}  // namespace
