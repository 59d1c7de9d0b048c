// sendsocket flows between two envoy pairs: the road of a flow to its completion, the end
// codes of a running flow, and completions that cannot be delivered as asked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/tests/sendsocket/sendsocket_fixture.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/sched.h"

namespace {

using ktest::Kernel;

class SendsocketFlow : public SendsocketTest {
 protected:
  long frame_of(uint64_t addr) {
    return p.run([&] { return khost_user_frame(current->mm, addr); });
  }
  // Writes data into fd as one protocol-0 message.
  void write_data(int fd, const std::vector<uint8_t> &data) {
    ASSERT_EQ(p.write(fd, dmt::put_data(p, data), data.size()), (long)data.size());
  }
};

TEST_F(SendsocketFlow, RoadOfWritesAndRegionsToTheCompletion) {
  ASSERT_EQ(start(a[1], b[0]), 0);
  EXPECT_EQ(value_word(), 0);
  const std::vector<uint8_t> first = dmt::pattern(4096, 1), last = dmt::pattern(4096, 3);
  write_data(a[0], first);
  dmt::Result al = dmt::cs_alloc(p, 2 * 4096, 1);
  ASSERT_EQ(al.ret, 1);
  dmt::Region region = al.regions[0];
  const std::vector<uint8_t> middle = dmt::pattern(2 * 4096, 2);
  p.write_mem(region.addr, middle.data(), middle.size());
  const long frames[2] = {frame_of(region.addr), frame_of(region.addr + 4096)};
  region.length = (uint32_t)middle.size();
  ASSERT_EQ(dmt::cs_send(p, a[0], {region}), (long)middle.size());
  write_data(a[0], last);

  // Each container at b1 as it arrives; reading makes room at b0's side, which wakes the
  // flow again. The flow itself copies nothing.
  unsigned long copied = 0;
  auto run = [&] {
    unsigned long before = khost_bytes_copied();
    Kernel::run_pending();
    copied += khost_bytes_copied() - before;
  };
  run();
  uint64_t buf = p.alloc(8192);
  EXPECT_EQ(p.read(b[1], buf, 4096), 4096);
  EXPECT_EQ(dmt::get_data(p, buf, 4096), first);
  run();
  dmt::Recv got = dmt::cs_recv(p, b[1], {.count = 1});
  ASSERT_EQ(got.ret, 1);
  const dmt::Region &g = got.regions[0];
  EXPECT_EQ(g.length, middle.size());
  EXPECT_EQ(dmt::get_data(p, g.addr, g.length), middle);
  EXPECT_EQ(frame_of(g.addr), frames[0]);
  EXPECT_EQ(frame_of(g.addr + 4096), frames[1]);
  EXPECT_EQ(dmt::cs_free(p, {g.id}), 0);
  run();
  EXPECT_EQ(p.read(b[1], buf, 8192), (long)last.size());
  EXPECT_EQ(read_at(b[1], 8192), -EAGAIN);
  EXPECT_EQ(dmt::get_data(p, buf, last.size()), last);
  EXPECT_EQ(copied, 0u);

  const long total = 4 * 4096;
  EXPECT_EQ(query(a[1]), total);
  close_fd(a[0]);  // a1's data ends: the flow drains it and ends
  kqt::Result r = collect();
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0], completion(a[1], SS_END_SRC_STATE, total));
  EXPECT_EQ(value_word(), total);
  EXPECT_EQ(marks(a[1]), 0);
  EXPECT_EQ(marks(b[0]), 0);
  EXPECT_EQ(live_pairs(), 0);
}

TEST_F(SendsocketFlow, LimitSplitsAContainer) {
  ASSERT_EQ(start(a[1], b[0], 1000), 0);
  const std::vector<uint8_t> data = dmt::pattern(4096, 7);
  ASSERT_EQ(p.write(a[0], dmt::put_data(p, data), data.size()), 4096);
  EXPECT_EQ(one_event(), completion(a[1], SS_END_LIMIT, 1000));
  EXPECT_EQ(value_word(), 1000);
  uint64_t buf = p.alloc(8192);
  EXPECT_EQ(p.read(b[1], buf, 8192), 1000);
  EXPECT_EQ(dmt::get_data(p, buf, 1000), std::vector<uint8_t>(data.begin(), data.begin() + 1000));
  EXPECT_EQ(p.read(a[1], buf, 8192), 4096 - 1000);  // the rest stays at the source's head
  EXPECT_EQ(dmt::get_data(p, buf, 3096), std::vector<uint8_t>(data.begin() + 1000, data.end()));
}

TEST_F(SendsocketFlow, StopAndCloses) {
  struct Row {
    const char *what;
    uint32_t code;
  };
  for (const Row &row :
       {Row{"stop", SS_END_STOPPED}, Row{"close b0", SS_END_DST_CLOSED}, Row{"close a1", SS_END_SRC_CLOSED}}) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(start(a[1], b[0]), 0);
    int src = a[1];
    if (row.code == SS_END_STOPPED) {
      EXPECT_EQ(stop(a[1]), 0);
    }
    if (row.code == SS_END_DST_CLOSED) renew(b);
    if (row.code == SS_END_SRC_CLOSED) renew(a);
    EXPECT_EQ(one_event(), completion(src, row.code, 0));
    EXPECT_EQ(live_pairs(), 0);
  }
  EXPECT_EQ(stop(b[1]), -EINVAL);
}

// A second flow from the same source into the same queue while the first one's completion
// waits uncollected: refused, so that neither completion is lost or changed.
TEST_F(SendsocketFlow, SecondFlowBeforeTheFirstCompletionIsCollected) {
  struct Row {
    const char *what;
    uint32_t code;
  };
  for (const Row &row : {Row{"stopped flow", SS_END_STOPPED}, Row{"early end", SS_END_SRC_STATE}}) {
    SCOPED_TRACE(row.what);
    if (row.code == SS_END_SRC_STATE) {
      on_sock(a[1], [](struct sock *sk) {
        sk->sk_state = 7;
        return 0L;
      });
    }
    ASSERT_EQ(start(a[1], b[0]), 0);
    Kernel::run_pending();
    if (row.code == SS_END_STOPPED) {
      ASSERT_EQ(stop(a[1]), 0);
      Kernel::run_pending();
    }
    int before = Kernel::count("init_kqueue failed: -16", 3);
    EXPECT_EQ(start(a[1], b[0], -1, 0, 0x66), -EBUSY);
    EXPECT_EQ(Kernel::count("init_kqueue failed: -16", 3), before + 1);
    EXPECT_EQ(marks(a[1]), 0);
    EXPECT_EQ(marks(b[0]), 0);
    EXPECT_EQ(live_pairs(), 0);
    kqt::Result r = collect();
    ASSERT_EQ(r.ret, 1);
    EXPECT_EQ(r.events[0], completion(a[1], row.code, 0));
    // Collected, the knote is gone and the source can carry a flow again.
    if (row.code == SS_END_STOPPED) {
      ASSERT_EQ(start(a[1], b[0]), 0);
      ASSERT_EQ(stop(a[1]), 0);
      EXPECT_EQ(one_event(), completion(a[1], SS_END_STOPPED, 0));
    }
  }
}

TEST_F(SendsocketFlow, ValueUnmappedBeforeCollection) {
  ASSERT_EQ(start(a[1], b[0]), 0);
  ASSERT_EQ(stop(a[1]), 0);
  ASSERT_EQ(p.munmap(value, 4096), 0);
  // Held without access, so that the buffers of the collecting call do not land there.
  ASSERT_EQ(p.mmap(value, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), (long)value);
  EXPECT_EQ(one_event(), kqt::kev((uint64_t)a[1], EVFILT_SENDSOCKET, 0xC035, SS_END_STOPPED, 0, 0x55));
  EXPECT_EQ(live_pairs(), 0);
}

}  // namespace
