// Filters: timer, process, kqueue on kqueue, refused filters, and the wait-queue glue.
#include <cstring>

#include "kqueue_fixture.h"

using namespace kqt;
using ktest::Kernel;
using ktest::Proc;

// Tests the timer, process and queue filters, the refusal of idents and filters that cannot be
// watched, and the source-driven helpers of the fixture. Registrations go through change and
// results come back through collect. Timer tests move the clock with Kernel::advance, so expiry
// counts are exact. Test sources are switched with level by number, apart from any queue, so
// several queues can watch one source and tests lower it again when done. Helpers that must run in
// kernel context go through p.run.
TEST_F(KqTest, RefusedFilters) {
  int kq = (int)kqueue(p);
  int other = (int)kqueue(p);
  struct Row {
    Kev k;
    long err;
  } rows[] = {
      {kev(1, -3, EV_ADD), -EINVAL},
      {kev(1, -4, EV_ADD), -EINVAL},
      {kev(1, -6, EV_ADD), -EINVAL},
      {kev(1, -9, EV_ADD), -EINVAL},
      {kev(1, 100, EV_ADD), -EINVAL},
      {kev((unsigned)other, EVFILT_WRITE, EV_ADD), -EOPNOTSUPP},
      {kev((unsigned)other, EVFILT_SKSHUTDOWN, EV_ADD), -EOPNOTSUPP},
      {kev((unsigned)kq, EVFILT_READ, EV_ADD), -EINVAL},  // a queue watching itself
      {kev(1, EVFILT_TIMER, EV_ADD, 0, 0), -EINVAL},
      {kev(1, EVFILT_TIMER, EV_ADD, 0, -5), -EINVAL},
      {kev(999999, EVFILT_PROC, EV_ADD), -ESRCH},
      {kev(777, EVFILT_READ, EV_ADD), -EBADF},
  };
  for (auto &r : rows) EXPECT_EQ(change(p, kq, r.k).ret, r.err) << "filter " << r.k.filter << " ident " << r.k.ident;
  // A refused attach must leave no knote behind, whichever check turned it down.
  EXPECT_EQ(live_knotes(), 0);
  p.close(other);
  p.close(kq);
}

TEST_F(KqTest, QueueCycleIsRefused) {
  int a = (int)kqueue(p), b = (int)kqueue(p), c = (int)kqueue(p);
  ASSERT_EQ(change(p, a, kev(b, EVFILT_READ, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, b, kev(c, EVFILT_READ, EV_ADD)).ret, 0);
  // Queue a watches b and b watches c. Letting c watch a would close a loop of three, and letting
  // b watch a a loop of two, so a check of the direct neighbour alone would miss the first.
  EXPECT_EQ(change(p, c, kev(a, EVFILT_READ, EV_ADD)).ret, -EINVAL);
  EXPECT_EQ(change(p, b, kev(a, EVFILT_READ, EV_ADD)).ret, -EINVAL);
  ASSERT_EQ(change(p, b, kev(c, EVFILT_READ, EV_DELETE)).ret, 0);
  EXPECT_EQ(change(p, c, kev(a, EVFILT_READ, EV_ADD)).ret, 0) << "no cycle once the edge is gone";
  p.close(a);
  p.close(b);
  p.close(c);
}

TEST_F(KqTest, QueueOnQueueFiresWithCount) {
  int outer = (int)kqueue(p);
  int inner = (int)kqueue(p);
  ASSERT_EQ(change(p, outer, kev(inner, EVFILT_READ, EV_ADD, 0, 0, 5)).ret, 0);
  ASSERT_EQ(change(p, inner, src(1, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, inner, src(2, EV_ADD)).ret, 0);
  EXPECT_EQ(collect(p, outer).ret, 0);
  level(1, 1);
  level(2, 1);
  auto r = collect(p, outer);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].ident, (unsigned)inner);
  EXPECT_EQ(r.events[0].filter, EVFILT_READ);
  // The outer queue gives one event for the inner one, and its data is the number of events
  // pending there: two raised sources give 2.
  EXPECT_EQ(r.events[0].data, 2);
  EXPECT_EQ(r.events[0].udata, 5u);
  EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
  level(1, 0);
  level(2, 0);
  p.close(inner);
  p.close(outer);
}

TEST_F(KqTest, PollOnQueue) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, src(1, EV_ADD)).ret, 0);
  uint64_t pfd = p.alloc(8);
  auto rec = ktest::encode_pollfd(kq, 0x45 /* POLLIN | POLLRDNORM | POLLOUT */);
  p.write_mem(pfd, rec.data(), rec.size());
  EXPECT_EQ(p.poll(pfd, 1, 0), 0);
  level(1, 1);
  EXPECT_EQ(p.poll(pfd, 1, 0), 1);
  std::vector<uint8_t> back(8);
  p.read_mem(pfd, back.data(), 8);
  // 0x41 is POLLIN (0x01) with POLLRDNORM (0x40). The requested POLLOUT (0x04) is missing, since a
  // queue reports only that it is readable.
  EXPECT_EQ(ktest::pollfd_revents(back), 0x41);
  level(1, 0);
  p.close(kq);
}

// ---- Timer ---------------------------------------------------------------------------

TEST_F(KqTest, TimerCountsExpiriesAndRestarts) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, kev(7, EVFILT_TIMER, EV_ADD, 0, 1000, 9)).ret, 0);
  // With a period of 1000 ms, 3500 ms cover the expiries at 1000, 2000 and 3000, and these are
  // gathered into one event with data 3.
  Kernel::advance(3500);
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].ident, 7u);
  EXPECT_EQ(r.events[0].filter, EVFILT_TIMER);
  EXPECT_EQ(r.events[0].data, 3);
  EXPECT_TRUE(r.events[0].flags & EV_CLEAR) << "EV_CLEAR is forced";
  EXPECT_EQ(collect(p, kq).ret, 0);
  Kernel::advance(600);  // the fourth expiry at 4000
  r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].data, 1);
  p.close(kq);
  // Closing the queue must also stop the timer, or its callout would outlive the knote it belongs
  // to.
  EXPECT_EQ(p.run([] { return kqt_ncallouts(); }), 0);
}

TEST_F(KqTest, OneshotTimerFiresOnceAndIsGone) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, kev(7, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 100)).ret, 0);
  auto r = collect(p, kq, 4, std::nullopt);  // idle advance to the expiry
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].data, 1);
  // The report already removed the one-shot knote, so there is nothing left to delete.
  EXPECT_EQ(change(p, kq, kev(7, EVFILT_TIMER, EV_DELETE)).ret, -ENOENT);
  EXPECT_EQ(live_knotes(), 0);
  p.close(kq);
}

TEST_F(KqTest, TimerLimitIs4096Live) {
  int kq = (int)kqueue(p);
  std::vector<Kev> batch;
  // Idents 0 to 4095 fill the limit exactly in one call; the long period keeps them from firing
  // during the test.
  for (unsigned i = 0; i < 4096; i++) batch.push_back(kev(i, EVFILT_TIMER, EV_ADD, 0, 100000));
  Call c;
  c.changes = batch;
  ASSERT_EQ(kevent(p, kq, c).ret, 0);
  EXPECT_EQ(change(p, kq, kev(5000, EVFILT_TIMER, EV_ADD, 0, 100000)).ret, -ENOMEM);
  // Deleting one timer must give its place back: ident 5000, refused just before with -ENOMEM, is
  // then accepted.
  ASSERT_EQ(change(p, kq, kev(0, EVFILT_TIMER, EV_DELETE)).ret, 0);
  EXPECT_EQ(change(p, kq, kev(5000, EVFILT_TIMER, EV_ADD, 0, 100000)).ret, 0);
  p.close(kq);
  EXPECT_EQ(p.run([] { return kqt_ncallouts(); }), 0);
}

TEST_F(KqTest, TimerPeriodRoundsUpToJiffies) {
  int kq = (int)kqueue(p);
  // 1 ms is one jiffy at HZ 1000; an enormous period is clamped, not wrapped.
  ASSERT_EQ(change(p, kq, kev(1, EVFILT_TIMER, EV_ADD, 0, 1)).ret, 0);
  ASSERT_EQ(change(p, kq, kev(2, EVFILT_TIMER, EV_ADD, 0, INT64_MAX)).ret, 0);
  Kernel::advance(10);
  auto r = collect(p, kq);
  // Ten ms give the 1 ms timer ten expiries. A huge period that wrapped to a short one would show
  // up here as a second event.
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].ident, 1u);
  EXPECT_EQ(r.events[0].data, 10);
  p.close(kq);
}

// ---- Process ----------------------------------------------------------------------------

TEST_F(KqTest, ProcChildFormReportsAtOnce) {
  int kq = (int)kqueue(p);
  int me = (int)p.getpid();
  long err =
      p.run([kq, me] { return kqt_register(kq, (uint64_t)me, EVFILT_PROC, EV_ADD | EV_FLAG1, NOTE_EXIT, 4242); });
  ASSERT_EQ(err, 0);
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].ident, (unsigned)me);
  // The request named NOTE_EXIT, but the child form answers with NOTE_CHILD, hands the registered
  // data 4242 back and drops EV_FLAG1.
  EXPECT_EQ(r.events[0].fflags, NOTE_CHILD);
  EXPECT_EQ(r.events[0].data, 4242);
  EXPECT_EQ(r.events[0].flags & EV_FLAG1, 0);
  EXPECT_EQ(collect(p, kq).ret, 0) << "EV_CLEAR forced";
  p.close(kq);
}

TEST_F(KqTest, ProcForkPostReportsTrackError) {
  int kq = (int)kqueue(p);
  Proc child = p.fork();
  int cpid = child.pid();
  ASSERT_EQ(change(p, kq, kev(cpid, EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_TRACK)).ret, 0);
  EXPECT_EQ(collect(p, kq).ret, 0);
  child.run([] {
    // The post combines the NOTE_FORK bit with 1234 in the low bits. The knote also asked for
    // NOTE_TRACK, which is answered with NOTE_TRACKERR in the same event.
    kqt_post_task((long)(NOTE_FORK | 1234));
    return 0L;
  });
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].fflags, NOTE_FORK | NOTE_TRACKERR);
  EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
  child.exit(0);
  p.wait(cpid);
  p.close(kq);
}

TEST_F(KqTest, ProcKnoteOutlivesReapedChild) {
  int kq = (int)kqueue(p);
  Proc child = p.fork();
  int cpid = child.pid();
  ASSERT_EQ(change(p, kq, kev(cpid, EVFILT_PROC, EV_ADD, NOTE_EXIT)).ret, 0);
  child.exit(0);
  EXPECT_EQ(p.wait(cpid), cpid);
  // The process is already reaped, yet the delete finds the knote by its pid. -ENOENT would mean
  // that the knote had vanished with the process.
  EXPECT_EQ(change(p, kq, kev(cpid, EVFILT_PROC, EV_DELETE)).ret, 0);
  p.close(kq);
}

// ---- Wait-queue glue ------------------------------------------------------------------

TEST_F(KqTest, KnoteDumpWritesRecords) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, src(3, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, kq, src(3 + KQT_NSRC, EV_ADD | EV_CLEAR)).ret, -EINVAL);  // out of the source's range
  int kq2 = (int)kqueue(p);
  ASSERT_EQ(change(p, kq2, src(3, EV_ADD | EV_CLEAR)).ret, 0);
  level(3, 1);
  long r = p.run([] {
    uint8_t buf[16];
    long n = kqt_dump_src(3, 0xab, buf, sizeof(buf));
    // Two queues watch source 3, so two records of 8 bytes are due. Each failed check returns its
    // own negative code, which then shows up in r: a dump of 8 bytes would give -108.
    if (n != 16) return -100 - n;
    uint16_t f0, fl1;
    memcpy(&f0, buf, 2);
    memcpy(&fl1, buf + 8 + 2, 2);
    if ((int16_t)f0 != KQT_FILTER || buf[6] != 0xab || buf[7] != 1) return -2L;
    // The flags of the second record start at byte 8 + 2. Either knote may come second, so the
    // flags of both registrations are accepted.
    if (fl1 != (EV_ADD | EV_CLEAR) && fl1 != EV_ADD) return -3L;
    uint8_t small[12];
    // Twelve bytes hold one record but not two, and the dump must then fail with -1.
    if (kqt_dump_src(3, 1, small, sizeof(small)) != -1) return -4L;
    if (kqt_dump_null() != 0) return -5L;
    return 0L;
  });
  EXPECT_EQ(r, 0);
  level(3, 0);
  p.close(kq2);
  p.close(kq);
}

TEST_F(KqTest, PlainFileHasNoFilter) {
  int kq = (int)kqueue(p);
  int fd = (int)p.run([] { return (long)kqt_open_plain_file(); });
  ASSERT_GE(fd, 0);
  for (int16_t f : {EVFILT_READ, EVFILT_WRITE, EVFILT_SKSHUTDOWN})
    EXPECT_EQ(change(p, kq, kev(fd, f, EV_ADD)).ret, -EOPNOTSUPP) << f;
  // Each refusal has to drop whatever it set up for the attempt.
  EXPECT_EQ(live_knotes(), 0);
  p.close(fd);
  p.close(kq);
}

TEST_F(KqTest, ProcFileHasNoFilter) {
  int kq = (int)kqueue(p);
  // The entry must exist before the open below, and it is removed only after the descriptor is
  // closed.
  ASSERT_EQ(p.run([] { return kqt_proc_file_create() ? 0L : -1L; }), 0);
  int fd = (int)p.open("/proc/kqtest", 0 /* O_RDONLY */);
  ASSERT_GE(fd, 0);
  // The descriptor itself is valid, so the answer is -EOPNOTSUPP and not the -EBADF given for an
  // ident that is not open.
  EXPECT_EQ(change(p, kq, kev(fd, EVFILT_READ, EV_ADD)).ret, -EOPNOTSUPP);
  EXPECT_EQ(change(p, kq, kev(fd, EVFILT_WRITE, EV_ADD)).ret, -EOPNOTSUPP);
  EXPECT_EQ(live_knotes(), 0);
  p.close(fd);
  p.run([] {
    kqt_proc_file_remove();
    return 0L;
  });
  p.close(kq);
}

TEST_F(KqTest, FilterRegistrationInterface) {
  EXPECT_EQ(p.run([] { return kqt_registration_checks(); }), 0);
}

TEST(KqueueDeath, SecondWaitQueueDetachIsFatal) {
  // The threadsafe style runs the test binary afresh for the dying statement instead of relying on
  // a bare fork. The kernel is booted inside that statement, so this is a plain TEST without the
  // fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Kernel::boot();
        Proc p = Proc::spawn("t");
        p.run([] {
          kqt_double_detach();
          return 0L;
        });
      },
      "");
}

TEST_F(KqTest, QueueChainPropagates) {
  int a = (int)kqueue(p), b = (int)kqueue(p), c = (int)kqueue(p);
  ASSERT_EQ(change(p, a, kev(b, EVFILT_READ, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, b, kev(c, EVFILT_READ, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, c, src(1, EV_ADD)).ret, 0);
  level(1, 1);
  // The raised source makes c readable, which makes b readable, which fires in a. Queue a sees
  // only its direct neighbour b, with data 1 for the one event pending there.
  auto r = collect(p, a);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].ident, (unsigned)b);
  EXPECT_EQ(r.events[0].data, 1);
  level(1, 0);
  p.close(a);
  p.close(b);
  p.close(c);
}
