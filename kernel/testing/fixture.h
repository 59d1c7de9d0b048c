#pragma once
// The common fixture: each test boots its own kernel (ctest runs every case in its own
// process) and ends with the clean-kernel check.
#include <gtest/gtest.h>

#include <functional>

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

// One booted kernel and one process, `p`, playing the test's user side; it exits (unless
// the test ended it) and goes before the clean-kernel check.
class ProcessTest : public KernelTest {
 protected:
  explicit ProcessTest(const char *comm = "test") : comm_(comm) {}
  void SetUp() override {
    KernelTest::SetUp();
    p = ktest::Proc::spawn(comm_);
  }
  void TearDown() override {
    if (!p.exited()) p.exit(0);
    p = ktest::Proc();  // the task goes at its last reference
    KernelTest::TearDown();
  }
  // Kernel code in p's context.
  long k(const std::function<long()> &fn) { return p.run(fn); }
  ktest::Proc p;

 private:
  const char *comm_;
};
