#pragma once
// The common fixture: each test boots its own kernel (ctest runs every case in its own
// process) and ends with the clean-kernel check.
#include <gtest/gtest.h>
#include "testing/harness.h"

class KernelTest : public ::testing::Test {
 protected:
  virtual ktest::BootConfig boot_config() {
    ktest::BootConfig cfg;
    cfg.console_level = 4;
    return cfg;
  }
  void SetUp() override {
    ktest::Kernel::console_to_stderr();  // where death tests look
    ktest::Kernel::boot(boot_config());
  }
  void TearDown() override {
    ktest::CleanReport r = ktest::Kernel::check_clean();
    EXPECT_TRUE(r.clean) << r.text();
    ktest::Kernel::halt();
  }
};
