// Start-up of the queue and its kqfs file.
#include <gtest/gtest.h>

#include "common/kqueue_abi.h"
#include "drivers/staging/tolva/kqueue/kqueue_internal.h"
#include "kqueue_probe.h"
#include "linux/syscalls.h"

using namespace kqt;
using ktest::Kernel;
using ktest::Proc;

// These are the kernel's own printk severities, where a lower number is more severe; the tests
// match them together with the message text.
constexpr int LOG_ERR = 3, LOG_INFO = 6;

// What a system-call slot holds.
enum Slot { EMPTY, STANDIN, OTHER, PREFILLED };
// Only the address matters: slot() compares table entries with it to recognise the entry a test
// planted itself.
static long prefilled(const struct pt_regs *) { return 42; }
static Slot slot(bool compat, int nr) {
  sys_call_ptr_t e = compat ? ia32_sys_call_table[nr] : sys_call_table[nr];
  if (e == prefilled) return PREFILLED;
  if (e == sys_ni_syscall) return EMPTY;
  if (compat && e == ia32_standin_entry(nr)) return STANDIN;
  return OTHER;
}

// Leaves the queue's init out of the boot, so that a test can call kq_module_init itself with a
// fault armed.
static ktest::BootConfig without_kqueue() {
  ktest::BootConfig c;
  c.initcalls_skip = {"kq_module_init"};
  return c;
}

// The other components of the folder claim slots of their own; leave them out to see only ours.
static ktest::BootConfig kqueue_alone() {
  ktest::BootConfig c;
  c.initcalls_skip = {"cs_module_init", "sendsocket_module_init"};
  return c;
}

TEST(KqueueInit, SucceedsAndClaimsItsSlots) {
  Kernel::boot(kqueue_alone());
  EXPECT_TRUE(Kernel::logged("Tolva kqueue initialized", LOG_INFO));
  EXPECT_EQ(kqueue_hook, &kqueue_funcs);
  EXPECT_EQ(kqueue_fop_hook, &kqueue_fops);
  EXPECT_EQ(prev_kqueue_hook, &null_kqueue_funcs);
  EXPECT_EQ(slot(false, 315), OTHER);
  EXPECT_EQ(slot(false, 316), OTHER);
  EXPECT_EQ(slot(true, 315), OTHER);
  EXPECT_EQ(slot(true, 316), OTHER);
  for (int nr = 317; nr <= 323; nr++) EXPECT_EQ(slot(false, nr), EMPTY) << nr;
  Proc p = Proc::spawn("t");
  int kq = (int)kqt::kqueue(p, true);
  EXPECT_GE(kq, 0);
  p.close(kq);
  p.exit(0);
  p = Proc();
  auto r = Kernel::check_clean();
  EXPECT_TRUE(r.clean) << r.text();
}

TEST(KqueueInit, PrefilledSlotRefusesStart) {
  sys_call_table[315] = prefilled;
  Kernel::boot();
  EXPECT_TRUE(Kernel::logged("Tolva kqueue init failed - syscall table not empty", LOG_ERR));
  EXPECT_EQ(slot(false, 315), PREFILLED);
  EXPECT_EQ(slot(false, 316), EMPTY);
  EXPECT_EQ(slot(true, 315), STANDIN);
  EXPECT_EQ(slot(true, 316), STANDIN);
  EXPECT_EQ(kqueue_hook, &null_kqueue_funcs);
  EXPECT_NE(kqueue_fop_hook, &kqueue_fops);
  EXPECT_EQ(knote_cache, nullptr);
}

// Each case runs in its own process, so each failure boots its own kernel.
static void injected_failure(const char *kind, const char *line) {
  Kernel::boot(without_kqueue());
  Proc p = Proc::spawn("init");
  // Armed only after the boot and the spawn, so their allocations can't use up the fault. It is
  // cleared again before the checks.
  Kernel::fail_nth(kind, 1);
  long err = p.run([] { return kq_module_init(); });
  Kernel::fail_clear();
  EXPECT_EQ(err, -ENOMEM);
  EXPECT_TRUE(Kernel::logged(line, LOG_ERR));
  EXPECT_EQ(kqueue_hook, &null_kqueue_funcs);
  EXPECT_EQ(knote_cache, nullptr);
  EXPECT_EQ(slot(false, 315), EMPTY);
  p.exit(0);
  p = Proc();
  auto c = Kernel::check_clean();
  EXPECT_TRUE(c.clean) << c.text();
}

TEST(KqueueInit, SlabFailureIsReported) { injected_failure("cache", "Tolva kqueue init failed - knote alloc fail"); }
// Here the cache already exists when the allocation fails, so the helper's null check on
// knote_cache tests that init undid it.
TEST(KqueueInit, MountFailureIsReportedAndSlabDestroyed) {
  injected_failure("kmalloc", "Tolva kqueue init failed - init fs fail");
}

TEST(KqueueInit, KqfsFileShape) {
  Kernel::boot();
  Proc p = Proc::spawn("t");
  int kq = (int)kqt::kqueue(p);
  ASSERT_GE(kq, 0);
  // Has to run inside p, because the helper looks the descriptor up in the current task and
  // compares the file's owner with that task's ids.
  long r = p.run([kq] { return kqt_kqfs_check(kq); });
  EXPECT_EQ(r, 0);
  uint64_t buf = p.alloc(8);
  EXPECT_LT(p.read(kq, buf, 8), 0) << "a queue cannot be read";
  EXPECT_LT(p.write(kq, buf, 8), 0) << "nor written";
  p.close(kq);
  p.exit(0);
  p = Proc();
  auto c = Kernel::check_clean();
  EXPECT_TRUE(c.clean) << c.text();
}

// The clean-kernel check watches the queue's counters: a live knote is reported by name.
TEST(KqueueInit, CleanCheckSeesLiveKnotes) {
  Kernel::boot();
  Proc p = Proc::spawn("t");
  int kq = (int)kqt::kqueue(p);
  ASSERT_GE(kq, 0);
  int sv[2];
  ASSERT_EQ(socketpair(p, 1 /* SOCK_STREAM */, sv), 0);
  ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_ADD)).ret, 0);
  // One registered filter makes one knote, hence the count of 1 while the process is still alive.
  EXPECT_NE(Kernel::check_clean().text().find("leak probe kn_alloc_count: 1"), std::string::npos);
  // Neither the queue nor the sockets are closed first: the exit alone has to release the knote
  // for the second check to pass.
  p.exit(0);
  p = Proc();
  auto c = Kernel::check_clean();
  EXPECT_TRUE(c.clean) << c.text();
}
