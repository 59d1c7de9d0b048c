// Descriptor tables and the kqueue hook call sites in close, dup2, exit and fork.
#include <gtest/gtest.h>
#include "testing/fixture.h"
#include "tests/testfs.h"
#include "linux/tolva_hooks.h"

namespace {
using ktest::Kernel;
using ktest::Proc;
using testfs::events;

#define F_GETFD 1
#define F_SETFD 2

// A recording hook table: fdclose reports whether it ran under file_lock with the slot
// already empty; release reports whether the lock was dropped.
struct knote *rec_fdclose(struct files_struct *files, int fd) {
  // The lock, the slot and the bitmaps are read at the moment of the call, since their state at
  // that point is what the tests compare.
  bool locked = spin_is_held(&files->file_lock);
  bool empty = files->fdt->fd[fd] == nullptr;
  bool bits_clear = !test_bit(fd, files->fdt->open_fds) && !test_bit(fd, files->fdt->close_on_exec);
  // Under the lock (close, dup2) the bits must be clear too; at exit nobody looks at them.
  events().push_back("fdclose " + std::to_string(fd) + (locked ? " locked" : " unlocked") +
                     (empty ? " empty" : " FULL") + (locked && !bits_clear ? " BITS" : ""));
  // A made-up pointer that carries the descriptor. Adding 1 keeps descriptor 0 from becoming null,
  // and rec_release takes the 1 off again: descriptor 9 travels as 10. It must not be
  // dereferenced.
  return (struct knote *)(uintptr_t)(fd + 1);
}
void rec_release(struct knote *kn) {
  // The files pointer is tested first so that a task without a table counts as unlocked instead of
  // faulting.
  bool locked = current->files && spin_is_held(&current->files->file_lock);
  events().push_back("release " + std::to_string((uintptr_t)kn - 1) + (locked ? " locked" : " unlocked"));
}
struct kqueue_hook_ops recording = {rec_fdclose, rec_release};

class Descriptors : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    testfs::mount();
    // The recording table goes in after the mount, and the list is emptied last, so each test
    // starts with no events from the setup.
    kqueue_hook = &recording;
    events().clear();
  }
  void TearDown() override {
    // The hooks are put back before the unmount and the base teardown, so closes made from here on
    // no longer reach the recorder.
    kqueue_hook = &null_kqueue_funcs;
    testfs::unmount();
    KernelTest::TearDown();
  }
  int open(Proc &p, testfs::object *o, unsigned flags = 0) {
    // This runs inside the process because the descriptor has to land in that process's own table.
    return (int)p.run([&] { return (long)testfs::open_fd(o, flags); });
  }
};

TEST_F(Descriptors, CloseRunsTheHookPairAroundTheUnlockThenFlushAndRelease) {
  Proc p = Proc::spawn("closer");
  testfs::object o;
  testfs::init(&o);
  int fd = open(p, &o);
  ASSERT_EQ(fd, 0);
  EXPECT_EQ(p.close(fd), 0);
  // The first hook sees the lock held and the slot already empty, and the second runs after the
  // unlock. Only then is the file flushed and, as this was its last reference, released.
  std::vector<std::string> want = {"fdclose 0 locked empty", "release 0 unlocked", "flush", "release file"};
  EXPECT_EQ(events(), want);
  events().clear();
  // Closing a number that is no longer open must fail before it reaches either hook.
  EXPECT_EQ(p.close(fd), -EBADF);
  EXPECT_TRUE(events().empty());
  p.exit(0);
}

TEST_F(Descriptors, ExitRunsThePairForEveryOpenDescriptorInAscendingOrder) {
  Proc p = Proc::spawn("exiter");
  testfs::object o[3];
  for (auto &x : o) testfs::init(&x);
  for (auto &x : o) open(p, &x);
  ASSERT_EQ(p.dup2(0, 9), 9);  // a second reference to object 0
  events().clear();
  p.exit(0);
  // The exit path runs the first hook without the lock, unlike close. Object 0 is held by
  // descriptors 0 and 9, so closing 0 only flushes it and its release comes after the flush for 9.
  std::vector<std::string> want = {"fdclose 0 unlocked empty",
                                   "release 0 unlocked",
                                   "flush",
                                   "fdclose 1 unlocked empty",
                                   "release 1 unlocked",
                                   "flush",
                                   "release file",
                                   "fdclose 2 unlocked empty",
                                   "release 2 unlocked",
                                   "flush",
                                   "release file",
                                   "fdclose 9 unlocked empty",
                                   "release 9 unlocked",
                                   "flush",
                                   "release file"};
  EXPECT_EQ(events(), want);
  // Flush runs for each descriptor closed and release once for the file, so two descriptors on one
  // file give 2 and 1.
  EXPECT_EQ(o[0].flushes, 2);
  EXPECT_EQ(o[0].releases, 1);
}

TEST_F(Descriptors, Dup2OverAnOpenDescriptorClosesTheReplacedOneThroughTheHooks) {
  Proc p = Proc::spawn("dupper");
  testfs::object a, b;
  testfs::init(&a);
  testfs::init(&b);
  int fa = open(p, &a), fb = open(p, &b);
  events().clear();
  EXPECT_EQ(p.dup2(fa, fb), fb);
  std::vector<std::string> want = {"fdclose 1 locked empty", "release 1 unlocked", "flush", "release file"};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(b.releases, 1);
  // On equal numbers dup2 returns the descriptor unchanged, while dup3 below refuses with -EINVAL.
  EXPECT_EQ(p.dup2(fa, fa), fa);
  EXPECT_EQ(p.dup2(7, 8), -EBADF);
  EXPECT_EQ(p.dup3(fa, fa, 0), -EINVAL);
  p.exit(0);
  // After the dup2 both descriptors refer to a, so exit closes two numbers but releases the file
  // once.
  EXPECT_EQ(a.releases, 1);
}

TEST_F(Descriptors, ForkLeavesKqueueDescriptorsOutOfTheChild) {
  // A copy of the testfs operations at an address of its own. The queue file behaves like a testfs
  // file, and what marks it as a kqueue is that its operations pointer equals kqueue_fop_hook.
  static const struct file_operations kq_like = testfs::fops;
  kqueue_fop_hook = &kq_like;
  Proc p = Proc::spawn("parent");
  testfs::object plain, queue;
  testfs::init(&plain);
  testfs::init(&queue);
  int fplain = open(p, &plain);
  // Close-on-exec is set here so that the check of that bit in the child means something: fork has
  // to clear it, not just find it clear.
  int fq = (int)p.run([&] { return (long)testfs::open_fd(&queue, O_CLOEXEC, &kq_like); });
  struct file *qfile = nullptr;
  p.run([&] {
    qfile = fcheck_files(current->files, fq);
    return 0L;
  });
  long count_before = file_count(qfile);
  Proc c = p.fork();
  ASSERT_GT(c.pid(), 0);
  // An unchanged count shows that the child took no reference on the queue's file.
  EXPECT_EQ(file_count(qfile), count_before);
  EXPECT_EQ(c.fcntl(fq, F_GETFD), -EBADF);
  EXPECT_EQ(c.fcntl(fplain, F_GETFD), 0);
  c.run([&] {
    struct fdtable *fdt = current->files->fdt;
    // Besides the empty slot, both bits must be clear, or the child would treat the number as
    // taken.
    EXPECT_FALSE(test_bit(fq, fdt->open_fds));
    EXPECT_FALSE(test_bit(fq, fdt->close_on_exec));
    EXPECT_EQ(current->files->knote_table, nullptr);
    return 0L;
  });
  EXPECT_EQ(c.exit(0), 0);
  EXPECT_EQ(p.wait(c.pid()), c.pid());
  p.exit(0);
  // The hook is pointed at its own address, which is no file's operations table, so nothing
  // compares equal to it after this test.
  kqueue_fop_hook = (const struct file_operations *)&kqueue_fop_hook;
}

TEST_F(Descriptors, ExecClosesCloseOnExecDescriptorsAndRenames) {
  Proc p = Proc::spawn("before");
  testfs::object keep, drop;
  testfs::init(&keep);
  testfs::init(&drop);
  int fk = open(p, &keep);
  int fd = open(p, &drop, O_CLOEXEC);
  EXPECT_EQ(p.fcntl(fd, F_GETFD), 1);
  // The flag is set and cleared again, so the file surviving the exec below shows that clearing
  // works.
  EXPECT_EQ(p.fcntl(fk, F_SETFD, 1), 0);
  EXPECT_EQ(p.fcntl(fk, F_SETFD, 0), 0);
  EXPECT_EQ(p.exec("/usr/bin/after"), 0);
  // The task takes the last part of the path as its name.
  EXPECT_STREQ(p.task()->comm, "after");
  EXPECT_EQ(drop.releases, 1);
  EXPECT_EQ(keep.releases, 0);
  EXPECT_EQ(p.fcntl(fd, F_GETFD), -EBADF);
  p.exit(0);
}

TEST_F(Descriptors, Dup2ToAHighNumberGrowsTheTableWithinTheLimit) {
  Proc p = Proc::spawn("grower");
  testfs::object o;
  testfs::init(&o);
  int fd = open(p, &o);
  EXPECT_EQ(p.dup2(fd, 300), 300);
  p.run([] {
    EXPECT_GT(current->files->fdt->max_fds, 300u);
    return 0L;
  });
  EXPECT_EQ(p.dup(fd), 1);              // the lowest free number
  EXPECT_EQ(p.dup2(fd, 1024), -EBADF);  // RLIMIT_NOFILE is 1024
  p.set_nofile(2048);
  // With the limit at 2048 the highest number allowed is 2047, so 1024 now fits.
  EXPECT_EQ(p.dup2(fd, 1024), 1024);
  // Lowering the limit does not close 300 or 1024. With 0 and 1 in use, 2 is the only free number
  // below 3, and the dup after it has nowhere to go.
  p.set_nofile(3);
  EXPECT_EQ(p.dup(fd), 2);
  EXPECT_EQ(p.dup(fd), -EMFILE);
  p.exit(0);
  // Five descriptors, 0, 1, 2, 300 and 1024, shared this file, and it is released once.
  EXPECT_EQ(o.releases, 1);
}

TEST_F(Descriptors, ThreadsShareOneTable) {
  Proc p = Proc::spawn("leader");
  Proc t = p.spawn_thread();
  testfs::object o;
  testfs::init(&o);
  int fd = open(p, &o);
  // The thread sees a descriptor that the leader opened after the thread was created, so the table
  // is shared and not copied.
  EXPECT_EQ(t.fcntl(fd, F_GETFD), 0);
  EXPECT_EQ(t.getpid(), p.pid());
  t.exit(0);
  // The table outlives the thread because the leader still uses it; the file goes when the last
  // user exits.
  EXPECT_EQ(o.releases, 0);
  p.exit(0);
  EXPECT_EQ(o.releases, 1);
}
}  // namespace
