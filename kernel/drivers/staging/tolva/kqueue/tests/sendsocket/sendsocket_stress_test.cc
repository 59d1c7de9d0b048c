// sendsocket under real-time stress, bounded by the clock: flows in both directions of a
// pair while writers feed both sources and closers end the sockets; stop racing the
// limit's finish; eight flows over four CPUs. Each flow posts exactly one completion, no
// flow outlives its sockets, and the clean-kernel check finds no leak or lockcheck report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "drivers/staging/tolva/kqueue/tests/sendsocket/sendsocket_fixture.h"

namespace {

using ktest::Async;
using ktest::Proc;
using Clock = std::chrono::steady_clock;

class SendsocketStress : public SendsocketTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = SendsocketTest::boot_config();
    cfg.time = ktest::TimeMode::Real;
    cfg.ncpus = 4;
    return cfg;
  }
  // Collects completions until `want` arrived or two seconds passed; then makes sure no
  // further one follows.
  std::vector<kqt::Kev> completions(size_t want) {
    std::vector<kqt::Kev> got;
    auto until = Clock::now() + std::chrono::seconds(2);
    while (got.size() < want && Clock::now() < until) {
      kqt::Result r = kqt::collect(p, kq, 16, 50);
      if (r.ret > 0) got.insert(got.end(), r.events.begin(), r.events.end());
    }
    kqt::Result extra = kqt::collect(p, kq, 16, 20);
    EXPECT_EQ(extra.ret, 0) << "a flow posted a second completion";
    return got;
  }
  // A thread of p (shared descriptors) on cpu that writes containers into fd, reads back
  // what arrives there, and stops when fd fails otherwise than for room or when told.
  Async feeder(Proc &t, int fd, int cpu, std::atomic<bool> &stop, size_t size = 4096) {
    t.set_cpu(cpu);
    return t.async([fd, &stop, size](Proc &me) {
      uint64_t buf = me.alloc(65536);
      long written = 0;
      while (!stop.load()) {
        long n = me.write(fd, buf, size);
        if (n > 0) {
          written += n;
        } else if (n != -ENOBUFS) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        me.read(fd, buf, 65536);
      }
      return written;
    });
  }
};

TEST_F(SendsocketStress, BothDirectionsWhileWritersFeedAndClosersEnd) {
  auto until = Clock::now() + std::chrono::milliseconds(700);
  int rounds = 0;
  while (Clock::now() < until) {
    SCOPED_TRACE(rounds);
    ASSERT_EQ(start(a[1], b[0]), 0);
    ASSERT_EQ(start(b[0], a[1]), 0);
    std::atomic<bool> stop{false};
    Proc wa = p.spawn_thread(), wb = p.spawn_thread(), closer = p.spawn_thread();
    Async fa = feeder(wa, a[0], 1, stop), fb = feeder(wb, b[1], 2, stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rounds % 7));
    // The ends of the flows go from two threads at once, in an order that changes per round.
    int first = rounds % 2 ? a[1] : b[0], second = rounds % 2 ? b[0] : a[1];
    closer.set_cpu(3);
    Async c = closer.async([first](Proc &me) { return me.close(first); });
    p.close(second);
    EXPECT_EQ(c.get(), 0);
    a[1] = b[0] = -1;
    std::vector<kqt::Kev> got = completions(2);
    EXPECT_EQ(got.size(), 2u);
    for (const kqt::Kev &e : got)
      EXPECT_TRUE(e.fflags == SS_END_DST_CLOSED || e.fflags == SS_END_SRC_CLOSED) << std::hex << e.fflags;
    stop = true;
    fa.get();
    fb.get();
    for (Proc *t : {&wa, &wb, &closer}) t->exit(0);
    EXPECT_EQ(live_pairs(), 0);
    renew(a);
    renew(b);
    rounds++;
  }
  EXPECT_GT(rounds, 0);
}

TEST_F(SendsocketStress, StopRacesTheLimit) {
  constexpr int64_t kLimit = 64 * 1024;
  auto until = Clock::now() + std::chrono::milliseconds(500);
  int rounds = 0, stopped = 0, limited = 0;
  while (Clock::now() < until) {
    SCOPED_TRACE(rounds);
    ASSERT_EQ(start(a[1], b[0], kLimit), 0);
    std::atomic<bool> stop{false};
    Proc w = p.spawn_thread(), s = p.spawn_thread();
    Async feed = feeder(w, a[0], 1, stop, 4096);
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (rounds % 10)));
    s.set_cpu(2);
    long rc = s.async([this](Proc &me) {
                 return sst::sendsocket(me, sst::Req{a[1], 0, 0, SS_FLAG_STOP, 0, value, 0, 0});
               }).get();
    EXPECT_TRUE(rc == 0 || rc == -EINVAL) << rc;  // -EINVAL: the limit ended it first
    std::vector<kqt::Kev> got = completions(1);
    ASSERT_EQ(got.size(), 1u);
    const kqt::Kev &e = got[0];
    if (e.fflags == SS_END_LIMIT) {
      EXPECT_EQ(e.data, kLimit);
      limited++;
    } else {
      EXPECT_EQ(e.fflags, (uint32_t)SS_END_STOPPED);
      EXPECT_LE(e.data, kLimit);
      EXPECT_EQ(rc, 0);
      stopped++;
    }
    stop = true;
    feed.get();
    w.exit(0);
    s.exit(0);
    EXPECT_EQ(live_pairs(), 0);
    renew(a);
    renew(b);
    rounds++;
  }
  EXPECT_EQ(stopped + limited, rounds);
}

TEST_F(SendsocketStress, EightFlowsOverFourCpus) {
  constexpr int kFlows = 8, kWrites = 200;
  constexpr size_t kSize = 4096;
  struct Flow {
    int src[2], dst[2];
  };
  std::vector<Flow> flows(kFlows);
  for (Flow &f : flows) {
    ASSERT_EQ(dmt::envoy_pair(p, 0, f.src), 0);
    ASSERT_EQ(dmt::envoy_pair(p, 0, f.dst), 0);
    p.put<int64_t>(value, -1);
    ASSERT_EQ(sst::sendsocket(p, sst::Req{f.src[1], f.dst[0], kq, 0, 0, value, 0, (uint64_t)f.src[1]}), 0);
  }
  // One writer per flow into its source pair, one reader per flow at its destination.
  std::vector<Proc> threads;
  threads.reserve(2 * kFlows);  // a running job holds on to its Proc
  std::vector<Async> jobs;
  for (int i = 0; i < kFlows; i++) {
    for (bool reader : {false, true}) {
      threads.push_back(p.spawn_thread());
      Proc &t = threads.back();
      t.set_cpu((2 * i + reader) % 4);
      int fd = reader ? flows[i].dst[1] : flows[i].src[0];
      jobs.push_back(t.async([fd, reader](Proc &me) {
        uint64_t buf = me.alloc(65536);
        long moved = 0;
        auto until = Clock::now() + std::chrono::seconds(3);
        while (moved < (long)(kWrites * kSize) && Clock::now() < until) {
          long n = reader ? me.read(fd, buf, 65536) : me.write(fd, buf, kSize);
          if (n > 0)
            moved += n;
          else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return moved;
      }));
    }
  }
  for (Async &j : jobs) EXPECT_EQ(j.get(), (long)(kWrites * kSize));
  for (Proc &t : threads) t.exit(0);
  // Every source's data ends: each flow drains and reports what it moved.
  for (Flow &f : flows) p.close(f.src[0]);
  std::vector<kqt::Kev> got = completions(kFlows);
  ASSERT_EQ(got.size(), (size_t)kFlows);
  for (const kqt::Kev &e : got) {
    EXPECT_EQ(e.ident, e.udata);
    EXPECT_EQ(e.fflags, (uint32_t)SS_END_SRC_STATE);
    EXPECT_EQ(e.data, (int64_t)(kWrites * kSize));
  }
  for (Flow &f : flows)
    for (int fd : {f.src[1], f.dst[0], f.dst[1]}) p.close(fd);
  EXPECT_EQ(live_pairs(), 0);
}

}  // namespace
