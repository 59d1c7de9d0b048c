// Start-up of the queue and its kqfs file.
#include <gtest/gtest.h>

#include "drivers/staging/tolva/kqueue/kqueue_uapi.h"
#include "common/kqueue_abi.h"
#include "kqueue_probe.h"

using namespace kqt;
using ktest::Kernel;
using ktest::Proc;

constexpr int LOG_ERR = 3, LOG_INFO = 6;

static ktest::BootConfig without_kqueue() {
  ktest::BootConfig c;
  c.initcalls_skip = {"kq_module_init"};
  return c;
}

// The other components of the folder claim slots of their own; leave them out to see only ours.
static ktest::BootConfig kqueue_alone() {
  ktest::BootConfig c;
  c.initcalls_skip = {"cs_module_init"};
  return c;
}

TEST(KqueueInit, SucceedsAndClaimsItsSlots) {
  Kernel::boot(kqueue_alone());
  EXPECT_TRUE(Kernel::logged("Tolva kqueue initialized", LOG_INFO));
  EXPECT_TRUE(kqt_hook_is_kqueue());
  EXPECT_TRUE(kqt_fop_hook_is_kqueue());
  EXPECT_TRUE(kqt_prev_hook_saved());
  EXPECT_EQ(kqt_slot(false, 315), KQT_SLOT_OTHER);
  EXPECT_EQ(kqt_slot(false, 316), KQT_SLOT_OTHER);
  EXPECT_EQ(kqt_slot(true, 315), KQT_SLOT_OTHER);
  EXPECT_EQ(kqt_slot(true, 316), KQT_SLOT_OTHER);
  for (int nr = 317; nr <= 323; nr++) EXPECT_EQ(kqt_slot(false, nr), KQT_SLOT_EMPTY) << nr;
  Proc p = Proc::spawn("t");
  int kq = (int)kqueue(p, true);
  EXPECT_GE(kq, 0);
  p.close(kq);
  p.exit(0);
  p = Proc();
  auto r = Kernel::check_clean();
  EXPECT_TRUE(r.clean) << r.text();
}

TEST(KqueueInit, PrefilledSlotRefusesStart) {
  kqt_prefill_native(315);
  Kernel::boot();
  EXPECT_TRUE(Kernel::logged("Tolva kqueue init failed - syscall table not empty", LOG_ERR));
  EXPECT_EQ(kqt_slot(false, 315), KQT_SLOT_PREFILLED);
  EXPECT_EQ(kqt_slot(false, 316), KQT_SLOT_EMPTY);
  EXPECT_EQ(kqt_slot(true, 315), KQT_SLOT_STANDIN);
  EXPECT_EQ(kqt_slot(true, 316), KQT_SLOT_STANDIN);
  EXPECT_TRUE(kqt_hook_is_null());
  EXPECT_FALSE(kqt_fop_hook_is_kqueue());
  EXPECT_FALSE(kqt_cache_exists());
}

// Each case runs in its own process, so each failure boots its own kernel.
static void injected_failure(const char *kind, const char *line) {
  Kernel::boot(without_kqueue());
  Proc p = Proc::spawn("init");
  Kernel::fail_nth(kind, 1);
  long err = p.run([] { return kqt_module_init(); });
  Kernel::fail_clear();
  EXPECT_EQ(err, -ENOMEM);
  EXPECT_TRUE(Kernel::logged(line, LOG_ERR));
  EXPECT_TRUE(kqt_hook_is_null());
  EXPECT_FALSE(kqt_cache_exists());
  EXPECT_EQ(kqt_slot(false, 315), KQT_SLOT_EMPTY);
  p.exit(0);
  p = Proc();
  auto c = Kernel::check_clean();
  EXPECT_TRUE(c.clean) << c.text();
}

TEST(KqueueInit, SlabFailureIsReported) { injected_failure("cache", "Tolva kqueue init failed - knote alloc fail"); }
TEST(KqueueInit, MountFailureIsReportedAndSlabDestroyed) {
  injected_failure("kmalloc", "Tolva kqueue init failed - init fs fail");
}

TEST(KqueueInit, KqfsFileShape) {
  Kernel::boot();
  Proc p = Proc::spawn("t");
  int kq = (int)kqueue(p);
  ASSERT_GE(kq, 0);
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
  int kq = (int)kqueue(p);
  ASSERT_GE(kq, 0);
  int sv[2];
  ASSERT_EQ(socketpair(p, 1 /* SOCK_STREAM */, sv), 0);
  ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_ADD)).ret, 0);
  EXPECT_NE(Kernel::check_clean().text().find("leak probe kn_alloc_count: 1"), std::string::npos);
  p.exit(0);
  p = Proc();
  auto c = Kernel::check_clean();
  EXPECT_TRUE(c.clean) << c.text();
}
