#pragma once
// The alist tests run on a booted stand-in kernel (allocators, log and panic), without the
// datamover's start-up.
#include <string>

#include "linux/khost.h"
#include "testing/fixture.h"

class AlistKernelTest : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    cfg.initcalls_skip = {"cs_module_init"};
    return cfg;
  }
  // The assertion lines a test provoked on purpose.
  void allow_assert_lines() { ktest::Kernel::expect_reports(0, ktest::Kernel::asserts()); }
};

inline int klog_count(const std::string &text) { return ktest::Kernel::count(text); }
