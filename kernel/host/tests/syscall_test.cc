// The system-call tables, the dispatcher and processes: fork, exit, wait, signals.
#include <gtest/gtest.h>
#include <set>
#include "testing/abi.h"
#include "testing/fixture.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

TEST_F(KernelTest, NativeSlots314To323AreEmpty) {
  Proc p = Proc::spawn("caller");
  for (int nr = 314; nr <= 323; nr++) {
    EXPECT_EQ(sys_call_table[nr], sys_ni_syscall) << nr;
    EXPECT_EQ(p.syscall(nr), -ENOSYS) << nr;
  }
  // A number past the end of the table must be refused by range, before it is used as an index.
  EXPECT_EQ(p.syscall(NR_syscalls + 5), -ENOSYS);
  p.exit(0);
}

TEST_F(KernelTest, Compat315To350HoldDistinctStandIns) {
  // Inserting an entry already in the set fails, which shows up two numbers sharing one function.
  std::set<sys_call_ptr_t> seen;
  for (int nr = 315; nr <= 350; nr++) {
    sys_call_ptr_t e = ia32_sys_call_table[nr];
    EXPECT_NE(e, sys_ni_syscall) << nr;
    EXPECT_TRUE(seen.insert(e).second) << nr;
    if (nr != __NR_ia32_dup3) {
      EXPECT_EQ(e, ia32_standin_entry(nr)) << nr;
    }
  }
}

// Takes the first argument from di, so a call with 5 returns 1005 and proves that both entry and
// argument arrived.
long prefilled(const struct pt_regs *r) { return 1000 + (long)r->di; }

// A plain TEST, so that the slot can be filled before the boot, which is done by hand here.
TEST(SyscallTable, ASlotWrittenBeforeBootKeepsItsEntry) {
  sys_call_table[321] = prefilled;
  ktest::Kernel::boot({"", 2, ktest::TimeMode::Virtual, {}, {}, "", 4, true});
  EXPECT_EQ(sys_call_table[321], prefilled);
  {
    // The inner block destroys the process handle before the clean check below.
    Proc p = Proc::spawn("caller");
    EXPECT_EQ(p.syscall(321, 5), 1005);
    p.exit(0);
  }
  // The table outlives this test, and slot 321 is one that another test expects to be empty.
  sys_call_table[321] = sys_ni_syscall;
  EXPECT_TRUE(Kernel::check_clean().clean);
}

TEST_F(KernelTest, The32BitGateTruncatesArguments) {
  Proc p = Proc::spawn("compat");
  EXPECT_EQ(p.syscall32(__NR_ia32_getpid), p.pid());
  // The gate keeps the low 32 bits, so this closes descriptor 77, which is not open.
  EXPECT_EQ(p.syscall32(__NR_ia32_close, 0x100000000UL | 77), -EBADF);
  uint64_t fds = p.alloc(8, true);
  // poll skips a negative descriptor, so a result of 0 shows that the record was found at the
  // truncated address.
  p.write_mem(fds, ktest::encode_pollfd(-1, POLLIN).data(), 8);
  EXPECT_EQ(p.syscall32(__NR_ia32_poll, fds | 0xdead00000000UL, 1, 0), 0);  // high half ignored
  p.exit(0);
}

TEST_F(KernelTest, ForkWaitGivesTheChildsExitStatus) {
  Proc parent = Proc::spawn("parent");
  Proc child = parent.fork();
  ASSERT_GT(child.pid(), parent.pid());
  EXPECT_STREQ(child.task()->comm, "parent");
  // The child is still running, so WNOHANG returns 0 where a plain wait would sleep.
  EXPECT_EQ(parent.wait(-1, nullptr, 1 /* WNOHANG */), 0);
  child.exit(7);
  int status = 0;
  EXPECT_EQ(parent.wait(child.pid(), &status), child.pid());
  // The exit code sits in bits 8 to 15 of the status: exit(7) gives 0x700.
  EXPECT_EQ((status >> 8) & 0xff, 7);
  // The wait above reaped the one child, so there is none left to wait for.
  EXPECT_EQ(parent.wait(-1), -ECHILD);
  parent.exit(0);
}

TEST_F(KernelTest, WaitSleepsUntilAChildExits) {
  Proc parent = Proc::spawn("parent");
  Proc child = parent.fork();
  auto w = parent.async([](Proc &self) { return self.wait(-1); });
  while (!waitqueue_active(&parent.task()->wait_chldexit)) std::this_thread::yield();
  // The loop above has seen the parent on its wait queue, so this exit has to wake a sleeper and
  // is not simply found by a late wait.
  child.exit(0);
  EXPECT_EQ(w.get(), child.pid());
  parent.exit(0);
}

TEST_F(KernelTest, SignalsGoToTheInboxAndEndInterruptibleSleeps) {
  Proc p = Proc::spawn("target");
  auto sleeper = p.async([](Proc &self) {
    return self.run([] {
      // The state is set before schedule(), so a signal arriving in between makes the task
      // runnable again and is not lost.
      set_current_state(TASK_INTERRUPTIBLE);
      schedule();
      return signal_pending(current) ? -ERESTARTSYS : 0L;
    });
  });
  while (p.task()->state != TASK_INTERRUPTIBLE) std::this_thread::yield();
  send_sig(SIGUSR1, p.task(), 1);
  // The sleep returns the kernel's internal -ERESTARTSYS, which the return to user space turns
  // into -EINTR.
  EXPECT_EQ(sleeper.get(), -EINTR);
  EXPECT_EQ(p.signals(), std::vector<int>{SIGUSR1});
  p.exit(0);
}

TEST_F(KernelTest, KillChecksPermissionAndSigkillEndsTheTask) {
  Proc victim = Proc::spawn("victim");
  Proc other = Proc::spawn("other");
  // Both steps are needed: a foreign user id takes away the right to signal the victim, and
  // dropping the capabilities takes away root's override.
  other.set_ids(1000, 1000);
  other.drop_caps();
  EXPECT_EQ(other.kill(victim.pid(), SIGTERM), -EPERM);
  EXPECT_EQ(other.kill(99999, SIGTERM), -ESRCH);
  Proc root = Proc::spawn("root");
  // The kill succeeds at once, but the victim ends when it next returns to user space, which the
  // signal below brings about.
  EXPECT_EQ(root.kill(victim.pid(), SIGKILL), 0);
  victim.signal(0 + SIGCONT);  // the next return to user space delivers both
  EXPECT_TRUE(victim.exited());
  other.exit(0);
  root.exit(0);
}

TEST_F(KernelTest, TheDispatcherChecksPreemptCountAtReturn) {
  Proc p = Proc::spawn("leaky");
  p.run([] {
    // Left unbalanced on purpose, so the task comes back with a count of 1.
    preempt_disable();
    return 0L;
  });
  EXPECT_TRUE(Kernel::logged("returns to user space with preempt count 0x1"));
  Kernel::expect_reports(1);
  p.exit(0);
}

TEST_F(KernelTest, UnfinishedProcessesFailTheCleanCheck) {
  Proc p = Proc::spawn("lingering");
  Proc c = p.fork();
  // Nobody waits for this child, so it stays a zombie; the report must name both it and its
  // running parent.
  c.exit(3);
  ktest::CleanReport r = Kernel::check_clean();
  EXPECT_FALSE(r.clean);
  EXPECT_NE(r.text().find("(lingering) has not exited"), std::string::npos) << r.text();
  EXPECT_NE(r.text().find("never reaped"), std::string::npos) << r.text();
  p.exit(0);  // the orphaned zombie goes with its parent
}

TEST(AbiRecords, PollfdLayout) {
  std::string why;
  EXPECT_TRUE(ktest::check_layout("pollfd", 8, {{"fd", 0, 4}, {"events", 4, 2}, {"revents", 6, 2}},
                                  {{"fd", offsetof(struct pollfd, fd), sizeof(int)},
                                   {"events", offsetof(struct pollfd, events), sizeof(short)},
                                   {"revents", offsetof(struct pollfd, revents), sizeof(short)}},
                                  &why))
      << why;
  static_assert(sizeof(struct pollfd) == 8);
  // Field b starts at 2, inside the four bytes of a, and the list of real fields is empty.
  EXPECT_FALSE(ktest::check_layout("bad", 4, {{"a", 0, 4}, {"b", 2, 2}}, {}, &why));
  auto rec = ktest::encode_pollfd(3, POLLIN, POLLOUT);
  // Little-endian: descriptor 3 fills four bytes, then POLLIN (1) and POLLOUT (4) take two bytes
  // each.
  EXPECT_EQ(rec, (std::vector<uint8_t>{3, 0, 0, 0, 1, 0, 4, 0}));
}
}  // namespace
