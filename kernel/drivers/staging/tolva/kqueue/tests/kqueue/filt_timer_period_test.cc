// Timer periods, given at attach and again by an update with EV_ADD: a period of 0 or less
// is refused both ways, and a refused update leaves the timer at its old period.
#include <climits>
#include <map>

#include "kqueue_fixture.h"

using namespace kqt;
using ktest::Kernel;

class KqTimerPeriod : public KqTest {};

TEST_F(KqTimerPeriod, AttachAndUpdateRefuseAPeriodOfZeroOrLess) {
  struct {
    int64_t data;
    long err;
  } cases[] = {{-1, -EINVAL}, {0, -EINVAL}, {1, 0}, {INT64_MAX, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.data);
    int kq = (int)kqueue(p);
    ASSERT_GE(kq, 0);
    EXPECT_EQ(change(p, kq, kev(1, EVFILT_TIMER, EV_ADD, 0, c.data)).ret, c.err);
    // Ident 2 is updated; ident 3 keeps the same old period beside it.
    ASSERT_EQ(change(p, kq, kev(2, EVFILT_TIMER, EV_ADD, 0, 5)).ret, 0);
    ASSERT_EQ(change(p, kq, kev(3, EVFILT_TIMER, EV_ADD, 0, 5)).ret, 0);
    EXPECT_EQ(change(p, kq, kev(2, EVFILT_TIMER, EV_ADD, 0, c.data)).ret, c.err);
    Call as_event;
    as_event.changes = {kev(2, EVFILT_TIMER, EV_ADD, 0, c.data)};
    as_event.nevents = 4;
    auto r = kevent(p, kq, as_event);
    if (c.err) {
      ASSERT_EQ(r.ret, 1);
      EXPECT_EQ(r.events[0].flags & EV_ERROR, EV_ERROR);
      EXPECT_EQ(r.events[0].data, c.err);
    } else {
      EXPECT_EQ(r.ret, 0);
    }

    Kernel::advance(10);
    std::map<uint64_t, int64_t> fired;
    for (auto &e : collect(p, kq).events) fired[e.ident] = e.data;
    ASSERT_EQ(fired.count(3), 1u);
    EXPECT_EQ(fired[3], 2);
    if (c.err) {
      EXPECT_EQ(fired.count(1), 0u);
      EXPECT_EQ(fired[2], fired[3]) << "the refused update keeps the old period";
    } else if (c.data == 1) {
      EXPECT_EQ(fired[1], 10);
      EXPECT_GT(fired[2], fired[3]);
    } else {
      EXPECT_EQ(fired.count(1), 0u);
      EXPECT_EQ(fired[2], 1) << "armed at the old period, then at the new one";
    }
    EXPECT_EQ(p.close(kq), 0);
  }
  EXPECT_EQ(live_knotes(), 0);
}
