// A pseudo file system mounted internally, its files' poll, flush and release, and poll(2).
#include <gtest/gtest.h>
#include "testing/abi.h"
#include "testing/fixture.h"
#include "tests/testfs.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

// Each test gets one process with one open testfs file and, in that process's memory, a pollfd
// record asking for POLLIN on it. The file's mask starts at 0, so a poll finds nothing ready until
// make_ready().
class PseudoFs : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    testfs::mount();
    testfs::init(&obj);
    p = Proc::spawn("poller");
    // Opened inside run() because the descriptor goes into the table of the calling task.
    fd = (int)p.run([&] { return (long)testfs::open_fd(&obj); });
    fds = p.alloc(8);
    p.write_mem(fds, ktest::encode_pollfd(fd, POLLIN).data(), 8);
  }
  void TearDown() override {
    // The exit comes before the unmount, since the open file holds a mount reference taken with
    // mntget.
    if (!p.exited()) p.exit(0);
    p = Proc();
    testfs::unmount();
    KernelTest::TearDown();
  }
  short revents() {
    std::vector<uint8_t> rec(8);
    p.read_mem(fds, rec.data(), 8);
    return ktest::pollfd_revents(rec);
  }
  void make_ready() {
    // The mask is set before the wake-up: a woken poller asks t_poll again and would go back to
    // sleep on a mask still 0.
    __atomic_store_n(&obj.mask, (unsigned)POLLIN, __ATOMIC_SEQ_CST);
    wake_up_interruptible_poll(&obj.wq, POLLIN);
  }
  testfs::object obj;
  Proc p;
  int fd = -1;
  uint64_t fds = 0;
};

TEST_F(PseudoFs, PollWithoutTimeoutSeesReadinessAfterWakeUp) {
  EXPECT_EQ(p.poll(fds, 1, 0), 0);
  EXPECT_EQ(revents(), 0);
  make_ready();
  EXPECT_EQ(p.poll(fds, 1, 0), 1);
  EXPECT_EQ(revents(), POLLIN);
}

TEST_F(PseudoFs, PollWithAVirtualTimeoutWakesOnReadinessOrTimesOutExactly) {
  auto waiter = p.async([this](Proc &self) { return self.poll(fds, 1, 100); });
  while (!waitqueue_active(&obj.wq)) std::this_thread::yield();
  unsigned long start = Kernel::jiffies();
  make_ready();
  EXPECT_EQ(waiter.get(), 1);
  EXPECT_EQ(Kernel::jiffies(), start);  // no time passed: the wake-up ended the wait
  // The mask stays set until cleared, so without this the second poll would return 1 at once.
  __atomic_store_n(&obj.mask, 0u, __ATOMIC_SEQ_CST);
  start = Kernel::jiffies();
  EXPECT_EQ(p.poll(fds, 1, 100), 0);
  EXPECT_EQ(Kernel::jiffies() - start, 100u);
  // A timed-out poll must also take its entry off the queue, which lives in the fixture.
  EXPECT_FALSE(waitqueue_active(&obj.wq));
}

TEST_F(PseudoFs, PollReportsAClosedDescriptorAsInvalid) {
  // A bad descriptor counts as a ready record, so poll returns 1 and reports the error in revents.
  p.write_mem(fds, ktest::encode_pollfd(fd + 5, POLLIN).data(), 8);
  EXPECT_EQ(p.poll(fds, 1, 0), 1);
  EXPECT_EQ(revents(), POLLNVAL);
  EXPECT_EQ(p.poll(0x1000, 1, 0), -EFAULT);
}

TEST_F(PseudoFs, FlushRunsAtEveryCloseOfADupAndReleaseOnce) {
  int d1 = (int)p.dup(fd);
  int d2 = (int)p.dup2(fd, 20);
  ASSERT_GE(d1, 0);
  ASSERT_EQ(d2, 20);
  EXPECT_EQ(p.close(d1), 0);
  // Two closes give two flushes, while d2 still keeps the file from its release.
  EXPECT_EQ(p.close(fd), 0);
  EXPECT_EQ(obj.flushes, 2);
  EXPECT_EQ(obj.releases, 0);
  EXPECT_EQ(p.close(d2), 0);
  EXPECT_EQ(obj.flushes, 3);
  EXPECT_EQ(obj.releases, 1);
}

TEST_F(PseudoFs, TheMountIsAPseudoSuperblockWithSimpleStatfs) {
  struct kstatfs st = {};
  struct super_block *sb = testfs::mnt->mnt_sb;
  EXPECT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
  EXPECT_EQ(st.f_type, 0x7e57f5);
  EXPECT_STREQ((const char *)sb->s_root->d_name.name, "testfs:");
  EXPECT_EQ(register_filesystem(&testfs::fs_type), -EBUSY);
}
}  // namespace
