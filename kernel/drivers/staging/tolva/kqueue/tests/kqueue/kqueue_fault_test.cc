// Fault-injection sweep: every allocation of kqueue() and of each kind of registration is
// failed in turn; each failure must give -ENOMEM and leave nothing behind.
#include "kqueue_fixture.h"

using namespace kqt;
using ktest::Kernel;

// A kevent argument block with one change, in user memory.
static uint64_t one_change(ktest::Proc &p, int kq, const Kev &k) {
  auto rec = encode_kevent(k);
  uint64_t ch = p.alloc(rec.size());
  p.write_mem(ch, rec.data(), rec.size());
  Args a;
  a.fd = kq;
  a.changelist = ch;
  a.nchanges = 1;
  auto blk = encode_args(a);
  uint64_t ua = p.alloc(blk.size());
  p.write_mem(ua, blk.data(), blk.size());
  return ua;
}

// One queue made and closed first, so that caches the stand-in creates on first use exist.
static void warm_up(ktest::Proc &p) {
  int kq = (int)kqueue(p);
  int other = (int)kqueue(p);
  p.dup2(other, 300);
  change(p, kq, kev(300, EVFILT_READ, EV_ADD));
  p.close(300);
  p.close(other);
  p.close(kq);
}

TEST_F(KqTest, FaultSweepKqueue) {
  warm_up(p);
  int fired = 0;
  for (unsigned long n = 1; n < 200; n++) {
    Kernel::fail_nth("", n);
    long fd = kqueue(p);
    bool inj = Kernel::injected();
    Kernel::fail_clear();
    if (!inj) {
      ASSERT_GE(fd, 0);
      p.close((int)fd);
      break;
    }
    fired++;
    EXPECT_EQ(fd, -ENOMEM) << "allocation " << n;
    EXPECT_EQ(p.run([] { return kqt_table_size(); }), -1) << "allocation " << n;
  }
  EXPECT_GT(fired, 3);
}

TEST_F(KqTest, FaultSweepRegistrations) {
  warm_up(p);
  int me = (int)p.getpid();
  struct Scenario {
    const char *what;
    int watched_fd;  // a second queue dup'd here and watched; -1: none
    Kev k;
  } rows[] = {
      {"identifier knote and hash creation", -1, src(5, EV_ADD)},
      {"timer", -1, kev(9, EVFILT_TIMER, EV_ADD, 0, 1000)},
      {"process", -1, kev((unsigned)me, EVFILT_PROC, EV_ADD, NOTE_EXIT)},
      {"queue on queue, first array", 20, kev(20, EVFILT_READ, EV_ADD)},
      {"descriptor array growth to 512", 300, kev(300, EVFILT_READ, EV_ADD)},
  };
  for (auto &s : rows) {
    SCOPED_TRACE(s.what);
    int fired = 0;
    for (unsigned long n = 1; n < 100; n++) {
      int kq = (int)kqueue(p);
      ASSERT_GE(kq, 0);
      int other = -1;
      if (s.watched_fd >= 0) {
        other = (int)kqueue(p);
        ASSERT_EQ(p.dup2(other, s.watched_fd), s.watched_fd);
      }
      uint64_t args = one_change(p, kq, s.k);
      Kernel::fail_nth("", n);
      long r = kevent_raw(p, args);
      bool inj = Kernel::injected();
      Kernel::fail_clear();
      if (inj) {
        fired++;
        EXPECT_EQ(r, -ENOMEM) << "allocation " << n;
        EXPECT_EQ(live_knotes(), 0) << "allocation " << n;
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(live_knotes(), 1);
      }
      if (s.watched_fd >= 0) {
        p.close(s.watched_fd);
        p.close(other);
      }
      p.close(kq);
      EXPECT_EQ(live_knotes(), 0);
      EXPECT_EQ(p.run([] { return kqt_ncallouts(); }), 0);
      if (!inj) break;
    }
    EXPECT_GE(fired, 1);
  }
}
