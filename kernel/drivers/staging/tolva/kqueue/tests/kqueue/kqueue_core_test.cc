// The queue core: nprocessed and change errors, flag semantics, order and batching,
// waiting, and the descriptor paths (close, fork, exec, exit, dup2).
#include <csignal>
#include <thread>

#include "kqueue_fixture.h"

using namespace kqt;
using ktest::Kernel;
using ktest::Proc;

// Exercises the queue through its system calls and checks what the caller sees: return values,
// nprocessed, event order, elapsed jiffies and which knotes survive. Most tests register source
// knotes with change(), make them true with level(), and read them with collect(); raw argument
// blocks are used where a field must hold a value that the helpers do not offer. The descriptor
// tests then end or replace files through close, fork, exec, exit and dup2, and use the live knote
// count and the table size to see that the matching state went away.
TEST_F(KqTest, NprocessedTable) {
  int kq = (int)kqueue(p);
  ASSERT_GE(kq, 0);
  level(1, 1);
  std::vector<Kev> two = {src(1, EV_ADD), src(2, EV_ADD)};
  struct Row {
    const char *what;
    std::vector<Kev> changes;
    int nchanges_override;  // -1: use changes.size()
    std::optional<int> nprocessed;
    int nevents;
    long ret;
    // A refused starting value is left as it was, hence -1 and 3. After a failed change it holds
    // the index of that change in the whole list, not in the part processed. In the last row the
    // call starts at 1 and ident 8 fails first, so the index stays 1.
    int nprocessed_after;
  } rows[] = {
      {"equal to nchanges only collects", two, -1, 2, 4, 0, 2},
      {"-1 is out of range", two, -1, -1, 4, -EINVAL, -1},
      {"nchanges + 1 is out of range", two, -1, 3, 4, -EINVAL, 3},
      {"missing knote without EV_ADD, no room: its index",
       {src(1, EV_ADD), src(5, EV_DELETE), src(6, EV_ADD)},
       -1,
       0,
       0,
       -ENOENT,
       1},
      {"skipped changes count in the index", {src(7, EV_DELETE), src(8, EV_DELETE)}, -1, 1, 0, -ENOENT, 1},
  };
  for (auto &r : rows) {
    Call c;
    c.changes = r.changes;
    c.nprocessed = r.nprocessed;
    // With nevents 0 there is no room for an error event, so a failed change ends the call and its
    // errno becomes the return value.
    c.nevents = r.nevents;
    auto res = kevent(p, kq, c);
    EXPECT_EQ(res.ret, r.ret) << r.what;
    EXPECT_EQ(res.nprocessed, r.nprocessed_after) << r.what;
  }
  // The first row added nothing: knote 6 of row 4 was never reached.
  auto del6 = change(p, kq, src(6, EV_DELETE));
  EXPECT_EQ(del6.ret, -ENOENT);

  // Negative nchanges with a pointer: every value is out of range.
  uint64_t np = p.alloc(4);
  p.put<int32_t>(np, 0);
  Args a;
  a.fd = kq;
  a.nchanges = -1;
  a.nprocessed = np;
  auto blk = encode_args(a);
  uint64_t ua = p.alloc(blk.size());
  p.write_mem(ua, blk.data(), blk.size());
  EXPECT_EQ(kevent_raw(p, ua), -EINVAL);
  // Without one, no change is applied and nothing is collected.
  a.nprocessed = 0;
  // The block in user memory is a copy, so a changed field reaches the kernel only after encoding
  // and writing it again.
  blk = encode_args(a);
  p.write_mem(ua, blk.data(), blk.size());
  EXPECT_EQ(kevent_raw(p, ua), 0);
  // A negative nevents is refused rather than collecting without bound.
  a.nchanges = 0;
  a.nevents = -1;
  blk = encode_args(a);
  p.write_mem(ua, blk.data(), blk.size());
  EXPECT_EQ(kevent_raw(p, ua), -EINVAL);
  p.close(kq);
}

TEST_F(KqTest, ErrorEventsReplaceCollection) {
  int kq = (int)kqueue(p);
  level(1, 1);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD)).ret, 0);  // ready, but not collected below
  Call c;
  // The first and third changes fail for lack of a knote, and the second succeeds. Since there is
  // room for events, a failure is recorded and processing goes on: two events are returned and
  // nprocessed reaches 3.
  c.changes = {src(2, EV_DELETE), src(3, EV_ADD), src(4, EV_ENABLE, 77)};
  c.nevents = 8;
  c.nprocessed = 0;
  auto r = kevent(p, kq, c);
  ASSERT_EQ(r.ret, 2);
  EXPECT_EQ(r.nprocessed, 3);
  EXPECT_EQ(r.events[0].ident, 2u);
  // The flags of the failed change come back with EV_ERROR added, and data carries the negative
  // errno.
  EXPECT_EQ(r.events[0].flags, EV_DELETE | EV_ERROR);
  EXPECT_EQ(r.events[0].data, -ENOENT);
  EXPECT_EQ(r.events[1].ident, 4u);
  EXPECT_EQ(r.events[1].udata, 77u);
  EXPECT_EQ(r.events[1].data, -ENOENT);
  // The ready knote is still there for the next call.
  auto n = collect(p, kq);
  ASSERT_EQ(n.ret, 1);
  EXPECT_EQ(n.events[0].ident, 1u);
  p.close(kq);
}

TEST_F(KqTest, FlagSemantics) {
  struct Row {
    const char *what;
    std::vector<Kev> regs;     // applied in order on ident 1
    std::vector<int> reports;  // events seen by successive collections with the level kept at 1
    bool exists_after;
  } rows[] = {
      {"level-triggered repeats", {src(1, EV_ADD)}, {1, 1, 1}, true},
      {"EV_CLEAR once per activation", {src(1, EV_ADD | EV_CLEAR)}, {1, 0, 0}, true},
      {"EV_DISPATCH silent until EV_ENABLE", {src(1, EV_ADD | EV_DISPATCH)}, {1, 0, 0}, true},
      {"EV_ONESHOT removed after one report", {src(1, EV_ADD | EV_ONESHOT)}, {1, 0}, false},
      {"EV_ADD|EV_DELETE adds", {src(1, EV_ADD | EV_DELETE)}, {1, 1}, true},
      {"re-EV_ADD does not change flags", {src(1, EV_ADD), src(1, EV_ADD | EV_ONESHOT)}, {1, 1}, true},
      {"DISABLE+ENABLE in one change ends enabled", {src(1, EV_ADD | EV_DISABLE | EV_ENABLE)}, {1, 1}, true},
      {"EV_DISABLE silences", {src(1, EV_ADD), src(1, EV_DISABLE)}, {0, 0}, true},
      {"masked caller bits", {src(1, EV_ADD | EV_CLEAR | 0x2000 | 0x4000 | 0x8000)}, {1, 0}, true},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A new queue for each row keeps knotes and flags of one row out of the next, since all rows
    // use ident 1.
    int kq = (int)kqueue(p);
    level(1, 1);
    for (auto &k : r.regs) ASSERT_EQ(change(p, kq, k).ret, 0);
    for (size_t i = 0; i < r.reports.size(); i++) {
      auto c = collect(p, kq);
      // The level stays at 1 throughout, so a 0 here means that the knote's flags kept it silent,
      // not that the source went false.
      ASSERT_EQ(c.ret, r.reports[i]) << "collection " << i;
      if (c.ret == 1) {
        EXPECT_EQ(c.events[0].ident, 1u);
        EXPECT_EQ(c.events[0].filter, KQT_FILTER);
        EXPECT_EQ(c.events[0].data, 1);
        // The "masked caller bits" row sets 0x2000, 0x4000 and 0x8000, which all lie in 0xf000, so
        // any of them kept from the caller would show here.
        EXPECT_EQ(c.events[0].flags & 0xf000, 0) << "no caller bit above 0x0fff survives";
      }
    }
    // Deleting doubles as the test for existence: 0 means that the knote was there, -ENOENT that
    // it had already gone, as after EV_ONESHOT.
    EXPECT_EQ(change(p, kq, src(1, EV_DELETE)).ret, r.exists_after ? 0 : -ENOENT);
    level(1, 0);
    p.close(kq);
  }
}

TEST_F(KqTest, ClearReportsEachActivationAndDispatchReenables) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD | EV_CLEAR)).ret, 0);
  ASSERT_EQ(change(p, kq, src(2, EV_ADD | EV_DISPATCH)).ret, 0);
  EXPECT_EQ(collect(p, kq).ret, 0);
  level(1, 3);
  level(2, 4);
  auto c = collect(p, kq);
  ASSERT_EQ(c.ret, 2);
  // Both levels are still above zero, yet nothing is reported: the EV_CLEAR knote has used up its
  // activation, and the EV_DISPATCH one was disabled by its report.
  EXPECT_EQ(collect(p, kq).ret, 0);
  level(1, 5);  // a new activation
  c = collect(p, kq);
  ASSERT_EQ(c.ret, 1);
  EXPECT_EQ(c.events[0].ident, 1u);
  EXPECT_EQ(c.events[0].data, 5);
  ASSERT_EQ(change(p, kq, src(2, EV_ENABLE)).ret, 0);  // still active: queued again
  c = collect(p, kq);
  ASSERT_EQ(c.ret, 1);
  EXPECT_EQ(c.events[0].ident, 2u);
  p.close(kq);
}

TEST_F(KqTest, ReAddChangesUdataOnly) {
  int kq = (int)kqueue(p);
  level(1, 1);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD, 11)).ret, 0);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD | EV_ONESHOT, 22)).ret, 0);
  // Two rounds are needed. If the second EV_ADD had made the knote one-shot, the first collection
  // would still succeed and the second would find nothing.
  for (int i = 0; i < 2; i++) {
    auto c = collect(p, kq);
    ASSERT_EQ(c.ret, 1);
    EXPECT_EQ(c.events[0].udata, 22u);
    EXPECT_EQ(c.events[0].flags, EV_ADD);
  }
  p.close(kq);
}

TEST_F(KqTest, OrderNewestFirstAndBatching) {
  int kq = (int)kqueue(p);
  // Knotes 1 and 2 get EV_CLEAR and leave the queue once reported; 3 to 10 are level-triggered and
  // are queued again while their level holds.
  for (unsigned i = 1; i <= 10; i++) ASSERT_EQ(change(p, kq, src(i, EV_ADD | (i <= 2 ? EV_CLEAR : 0))).ret, 0);
  // Activated as 1 then 2, they are reported as 2 then 1, because a newly active knote goes to the
  // front.
  level(1, 1);
  level(2, 1);
  auto two = collect(p, kq, 2);
  ASSERT_EQ(two.ret, 2);
  EXPECT_EQ(two.events[0].ident, 2u);
  EXPECT_EQ(two.events[1].ident, 1u);

  for (unsigned i = 3; i <= 10; i++) level(i, 1);  // 8 level-triggered knotes: 10 first
  for (unsigned i = 1; i <= 2; i++) level(i, 2);   // and two edge ones on top: 2, 1, 10 .. 3
  auto four = collect(p, kq, 4);
  ASSERT_EQ(four.ret, 4);
  std::vector<uint64_t> ids;
  for (auto &e : four.events) ids.push_back(e.ident);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 1, 10, 9}));
  auto rest = collect(p, kq, 16);
  // Ten knotes were active and four were reported. Six remain, and of the four only 10 and 9 come
  // back, as 2 and 1 are EV_CLEAR: 6 + 2 = 8.
  ASSERT_EQ(rest.ret, 8);
  ids.clear();
  for (auto &e : rest.events) ids.push_back(e.ident);
  // The six not reported come first, the reported level-triggered ones behind them.
  EXPECT_EQ(ids, (std::vector<uint64_t>{8, 7, 6, 5, 4, 3, 10, 9}));
  for (unsigned i = 1; i <= 10; i++) level(i, 0);
  p.close(kq);
}

TEST_F(KqTest, ZeroTimeoutReturnsAtOnce) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD)).ret, 0);
  unsigned long j0 = Kernel::jiffies();
  EXPECT_EQ(collect(p, kq, 4, 0).ret, 0);
  // An unchanged clock shows that the call never waited, which the return value 0 alone would not.
  EXPECT_EQ(Kernel::jiffies(), j0);
  p.close(kq);
}

TEST_F(KqTest, TimeoutEndsAtExactJiffies) {
  int kq = (int)kqueue(p);
  unsigned long j0 = Kernel::jiffies();
  EXPECT_EQ(collect(p, kq, 4, 1500).ret, 0);
  // One unit of the timeout given to collect() is one jiffy here. The comparison is exact, so a
  // wait rounded up or down by a single tick fails.
  EXPECT_EQ(Kernel::jiffies() - j0, 1500u);
  p.close(kq);
}

TEST_F(KqTest, NullTimeoutEndsBySignal) {
  int kq = (int)kqueue(p);
  auto a = p.async([kq](Proc &q) { return collect(q, kq, 4, std::nullopt).ret; });
  while (!kqt_task_sleeping(p.task())) std::this_thread::yield();
  // Sent only after the loop above has seen the task asleep, so the signal interrupts the wait
  // itself and not the way into it.
  p.signal(SIGUSR1);
  EXPECT_EQ(a.get(), -EINTR);
  p.close(kq);
}

TEST_F(KqTest, ActivationWakesSleeper) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, src(4, EV_ADD)).ret, 0);
  // Without a timeout, only the activation below can end this wait, so a lost wake-up would show
  // as a test that does not finish.
  auto a = p.async([kq](Proc &q) { return collect(q, kq, 4, std::nullopt).ret; });
  level(4, 2);
  EXPECT_EQ(a.get(), 1);
  level(4, 0);
  p.close(kq);
}

TEST_F(KqTest, AllFalseGoesBackToWaiting) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD)).ret, 0);
  level(1, 1);
  level(1, 0);  // queued, but false again at collection
  unsigned long j0 = Kernel::jiffies();
  EXPECT_EQ(collect(p, kq, 4, 200).ret, 0);
  EXPECT_EQ(Kernel::jiffies() - j0, 200u) << "waited the whole timeout after the false knote";
  p.close(kq);
}

TEST_F(KqTest, InvalidTimespecIsRefused) {
  int kq = (int)kqueue(p);
  uint64_t ts = p.alloc(16);
  // The nanosecond part must be below one second: 999999999 is the largest valid value, and this
  // is one more.
  auto t = encode_timespec(0, 1000000000);
  p.write_mem(ts, t.data(), t.size());
  uint64_t ev = p.alloc(32);
  Args a;
  a.fd = kq;
  a.eventlist = ev;
  a.nevents = 1;
  a.timeout = ts;
  auto blk = encode_args(a);
  uint64_t ua = p.alloc(blk.size());
  p.write_mem(ua, blk.data(), blk.size());
  EXPECT_EQ(kevent_raw(p, ua), -EINVAL);
  p.close(kq);
}

TEST_F(KqTest, NotAKqueueIsBadf) {
  int kq = (int)kqueue(p);
  // The second number refers to the same open queue, so closing it leaves kq as an open descriptor
  // whose queue is gone. The calls after that close must notice this and return -EBADF.
  int other = (int)p.dup(kq);
  ASSERT_GE(other, 0);
  EXPECT_EQ(collect(p, 999).ret, -EBADF);
  EXPECT_EQ(collect(p, -1).ret, -EBADF);
  p.close(other);  // closing any descriptor of the queue tears it down
  EXPECT_EQ(collect(p, kq).ret, -EBADF);
  EXPECT_EQ(change(p, kq, src(1, EV_ADD)).ret, -EBADF);
  p.close(kq);
}

// ---- Descriptors -------------------------------------------------------------------

TEST_F(KqTest, DescriptorArrayGrowsIn256Steps) {
  p.set_nofile(4096);
  int kq = (int)kqueue(p);
  int other = (int)kqueue(p);
  ASSERT_EQ(p.dup2(other, 300), 300);  // a kqueue is a descriptor-based target
  ASSERT_EQ(change(p, kq, kev(300, EVFILT_READ, EV_ADD)).ret, 0);
  long size = p.run([] { return kqt_table_size(); });
  // Descriptor 300 does not fit in 256 slots, so the array grows to the next multiple, 512.
  EXPECT_EQ(size, 512);
  // A descriptor above INT_MAX or beyond the table is refused before any growth.
  EXPECT_EQ(change(p, kq, kev(0x100000000ull + (unsigned)kq, EVFILT_READ, EV_ADD)).ret, -EBADF);
  // The ident refused just above has kq in its low 32 bits; cutting it to an int would have found
  // an open queue. This one fits an int but is not an open descriptor. Growing first would have
  // left a larger array behind, which the size check below would show.
  EXPECT_EQ(change(p, kq, kev(100000, EVFILT_READ, EV_ADD)).ret, -EBADF);
  EXPECT_EQ(p.run([] { return kqt_table_size(); }), 512);
  p.close(300);
  p.close(other);
  p.close(kq);
}

TEST_F(KqTest, LastCloseFreesKnoteTable) {
  int a = (int)kqueue(p);
  int b = (int)kqueue(p);
  // The probe gives a negative size when the process has no table, so this reduces it to 1 for
  // present and 0 for absent.
  auto table = [&] { return p.run([] { return kqt_table_size() >= 0 ? 1L : 0L; }); };
  auto count = [&] { return p.run([] { return kqt_table_kqcount(); }); };
  ASSERT_EQ(count(), 2);
  ASSERT_EQ(change(p, a, src(1, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, b, src(1, EV_ADD)).ret, 0);
  p.close(a);
  EXPECT_EQ(count(), 1);
  // Both queues watch source 1. Closing the first must unhook its own knote and leave the other
  // queue's hook in place.
  EXPECT_EQ(p.run([] { return kqt_src_hooked(1); }), 1);
  p.close(b);
  EXPECT_EQ(table(), 0);
  EXPECT_EQ(live_knotes(), 0);
  int c = (int)kqueue(p);  // a new table at the next kqueue
  EXPECT_EQ(table(), 1);
  p.close(c);
}

TEST_F(KqTest, ClosingWatchedDescriptorRemovesKnotesOfBothQueues) {
  int a = (int)kqueue(p);
  int b = (int)kqueue(p);
  int target = (int)kqueue(p);  // a queue as the watched descriptor
  ASSERT_EQ(change(p, a, kev(target, EVFILT_READ, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, b, kev(target, EVFILT_READ, EV_ADD)).ret, 0);
  EXPECT_EQ(live_knotes(), 2);
  p.close(target);
  EXPECT_EQ(live_knotes(), 0);
  // The ident is no longer an open descriptor, and that is reported ahead of the missing knote:
  // -EBADF, not -ENOENT.
  EXPECT_EQ(change(p, a, kev(target, EVFILT_READ, EV_DELETE)).ret, -EBADF);
  p.close(a);
  p.close(b);
}

TEST_F(KqTest, ForkLeavesHoleAtQueue) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD)).ret, 0);
  Proc child = p.fork();
  EXPECT_EQ(collect(child, kq).ret, -EBADF);
  // The child starts with no table of its own; -1 stands for none. Its first kqueue() below must
  // then work as in a new process.
  EXPECT_EQ(child.run([] { return kqt_table_size(); }), -1);
  int ckq = (int)kqueue(child);
  EXPECT_GE(ckq, 0);
  child.exit(0);
  EXPECT_EQ(p.wait(child.pid()), child.pid());
  // The delete finds the parent's knote, so neither the fork nor the child's exit touched the
  // parent's registrations.
  EXPECT_EQ(change(p, kq, src(1, EV_DELETE)).ret, 0);
  p.close(kq);
}

TEST_F(KqTest, QueueIsCloseOnExec) {
  int kq = (int)kqueue(p);
  EXPECT_EQ(p.fcntl(kq, 1 /* F_GETFD */), 1);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD)).ret, 0);
  ASSERT_EQ(p.exec("/sbin/app"), 0);
  // After exec the number is closed, and the knote registered before it must have gone with the
  // queue, which is why no close follows.
  EXPECT_EQ(collect(p, kq).ret, -EBADF);
  EXPECT_EQ(live_knotes(), 0);
}

TEST_F(KqTest, ExitWithOpenQueuesIsClean) {
  Proc q = p.fork();
  int a = (int)kqueue(q);
  int b = (int)kqueue(q);
  // Three kinds of knote are left for exit to release: one on a source that is made true below,
  // one on a queue that is itself being closed, and a periodic timer that is still armed.
  ASSERT_EQ(change(q, a, src(1, EV_ADD)).ret, 0);
  ASSERT_EQ(change(q, a, kev(b, EVFILT_READ, EV_ADD)).ret, 0);
  ASSERT_EQ(change(q, b, kev(100, EVFILT_TIMER, EV_ADD, 0, 50)).ret, 0);
  level(1, 1);
  q.exit(3);
  int st = 0;
  EXPECT_EQ(p.wait(q.pid(), &st), q.pid());
  EXPECT_EQ(live_knotes(), 0);
  level(1, 0);
}

TEST_F(KqTest, Dup2OverWatchedDescriptorDropsKnotes) {
  int kq = (int)kqueue(p);
  int watched = (int)kqueue(p);
  int other = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, kev(watched, EVFILT_READ, EV_ADD)).ret, 0);
  EXPECT_EQ(live_knotes(), 1);
  // dup2 closes the file that held the number without any close call by the process, and the
  // knotes watching it must be dropped on that path too.
  ASSERT_EQ(p.dup2(other, watched), watched);
  EXPECT_EQ(live_knotes(), 0);
  // A new registration on the number watches the new file.
  ASSERT_EQ(change(p, kq, kev(watched, EVFILT_READ, EV_ADD)).ret, 0);
  p.close(watched);
  p.close(other);
  p.close(kq);
}

TEST_F(KqTest, ThreadsShareTheQueue) {
  int kq = (int)kqueue(p);
  Proc t = p.spawn_thread();  // threads share the table
  EXPECT_EQ(change(t, kq, src(1, EV_ADD)).ret, 0);
  EXPECT_EQ(change(t, kq, src(1, EV_DELETE)).ret, 0);
  t.exit(0);
  p.close(kq);
}

TEST_F(KqTest, SleepingKeventSeesQueueClosed) {
  int kq = (int)kqueue(p);
  // The wait has no timeout, and the thread does not check that it has begun. Whether the close
  // comes before or during the sleep, the result must be -EBADF. The thread shares the descriptor
  // table, so its close ends the queue for the whole process.
  auto a = p.async([kq](Proc &q) { return collect(q, kq, 4, std::nullopt).ret; });
  Proc t = p.spawn_thread();
  t.close(kq);
  EXPECT_EQ(a.get(), -EBADF);
  t.exit(0);
}
