// Real time: inline requests from two processes never overlap, and an unload waits for a
// request that is still running.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "tarnmod/tarnmod_rig.h"
#include "linux/delay.h"
#include "linux/module.h"
#include "linux/wait.h"

namespace tarnmodtest {
namespace {

// Real time lets msleep and wait_event in the scripted operations hold a request open while others
// run. SetUp loads the module first, so the concurrent requests find it already loaded.
class Concurrency : public Tarnmod {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = Tarnmod::boot_config();
    cfg.time = ktest::TimeMode::Real;
    return cfg;
  }
  void SetUp() override {
    Tarnmod::SetUp();
    load();
  }
  // Static, with a socket and buffer of the calling process, so worker threads leave the fixture's
  // p, ubuf and last_ alone. Returns the ioctl's error or, if that is 0, the retval in the reply's
  // first word; 0 therefore means both succeeded.
  static long iimode(ktest::Proc &q, int ifindex, int mode) {
    int sfd = (int)q.syscall(41, 2, 2, 0);
    uint64_t b = q.alloc(4096);
    std::vector<uint8_t> req = ktest::encode_iil2(101, {ifindex, mode});
    q.write_mem(b, req.data(), req.size());
    long r = q.ioctl(sfd, kSet, b);
    q.close(sfd);
    return r == 0 ? q.get<int32_t>(b) : r;
  }
};

TEST_F(Concurrency, TwoProcessesSwitchingPairsAreSerialised) {
  // Every operation takes a while, so overlapping requests would show.
  for (int op : {IOM_OP_SET_BYPASS, IOM_OP_SET_BYPASS_WD, IOM_OP_SET_WD_AUTORESET})
    iomtest::script_on(op, [](int, int, int *) {
      msleep(1);
      return 0;
    });
  ktest::Proc a = ktest::Proc::spawn("cfg-a"), b = ktest::Proc::spawn("cfg-b");
  auto fa = a.async([](ktest::Proc &self) {
    long bad = 0;
    // The mode alternates 1, 0, 1 and ends at 0 after 20 requests; bad counts those that did not
    // return 0.
    for (int i = 0; i < 20; i++) bad += iimode(self, 15, (i + 1) % 2) != 0;
    return bad;
  });
  auto fb = b.async([](ktest::Proc &self) {
    long bad = 0;
    for (int i = 0; i < 20; i++) bad += iimode(self, 17, (i + 1) % 2) != 0;
    return bad;
  });
  EXPECT_EQ(fa.get(), 0);
  EXPECT_EQ(fb.get(), 0);
  EXPECT_EQ(iomtest::most_at_once(), 1);
  EXPECT_TRUE(iomtest::all_under_ioctl_mutex());
  a.exit(0);
  b.exit(0);
}

TEST_F(Concurrency, UnloadWaitsForABlockedRequest) {
  // Static because the scripted operation is a lambda without captures and can reach only static
  // variables.
  static wait_queue_head_t wq;
  static std::atomic<bool> entered{false}, release{false};
  init_waitqueue_head(&wq);
  iomtest::script_on(IOM_OP_SET_BYPASS, [](int, int, int *) {
    entered = true;
    wait_event(wq, release.load());
    return 0;
  });
  ktest::Proc a = ktest::Proc::spawn("cfg-a");
  auto blocked = a.async([](ktest::Proc &self) { return iimode(self, 15, 1); });
  while (!entered) std::this_thread::yield();
  // The operation has set entered by now, so the unload starts while the request is certainly in
  // progress.
  ktest::Proc rm = ktest::Proc::spawn("rmmod");
  auto unload = rm.async([](ktest::Proc &self) { return self.run([] { return (long)delete_module("tarnmod"); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a chance to overtake, if it could
  EXPECT_FALSE(unload.ready());
  EXPECT_TRUE(loaded());
  // The flag must be set before the wake-up: wait_event checks its condition again when woken, and
  // would sleep on if it still read false.
  release = true;
  wake_up_all(&wq);
  EXPECT_EQ(blocked.get(), 0);
  EXPECT_EQ(unload.get(), 0);
  EXPECT_FALSE(loaded());
  a.exit(0);
  rm.exit(0);
}
}  // namespace
}  // namespace tarnmodtest
