// Boot: the command line (early options, __setup, module parameters, unknown options) and
// initcall order.
#include <gtest/gtest.h>
#include "testing/fixture.h"

std::vector<std::string> &boot_order();
extern int bravo_level, early_seen;
extern bool bravo_verbose;
extern std::string azure_value;

namespace {
using ktest::Kernel;

class Boot : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    auto cfg = KernelTest::boot_config();
    // The options cover a module parameter with a value, one without, an early option, a __setup
    // option, an unknown one and a bad value. The bad level comes last, so it shows that a failed
    // parse leaves the earlier 7 in place.
    cfg.cmdline = "bravo.level=7 bravo.verbose plat=sm azure foo=1 bravo.level=x initcall_debug";
    return cfg;
  }
};

TEST_F(Boot, InitcallsRunByLevelThenLinkOrderWithTheirOptionsApplied) {
  // The core entry comes first although its file registers it after alpha, because the level
  // counts before link order.
  std::vector<std::string> want = {"core", "alpha", "bravo level 7 verbose", "late"};
  EXPECT_EQ(boot_order(), want);
  EXPECT_EQ(early_seen, 1);
  EXPECT_EQ(azure_value, "");
  EXPECT_TRUE(Kernel::logged("Unknown kernel command line parameter \"foo=1\""));
  EXPECT_FALSE(Kernel::logged("\"plat=sm\""));
  EXPECT_TRUE(Kernel::logged("Invalid value 'x' for parameter 'bravo.level'"));
  EXPECT_EQ(bravo_level, 7);
  EXPECT_TRUE(Kernel::logged("initcall late_one returned with error code -22"));
  // initcall_debug: a line before and after each call, in the order they ran.
  std::vector<std::string> calls;
  // The name starts after the nine characters of "calling  " and ends at the plus sign. For
  // alpha_init the plus is at index 19, so 19 - 9 = 10 characters are taken.
  for (auto &l : Kernel::log())
    if (l.text.rfind("calling  ", 0) == 0) calls.push_back(l.text.substr(9, l.text.find('+') - 9));
  std::vector<std::string> device;
  for (auto &c : calls)
    if (c == "alpha_init" || c == "bravo_init") device.push_back(c);
  EXPECT_EQ(device, (std::vector<std::string>{"alpha_init", "bravo_init"}));
  EXPECT_EQ(Kernel::count("initcall ", 6), (int)calls.size() + 0) << "one result line per call";
}

class BootSubset : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    auto cfg = KernelTest::boot_config();
    cfg.initcalls_skip = {"alpha_init"};
    // alpha_init is in both lists and must not run, so the skip list wins. late_one is in neither
    // and stays out because the only list is set.
    cfg.initcalls_only = {"alpha_init", "bravo_init", "early_core"};
    return cfg;
  }
};

TEST_F(BootSubset, ANamedSubsetAndExclusionChooseTheInitcalls) {
  EXPECT_EQ(boot_order(), (std::vector<std::string>{"core", "bravo level 3"}));
  EXPECT_FALSE(bravo_verbose);
}
}  // namespace
