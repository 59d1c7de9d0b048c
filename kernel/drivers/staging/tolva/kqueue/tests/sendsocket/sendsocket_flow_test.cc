// sendsocket flows between two envoy pairs: the road of a flow to its completion, and the
// end codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/tests/common/datamover_abi.h"
#include "drivers/staging/tolva/kqueue/tests/common/kqueue_abi.h"
#include "drivers/staging/tolva/kqueue/tests/sendsocket/sendsocket_abi.h"
#include "testing/fixture.h"
#include "drivers/staging/tolva/kqueue/sendsocket_internal.h"

namespace {

using ktest::Kernel;
using ktest::Proc;

// Pairs (a0, a1) and (b0, b1), a kqueue, and the value word of the flow a1 -> b0.
class SendsocketFlow : public ProcessTest {
 protected:
  int a[2] = {-1, -1}, b[2] = {-1, -1};
  int kq = -1;
  uint64_t value = 0;
  void SetUp() override {
    ProcessTest::SetUp();
    ASSERT_EQ(dmt::envoy_pair(p, 0, a), 0);
    ASSERT_EQ(dmt::envoy_pair(p, 0, b), 0);
    kq = (int)kqt::kqueue(p);
    ASSERT_GE(kq, 0);
    value = p.alloc(8);
  }
  long start(int64_t limit, uint64_t udata = 0x55) {
    p.put<int64_t>(value, limit);
    return sst::sendsocket(p, sst::Req{a[1], b[0], kq, 0, 0, value, 0, udata});
  }
  void write_containers(int n, size_t size) {
    for (int i = 0; i < n; i++) ASSERT_EQ(kqt::write_bytes(p, a[0], size), (long)size);
  }
  long read_at(int fd, size_t max) {
    uint64_t buf = p.alloc(max);
    return p.read(fd, buf, max);
  }
  kqt::Result collect() {
    kqt::Call c;
    c.nevents = 4;
    c.timeout_ms = 1000;
    return kqt::kevent(p, kq, c);
  }
  int64_t value_word() { return p.get<int64_t>(value); }
};

TEST_F(SendsocketFlow, RoadToTheCompletionOfADrainedSource) {
  ASSERT_EQ(start(-1), 0);
  EXPECT_EQ(value_word(), 0);
  write_containers(3, 4096);
  // Reading at b1 makes room at b0's side, which wakes the flow again.
  for (int i = 0; i < 3; i++) {
    Kernel::run_pending();
    EXPECT_EQ(read_at(b[1], 4096), 4096) << i;
  }
  sst::Req q{a[1], 0, 0, SS_FLAG_QUERY, 0, value, 0, 0};
  EXPECT_EQ(sst::sendsocket(p, q), 0);
  EXPECT_EQ(value_word(), 3 * 4096);
  p.close(a[0]);
  kqt::Result r = collect();
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0], kqt::kev((uint64_t)a[1], EVFILT_SENDSOCKET, 0x8035, SS_END_SRC_STATE, 3 * 4096, 0x55));
  EXPECT_EQ(value_word(), 3 * 4096);
  EXPECT_EQ(p.run([&] { return (long)atomic_read(&ss_live_pairs); }), 0);
  for (int fd : {a[1], b[0], b[1], kq}) p.close(fd);
}

TEST_F(SendsocketFlow, LimitSplitsAContainer) {
  ASSERT_EQ(start(1000), 0);
  write_containers(1, 4096);
  kqt::Result r = collect();
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].fflags, (uint32_t)SS_END_LIMIT);
  EXPECT_EQ(r.events[0].data, 1000);
  EXPECT_EQ(value_word(), 1000);
  EXPECT_EQ(read_at(b[1], 8192), 1000);
  EXPECT_EQ(read_at(a[1], 8192), 4096 - 1000);
  for (int fd : {a[0], a[1], b[0], b[1], kq}) p.close(fd);
}

TEST_F(SendsocketFlow, StopAndCloses) {
  struct Row {
    const char *what;
    int code;
  };
  for (const Row &row :
       {Row{"stop", SS_END_STOPPED}, Row{"close b0", SS_END_DST_CLOSED}, Row{"close a1", SS_END_SRC_CLOSED}}) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(start(-1), 0);
    if (row.code == SS_END_STOPPED) {
      EXPECT_EQ(sst::sendsocket(p, sst::Req{a[1], 0, 0, SS_FLAG_STOP, 0, value, 0, 0}), 0);
    }
    int closed = row.code == SS_END_DST_CLOSED ? b[0] : row.code == SS_END_SRC_CLOSED ? a[1] : -1;
    if (closed >= 0) p.close(closed);
    kqt::Result r = collect();
    ASSERT_EQ(r.ret, 1);
    EXPECT_EQ(r.events[0].fflags, (uint32_t)row.code);
    EXPECT_EQ(p.run([&] { return (long)atomic_read(&ss_live_pairs); }), 0);
    // Fresh pairs for the next row.
    if (closed == b[0]) {
      p.close(b[1]);
      ASSERT_EQ(dmt::envoy_pair(p, 0, b), 0);
    }
    if (closed == a[1]) {
      p.close(a[0]);
      ASSERT_EQ(dmt::envoy_pair(p, 0, a), 0);
    }
  }
  EXPECT_EQ(sst::sendsocket(p, sst::Req{b[1], 0, 0, SS_FLAG_STOP, 0, value, 0, 0}), -EINVAL);
  for (int fd : {a[0], a[1], b[0], b[1], kq}) p.close(fd);
}

}  // namespace
