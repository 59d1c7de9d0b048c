// The device: one opener holding CAP_SYS_RAWIO, no 32-bit ioctl, the request checks in their
// order, and registration on a taken minor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <atomic>
#include <thread>
#include "kxflash/kxflash_rig.h"
#include "drivers/char/kxflash/kxflash_internal.h"
#include "linux/miscdevice.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

// The fixture's set-up already holds the device, so the first open here is a second opener. The
// new descriptor goes back into fd, where the fixture's helpers expect it.
TEST_F(FlashTest, OneOpenerAtATimeAndOpenAgainAfterClose) {
  EXPECT_EQ(p.open("/dev/kxflash", O_RDWR), -EBUSY);
  EXPECT_EQ(p.close(fd), 0);
  fd = (int)p.open("/dev/kxflash", O_RDWR);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(p.syscall32(54, fd, 0x4745, 0), -ENOTTY);  // no 32-bit ioctl
}

// The fixture's own descriptor is closed first, otherwise the device could answer -EBUSY in place
// of the permission error under test.
TEST_F(FlashTest, OpenNeedsRawIoAndTheNodeMode) {
  p.close(fd);
  Proc root = Proc::spawn("nocaps");
  root.drop_caps();
  EXPECT_EQ(root.open("/dev/kxflash", O_RDWR), -EPERM);
  root.exit(0);
  Proc user = Proc::spawn("user");
  user.set_ids(1000, 1000);
  user.drop_caps();
  long r = user.open("/dev/kxflash", O_RDWR);
  EXPECT_TRUE(r == -EACCES || r == -EPERM) << r;
  user.exit(0);
}

// All six pairings of three commands and two bad guards must give the guard's line, even for the
// unsupported and the unknown command. That shows that the guards are compared before the command
// is looked at.
TEST_F(FlashTest, GuardsAreCheckedBeforeTheCommandWithoutAllocationOrRegisterAccess) {
  // Each entry spoils one guard and keeps the other at its accepted value, so the logged line
  // tells which check refused the request.
  struct {
    int major, minor;
    const char *line;
  } bad[] = {{11, 145, "kxflash: invalid kxreq.dev_major: fix the app"}, {10, 146, "kxflash: invalid kxreq.dev_minor"}};
  for (unsigned cmd : {0x4745u, 0x4746u, 0x1234u})
    for (auto &b : bad) {
      unsigned long before = khost_ich9_stats().accesses;
      // The same line builds up in the log over the three commands, so the test compares with the
      // count just before the request: the second command finds one line and must leave two.
      int lines = Kernel::count(b.line, 3);
      Kernel::fail_nth("vmalloc", 0);
      EXPECT_EQ(kxrig::request(p, fd, cmd, 0, 0, ubuf, b.major, b.minor), -EINVAL) << cmd;
      EXPECT_FALSE(Kernel::injected()) << cmd;
      Kernel::fail_clear();
      EXPECT_EQ(Kernel::count(b.line, 3), lines + 1) << cmd;
      EXPECT_EQ(khost_ich9_stats().accesses, before) << cmd;
    }
}

TEST_F(FlashTest, RequestErrors) {
  // The raw ioctl passes an unmapped address as the kxreq itself; req() would first place a valid
  // record in memory.
  EXPECT_EQ(p.ioctl(fd, 0x4745, 0x1000), -EFAULT);
  Kernel::fail_nth("vmalloc", 0);
  EXPECT_EQ(req(0x4746, 0, 0, ubuf), -EINVAL);
  EXPECT_FALSE(Kernel::injected());
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("kxflash: BIOS I/O not supported", 3));
  EXPECT_EQ(req(0x1234, 0, 0, ubuf), -EINVAL);
  EXPECT_TRUE(Kernel::logged("kxflash: kxflash ioctl: unknown ioctl 4660", 3));
  EXPECT_EQ(req(0x4745, 0, 2, ubuf), -EINVAL);
  EXPECT_TRUE(Kernel::logged("kxflash: kxreq.rw is invalid, fix the app"));
  Kernel::fail_nth("vmalloc", 1);
  EXPECT_EQ(req(0x4745, 0, 0, ubuf), -ENOMEM);
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("kxflash: vmalloc(65536) returned NULL", 3));
}

class FlashRealTime : public FlashTest {
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = FlashTest::boot_config();
    cfg.time = ktest::TimeMode::Real;
    return cfg;
  }
};

// A write of sector 5 and a read of sector 1 share one descriptor but use separate user buffers.
// Data crossing between them would show in the bytes read or in the flash at 5 * 65536 = 327680.
TEST_F(FlashRealTime, RequestsOfOneOpenFileAreSerialised) {
  Proc t = p.spawn_thread();
  auto data = kxrig::random_bytes(65536, 99);
  uint64_t wbuf = p.alloc(65536), rbuf = p.alloc(65536);
  p.write_mem(wbuf, data.data(), data.size());
  auto w = t.async([&](Proc &q) { return kxrig::request(q, fd, 0x4745, 5, 1, wbuf); });
  long r = kxrig::request(p, fd, 0x4745, 1, 0, rbuf);
  EXPECT_EQ(w.get(), 0);
  EXPECT_EQ(r, 0);
  std::vector<uint8_t> got(65536);
  p.read_mem(rbuf, got.data(), got.size());
  auto img = kxrig::fixture_image();
  EXPECT_EQ(memcmp(got.data(), &img[65536], 65536), 0);
  EXPECT_EQ(memcmp(khost_ich9_flash() + 5 * 65536, data.data(), 65536), 0);
  t.exit(0);
}

class FlashNoDevice : public FlashTest {
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = FlashTest::boot_config();
    cfg.initcalls_skip = {"kxflash_init"};
    return cfg;
  }
  // Bypasses FlashTest's set-up, which would assert on opening a device that is not registered
  // yet; fd stays -1 and ubuf 0.
  void SetUp() override { ProcessTest::SetUp(); }
};

TEST_F(FlashNoDevice, ATakenMinorFailsRegistrationAndExitDeregisters) {
  static const struct file_operations fops = {};
  static struct miscdevice other = {};
  other.minor = 145;
  other.name = "other";
  other.fops = &fops;
  ASSERT_EQ(k([] { return (long)misc_register(&other); }), 0);
  EXPECT_EQ(k([] { return (long)kxflash_init(); }), -EBUSY);
  EXPECT_TRUE(Kernel::logged("kxflash: Couldn't register misc device 145", 4));
  // The minor must be free again before the second kxflash_init, which also shows that the failed
  // call left nothing in the way of a retry.
  k([] { return (long)misc_deregister(&other); });
  EXPECT_EQ(k([] { return (long)kxflash_init(); }), 0);
  EXPECT_TRUE(Kernel::logged("Tolva Ostrel Engine Flash Driver Version 0.03", 6));
  k([] {
    kxflash_exit();
    return 0L;
  });
  EXPECT_TRUE(Kernel::logged("Tolva Ostrel Engine Flash Driver unloading", 6));
  EXPECT_EQ(p.open("/dev/kxflash", O_RDWR), -ENODEV);
}

// A plain TEST, because FlashTest's set-up would take the single open itself. The board model is
// therefore configured here, ahead of the boot.
TEST(FlashOpen, SixteenThreadsOpeningAtOnceGiveOneSuccess) {
  ktest::BootConfig cfg;
  cfg.console_level = 4;
  cfg.time = ktest::TimeMode::Real;
  cfg.board = "appliance-ich9";
  khost_ich9_setup(kxrig::fixture_knobs());
  Kernel::boot(cfg);
  {
    Proc p = Proc::spawn("openers");
    std::vector<Proc> threads;
    std::vector<ktest::Async> calls;
    for (int i = 0; i < 16; i++) threads.push_back(p.spawn_thread());
    for (auto &t : threads) calls.push_back(t.async([](Proc &q) { return q.open("/dev/kxflash", O_RDWR); }));
    int ok = 0, busy = 0;
    for (auto &c : calls) {
      long r = c.get();
      ok += r >= 0;
      busy += r == -EBUSY;
    }
    EXPECT_EQ(ok, 1);
    // 1 + 15 accounts for all 16 calls, so no open failed with another error.
    EXPECT_EQ(busy, 15);
    for (auto &t : threads) t.exit(0);
    p.exit(0);
  }
  EXPECT_TRUE(Kernel::check_clean().clean);
  Kernel::halt();
}
}  // namespace
