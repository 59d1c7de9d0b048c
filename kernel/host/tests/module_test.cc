// The module loader: load by name from the module directory, version magic, references.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include "testing/fixture.h"
#include "linux/module.h"
#include "linux/sched.h"

namespace {
using ktest::Kernel;

// These tests load small modules into a simulated kernel and check what request_module,
// delete_module and find_module return, what gets logged and which taint flags are set. Each test
// spawns an "insmod" process and makes the load and unload calls inside it with p.run, so they
// have a process context. The modules come from the directory that boot_config adds to the
// fixture's settings. Several tests make an unload fail with -EBUSY, remove the cause and expect
// the next delete_module to succeed.
class Modules : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    auto cfg = KernelTest::boot_config();
    cfg.module_dir = TEST_MODULE_DIR;
    return cfg;
  }
};

TEST_F(Modules, LoadsRunsInitHoldsAReferenceAndUnloads) {
  ktest::Proc p = ktest::Proc::spawn("insmod");
  EXPECT_EQ(p.run([] { return (long)request_module("testmod"); }), 0);
  EXPECT_TRUE(Kernel::logged("testmod: loaded as testmod"));
  struct module *m = find_module("testmod");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(module_refcount(m), 1u);
  // A repeated request adds no reference: the single module_put below is enough to let the unload
  // through.
  EXPECT_EQ(p.run([] { return (long)request_module("testmod"); }), 0);  // already there
  EXPECT_EQ(p.run([] { return (long)delete_module("testmod"); }), -EBUSY);
  module_put(m);
  EXPECT_EQ(p.run([] { return (long)delete_module("testmod"); }), 0);
  EXPECT_TRUE(Kernel::logged("testmod: unloaded"));
  EXPECT_EQ(find_module("testmod"), nullptr);
  p.exit(0);
}

TEST_F(Modules, AWrongVersionMagicIsRefused) {
  ktest::Proc p = ktest::Proc::spawn("insmod");
  // The whole magic string is compared, not only the release: here the version differs and
  // "modversions" is absent as well.
  EXPECT_EQ(p.run([] { return (long)request_module("badmagic"); }), -ENOEXEC);
  EXPECT_TRUE(Kernel::logged(
      "badmagic: version magic '2.6.32 SMP mod_unload ' should be '3.10.0-zent SMP mod_unload modversions '", 3));
  EXPECT_EQ(find_module("badmagic"), nullptr);
  p.exit(0);
}

TEST_F(Modules, GplOnlyExportsAreOutOfReachOfOtherLicences) {
  ktest::Proc p = ktest::Proc::spawn("insmod");
  // The unresolved symbol fails the load with -ENOENT, yet the licence check has already run, so
  // both taint flags below stay set although no module remains.
  EXPECT_EQ(p.run([] { return (long)request_module("bsdgplmod"); }), -ENOENT);
  EXPECT_TRUE(Kernel::logged("bsdgplmod: module license 'BSD' taints kernel.", 4));
  EXPECT_TRUE(Kernel::logged("bsdgplmod: Unknown symbol synchronize_rcu", 4));
  EXPECT_EQ(find_module("bsdgplmod"), nullptr);
  EXPECT_TRUE(test_taint(TAINT_PROPRIETARY_MODULE));
  EXPECT_TRUE(test_taint(TAINT_OOT_MODULE));  // no in-tree mark
  EXPECT_EQ(p.run([] { return (long)request_module("gplmod"); }), 0);
  EXPECT_TRUE(Kernel::logged("gplmod: loaded"));
  // The searched text is also the tail of "bsdgplmod: module license", so a count of 1 means that
  // gplmod added no licence line.
  EXPECT_EQ(Kernel::count("gplmod: module license"), 1);  // bsdgplmod's line only
  EXPECT_EQ(p.run([] { return (long)delete_module("gplmod"); }), 0);
  p.exit(0);
}

TEST_F(Modules, AModuleThatLeavesATimerArmedStaysLoaded) {
  ktest::Proc p = ktest::Proc::spawn("insmod");
  ASSERT_EQ(p.run([] { return (long)request_module("timermod"); }), 0);
  EXPECT_EQ(p.run([] { return (long)delete_module("timermod"); }), -EBUSY);
  // The timer object and its callback both lie inside the module, so a single armed timer gives
  // two reports.
  EXPECT_TRUE(Kernel::logged("BUG: unloading timermod: armed timers still holds timermod_timer+0x0", 3));
  EXPECT_TRUE(Kernel::logged("BUG: unloading timermod: armed timers still holds timermod_fire+0x0", 3));
  struct module *m = find_module("timermod");
  ASSERT_NE(m, nullptr);
  // The refused unload left the module mapped, so its handle still resolves symbols.
  auto disarm = (void (*)(void))dlsym(m->handle, "timermod_disarm");
  ASSERT_NE(disarm, nullptr);
  p.run([disarm] {
    disarm();
    return 0L;
  });
  EXPECT_EQ(p.run([] { return (long)delete_module("timermod"); }), 0);  // exit does not run twice
  EXPECT_EQ(find_module("timermod"), nullptr);
  p.exit(0);
}

TEST_F(Modules, AModuleThatLeavesANetfilterHookStaysLoaded) {
  ktest::Proc p = ktest::Proc::spawn("insmod");
  ASSERT_EQ(p.run([] { return (long)request_module("nfmod"); }), 0);
  // nfmod's exit function is empty, so the nf_hook_ops that its init registered is still in place
  // when the unload check runs.
  EXPECT_EQ(p.run([] { return (long)delete_module("nfmod"); }), -EBUSY);
  EXPECT_TRUE(Kernel::logged("BUG: unloading nfmod: netfilter hooks still holds nfmod_ops+0x0", 3));
  EXPECT_TRUE(Kernel::logged("BUG: unloading nfmod: netfilter hooks still holds nfmod_hook+0x0", 3));
  struct module *m = find_module("nfmod");
  ASSERT_NE(m, nullptr);
  auto unhook = (void (*)(void))dlsym(m->handle, "nfmod_unhook");
  ASSERT_NE(unhook, nullptr);
  // The unhook function calls nf_unregister_hook, which clears both the ops and the hook reports
  // at once.
  p.run([unhook] {
    unhook();
    return 0L;
  });
  EXPECT_EQ(p.run([] { return (long)delete_module("nfmod"); }), 0);
  EXPECT_EQ(find_module("nfmod"), nullptr);
  p.exit(0);
}

// A registry of the test's own joins the unload check with one call.
const void *test_registry_entry;
void walk_test_registry(khost_unload_visit_fn visit, void *ctx) { visit(test_registry_entry, ctx); }

TEST_F(Modules, AnyRegistryCanHoldAModuleBack) {
  khost_register_unload_walker("test registry", walk_test_registry);
  ktest::Proc p = ktest::Proc::spawn("insmod");
  ASSERT_EQ(p.run([] { return (long)request_module("testmod"); }), 0);
  struct module *m = find_module("testmod");
  // Dropping the reference first leaves the walker as the only reason for the -EBUSY below.
  module_put(m);
  // An address inside the module's own image is what ties the registry entry to testmod.
  test_registry_entry = dlsym(m->handle, "khost_module_init");
  EXPECT_EQ(p.run([] { return (long)delete_module("testmod"); }), -EBUSY);
  EXPECT_TRUE(Kernel::logged("BUG: unloading testmod: test registry still holds khost_module_init+0x0", 3));
  // The walker still visits its entry on the next unload, and a null entry must hold nothing back.
  test_registry_entry = nullptr;
  EXPECT_EQ(p.run([] { return (long)delete_module("testmod"); }), 0);
  // Two unload attempts were made, but the message may appear once only.
  EXPECT_EQ(Kernel::count("testmod: unloaded"), 1);
  p.exit(0);
}

TEST_F(Modules, AnAbsentModuleLoadsNothing) {
  ktest::Proc p = ktest::Proc::spawn("insmod");
  EXPECT_EQ(p.run([] { return (long)request_module("nosuchmod"); }), -ENOENT);
  EXPECT_EQ(p.run([] { return (long)request_module("../testmod"); }), -EINVAL);  // names, not paths
  EXPECT_EQ(p.run([] { return (long)delete_module("nosuchmod"); }), -ENOENT);
  p.exit(0);
}
}  // namespace
