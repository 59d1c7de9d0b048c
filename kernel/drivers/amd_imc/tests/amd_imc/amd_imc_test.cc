// The AMD IMC driver on "amd-fch": the probe's configuration-port sequence and its failures,
// the scratch-RAM message with each answer, the registration order and undo, the exit, and a
// module that imports the board exports.
#include <gtest/gtest.h>
#include <cstring>
#include "testing/fixture.h"
#include "linux/ioport.h"
#include "linux/khost.h"
#include "linux/khost_board.h"
#include "linux/platform_device.h"
#include "linux/kmod.h"
#include "linux/module.h"
#include "drivers/amd_imc/amd_imc.h"

namespace {
using ktest::Kernel;
using Accesses = std::vector<std::string>;

// The order counts, since the trace is compared as a list. 0x3e takes a command or register number
// and 0x3f carries the data. The two reads return 0x0e and 0x80, which join to 0x0e80, the port
// pair that message() expects to see used.
const Accesses kProbe = {"outb 0x3e 0x5a", "outb 0x3e 0x07", "outb 0x3f 0x09", "outb 0x3e 0x60",
                         "inb 0x3f 0x0e",  "outb 0x3e 0x61", "inb 0x3f 0x80",  "outb 0x3e 0xa5"};

// The trace of one scratch-RAM call: 0xe80 selects a register, 0xe81 carries its value. Register
// 0x82 is zeroed first and read back last, so the answer seen is one given after the command. The
// answer must be spelled as the trace prints it, such as "0xfa".
Accesses message(const char *answer) {
  return {"outb 0xe80 0x82", "outb 0xe81 0x00", "outb 0xe80 0x83", "outb 0xe81 0xb4",
          "outb 0xe80 0x80", "outb 0xe81 0x96", "outb 0xe80 0x82", std::string("inb 0xe81 ") + answer};
}

// Boots the board with the driver's initcall run or held back. Derived fixtures set knobs, fault
// and run_init in their constructors, because boot_config() reads them once and a later change
// would not reach the boot.
class Imc : public ProcessTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.board = "amd-fch";
    // Makes the kernel log each initcall's return value, which several tests look for.
    cfg.cmdline = "initcall_debug";
    cfg.module_dir = BOARDMOD_DIR;
    if (!run_init) cfg.initcalls_skip.push_back("amd_imc_init_module");
    khost_fch_setup(knobs);
    // Arms a failure of the first call of the named kind, so the driver meets it while it sets
    // itself up.
    if (fault) Kernel::fail_nth(fault, 1);
    return cfg;
  }
  // Both calls in process context: the accesses each made, and the virtual time it took.
  std::vector<Accesses> call_both(unsigned long *took_ms = nullptr) {
    std::vector<Accesses> out;
    // The result keeps this order: element 0 is enter, element 1 is exit.
    for (auto fn : {amd_imc_enter_scratch_ram, amd_imc_exit_scratch_ram}) {
      // The access log runs on from boot, so each call's share is cut off at the old length: after
      // the 8 entries of the probe, the first call's entries start at index 8.
      size_t before = khost_fch_accesses().size();
      unsigned long start = Kernel::jiffies();
      p.run([fn] {
        fn();
        return 0L;
      });
      // Overwritten on each pass, so the caller gets the time of the exit call alone.
      if (took_ms) *took_ms = Kernel::jiffies() - start;
      Accesses all = khost_fch_accesses();
      out.emplace_back(all.begin() + (long)before, all.end());
    }
    return out;
  }
  // The defaults describe a working board: strap set, SMBus and LPC devices present, answer 0xfa.
  // Each derived fixture changes one thing.
  khost_fch_knobs knobs;
  const char *fault = nullptr;
  bool run_init = true;
};

TEST_F(Imc, StrapSetFindsTheMailboxThroughTheConfigurationPort) {
  EXPECT_TRUE(Kernel::logged("AMD IMC Driver v0.1", 6));
  EXPECT_TRUE(Kernel::logged("amd_imc: IMC is enabled", 6));
  // Compares the whole log, so an extra port access during boot fails here too.
  EXPECT_EQ(khost_fch_accesses(), kProbe);
  unsigned long took = 0;
  auto calls = call_both(&took);
  EXPECT_EQ(calls[0], message("0xfa"));  // the mailbox at 0x0e80, read from device 9
  EXPECT_EQ(calls[1], message("0xfa"));
  EXPECT_GE(took, 50u);
  EXPECT_TRUE(Kernel::logged("amd_imc: amd_imc_enter_scratch_ram completed", 6));
  EXPECT_TRUE(Kernel::logged("amd_imc: amd_imc_exit_scratch_ram completed", 6));
}

class ImcAnswer : public Imc, public testing::WithParamInterface<int> {
 protected:
  ImcAnswer() { knobs.answer = (u8)GetParam(); }
};

TEST_P(ImcAnswer, LogsWhatTheControllerSaid) {
  char hex[8];
  // Two padded digits match the trace's form: 0 becomes "0x00", not "0x0".
  snprintf(hex, sizeof(hex), "0x%02x", GetParam());
  for (auto &a : call_both()) EXPECT_EQ(a, message(hex));
  for (const char *name : {"amd_imc_enter_scratch_ram", "amd_imc_exit_scratch_ram"}) {
    std::string prefix = std::string("amd_imc: ") + name;
    EXPECT_EQ(Kernel::count(prefix + " not supported"), GetParam() == 0 ? 1 : 0);
    EXPECT_EQ(Kernel::count(prefix + " completed"), GetParam() == 0xfa ? 1 : 0);
    // Counts lines of either kind. For 0x33 it must be 0, so an answer that is neither 0x00 nor
    // 0xfa is passed over without a message.
    EXPECT_EQ(Kernel::count(prefix), GetParam() == 0 || GetParam() == 0xfa ? 1 : 0);
  }
}
INSTANTIATE_TEST_SUITE_P(Answers, ImcAnswer, testing::Values(0xfa, 0x00, 0x33));

class ImcStrapClear : public Imc {
 protected:
  ImcStrapClear() { knobs.imc_strap = false; }
};

TEST_F(ImcStrapClear, IsDisabledAndTheCallsTouchNoPort) {
  EXPECT_TRUE(Kernel::logged("amd_imc: IMC is disabled", 6));
  EXPECT_FALSE(Kernel::logged("amd_imc: IMC is enabled"));
  for (auto &a : call_both()) EXPECT_TRUE(a.empty());
  // Covers the boot as well: with the strap clear, the probe must not open the configuration port.
  EXPECT_TRUE(khost_fch_accesses().empty());
}

class ImcNoSmbus : public Imc {
 protected:
  ImcNoSmbus() { knobs.smbus = false; }
};

TEST_F(ImcNoSmbus, FailsSilentlyAndTheCallsDoNothing) {
  // Checked before the calls, so it speaks for the probe alone.
  EXPECT_EQ(Kernel::count("amd_imc: "), 0);
  for (auto &a : call_both()) EXPECT_TRUE(a.empty());
  EXPECT_TRUE(Kernel::logged("initcall amd_imc_init_module+0x0/0x0 returned 0"));  // the device is there
}

class ImcNoLpc : public Imc {
 protected:
  ImcNoLpc() { knobs.lpc = false; }
};

// Without the LPC bridge the configuration port would be port 0: nothing is written, and the
// IMC counts as unusable.
TEST_F(ImcNoLpc, TouchesNoPortAndLeavesTheStrapRegionFree) {
  // The strap is read through memory, not through the port, so this line appears even without the
  // bridge.
  EXPECT_TRUE(Kernel::logged("amd_imc: IMC is enabled", 6));
  EXPECT_TRUE(khost_fch_accesses().empty());
  for (auto &a : call_both()) EXPECT_TRUE(a.empty());
  EXPECT_EQ(Kernel::count("khost: port"), 0);
  EXPECT_EQ(k([] {
              // The request succeeds only when nobody holds the range, so a non-null result shows
              // that the probe gave it back.
              struct resource *r = request_mem_region(0xFED80E80, 4, "test");
              if (r) release_mem_region(0xFED80E80, 4);
              return (long)(r != nullptr);
            }),
            1);
}

class ImcLater : public Imc {
 protected:
  // Keeps the initcall out of the boot, so that a test can arrange things first and then run it by
  // hand.
  ImcLater() { run_init = false; }
};

TEST_F(ImcLater, StrapRegionTakenFirst) {
  ASSERT_EQ(k([] { return (long)(request_mem_region(0xFED80E80, 4, "test") != nullptr); }), 1);
  // Still 0: the initcall reports whether driver and device were registered, not whether the probe
  // succeeded.
  EXPECT_EQ(k([] { return (long)khost_run_initcall("amd_imc_init_module"); }), 0);
  EXPECT_TRUE(Kernel::logged("amd_imc: MMIO address 0xfed80e80 already in use", 3));
  EXPECT_FALSE(Kernel::logged("amd_imc: IMC is"));
  for (auto &a : call_both()) EXPECT_TRUE(a.empty());
  k([] {
    release_mem_region(0xFED80E80, 4);
    return 0L;
  });
  // The exit must also cope with a device whose probe failed.
  EXPECT_EQ(k([] { return (long)khost_run_exitcall("amd_imc_cleanup_module"); }), 0);
}

TEST_F(ImcLater, TheExitUnregistersTheDeviceAndTheDriver) {
  EXPECT_EQ(k([] { return (long)khost_run_initcall("amd_imc_init_module"); }), 0);
  EXPECT_EQ(k([] { return (long)khost_run_exitcall("amd_imc_cleanup_module"); }), 0);
  EXPECT_TRUE(Kernel::logged("AMD IMC Module Unloaded", 6));
  // A device of the same name finds no driver any more.
  static struct platform_device other = {};
  // The name is what pairs a device with the driver. The device is static so that the captureless
  // lambdas can use it.
  other.name = "AMD IMC";
  other.id = PLATFORM_DEVID_NONE;
  EXPECT_EQ(k([] { return (long)platform_device_register(&other); }), 0);
  // The one line comes from the first probe; a driver still registered would have probed the new
  // device and made it 2.
  EXPECT_EQ(Kernel::count("amd_imc: IMC is enabled"), 1);
  k([] {
    platform_device_unregister(&other);
    return 0L;
  });
}

class ImcMapFails : public Imc {
 protected:
  ImcMapFails() { fault = "ioremap"; }
};

TEST_F(ImcMapFails, ReleasesTheRegion) {
  EXPECT_TRUE(Kernel::logged("amd_imc: failed to get IMC Strap Status address", 3));
  EXPECT_EQ(k([] {
              // The probe claims the region before mapping it, so a failed mapping has to undo
              // that claim.
              struct resource *r = request_mem_region(0xFED80E80, 4, "test");
              if (r) release_mem_region(0xFED80E80, 4);
              return (long)(r != nullptr);
            }),
            1);
  for (auto &a : call_both()) EXPECT_TRUE(a.empty());
}

class ImcDriverRefused : public Imc {
 protected:
  ImcDriverRefused() { fault = "driver"; }
};

TEST_F(ImcDriverRefused, TheFailureIsReturned) {
  // -12 is -ENOMEM, passed through from the failed registration.
  EXPECT_TRUE(Kernel::logged("initcall amd_imc_init_module+0x0/0x0 returned -12"));
  EXPECT_FALSE(Kernel::logged("amd_imc: IMC is"));
}

class ImcDeviceRefused : public Imc {
 protected:
  // The device is registered after the driver, so this failure leaves a driver to take back.
  ImcDeviceRefused() { fault = "device"; }
};

TEST_F(ImcDeviceRefused, UnregistersTheDriver) {
  EXPECT_TRUE(Kernel::logged("initcall amd_imc_init_module+0x0/0x0 returned -12"));
  static struct platform_device other = {};
  other.name = "AMD IMC";
  other.id = PLATFORM_DEVID_NONE;
  // Registering a device of the driver's name is the check: a leftover driver would probe it and
  // log the strap state.
  EXPECT_EQ(k([] { return (long)platform_device_register(&other); }), 0);
  EXPECT_FALSE(Kernel::logged("amd_imc: IMC is"));  // no driver probed it
  k([] {
    platform_device_unregister(&other);
    return 0L;
  });
}

TEST_F(Imc, AModuleImportsTheBoardExports) {
  EXPECT_EQ(p.run([] { return (long)request_module("boardmod"); }), 0);
  EXPECT_TRUE(Kernel::logged("boardmod: loaded, pelto 0 sm 0"));
  EXPECT_EQ(p.run([] { return (long)delete_module("boardmod"); }), 0);
  // The scratch-RAM pair is GPL-only.
  EXPECT_EQ(p.run([] { return (long)request_module("boardmod_bsd"); }), -ENOENT);
  EXPECT_TRUE(Kernel::logged("boardmod_bsd: Unknown symbol amd_imc_", 4));
  // The refusal is per symbol: the crash notifier export is open to this module, while the
  // amd_imc_ names are not.
  EXPECT_FALSE(Kernel::logged("boardmod_bsd: Unknown symbol register_kexec_crash_notifier"));
}
}  // namespace
