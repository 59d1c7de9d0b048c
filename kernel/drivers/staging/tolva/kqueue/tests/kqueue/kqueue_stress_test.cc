// Stress in real-time mode, each scenario bounded to about two seconds: no sanitizer or
// lockcheck report, and exact results where the scenario defines them.
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "kqueue_fixture.h"

using namespace kqt;
using ktest::Kernel;
using ktest::Proc;
using Clock = std::chrono::steady_clock;

// Changes only the time mode of the base configuration. Timers and waits then follow the real
// clock, so loops here are bounded by time_left.
class KqStress : public KqTest {
 protected:
  ktest::BootConfig boot_config() override {
    auto c = KqTest::boot_config();
    c.time = ktest::TimeMode::Real;
    return c;
  }
  // The default of 1500 ms leaves room for the last round to finish within the two seconds. The
  // tests with exact totals pass 20000 instead, as a limit against hanging, not as a running time.
  static bool time_left(Clock::time_point start, int ms = 1500) {
    return Clock::now() - start < std::chrono::milliseconds(ms);
  }
};

TEST_F(KqStress, WritersAgainstCollector) {
  constexpr int kWriters = 4, kPerWriter = 8, kWrites = 2000;
  int kq = (int)kqueue(p);
  for (int i = 0; i < kWriters * kPerWriter; i++) ASSERT_EQ(change(p, kq, src(i, EV_ADD | EV_CLEAR)).ret, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([w] {
      Proc me = Proc::spawn("writer");
      for (int n = 1; n <= kWrites; n++)
        for (int i = 0; i < kPerWriter; i++) {
          // Each writer owns 8 idents of its own, for example writer 2 with i = 3 sets ident 19.
          // With a single writer per source its level can only rise, which the collector relies
          // on.
          unsigned ident = w * kPerWriter + i;
          me.run([=] {
            kqt_src_set(ident, n);
            return 0L;
          });
        }
      me.exit(0);
    });
  }
  // Every source ends at level kWrites; the last report of each must say so.
  std::vector<long> last(kWriters * kPerWriter, 0);
  int done = 0;
  auto start = Clock::now();
  while (done < kWriters * kPerWriter && time_left(start, 20000)) {
    auto r = collect(p, kq, 16, 100);
    ASSERT_GE(r.ret, 0);
    for (auto &e : r.events) {
      ASSERT_LT(e.ident, last.size());
      EXPECT_GE(e.data, last[e.ident]) << "levels only grow";
      // Counts a source once, on its first report of the final level. Intermediate levels may be
      // missing, because with EV_CLEAR several changes can merge into one report.
      if (e.data == kWrites && last[e.ident] != kWrites) done++;
      last[e.ident] = e.data;
    }
  }
  for (auto &t : writers) t.join();
  EXPECT_EQ(done, kWriters * kPerWriter);
  p.close(kq);
  EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
}

TEST_F(KqStress, SocketWritersAgainstCollector) {
  constexpr int kWriters = 4, kPairs = 4, kWrites = 500;
  int kq = (int)kqueue(p);
  std::vector<std::array<int, 2>> pairs(kWriters * kPairs);
  for (auto &pr : pairs) {
    int sv[2];
    ASSERT_EQ(socketpair(p, 1, sv), 0);
    pr = {sv[0], sv[1]};
    ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_ADD | EV_CLEAR)).ret, 0);
  }
  std::vector<Proc> threads;
  // The threads share p's descriptors, so the socket numbers are valid in them. The vector is
  // filled before any writer starts, as growing it would move elements the writers use by
  // reference.
  for (int w = 0; w < kWriters; w++) threads.push_back(p.spawn_thread());
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      uint64_t b = threads[w].alloc(1);
      threads[w].put<uint8_t>(b, 'x');
      for (int n = 0; n < kWrites; n++)
        for (int i = 0; i < kPairs; i++) threads[w].write(pairs[w * kPairs + i][1], b, 1);
    });
  long total = 0;
  uint64_t buf = p.alloc(4096);
  auto start = Clock::now();
  while (total < (long)kWriters * kPairs * kWrites && time_left(start, 20000)) {
    auto r = collect(p, kq, 16, 100);
    ASSERT_GE(r.ret, 0);
    for (auto &e : r.events) {
      // A pair carries at most 500 bytes in all, so one read of 4096 takes everything waiting.
      // That matters with EV_CLEAR: bytes left behind would not be reported again without a new
      // write.
      long got = p.read((int)e.ident, buf, 4096);
      ASSERT_GT(got, 0) << "an edge-triggered event with nothing to read";
      total += got;
    }
  }
  for (auto &t : writers) t.join();
  // Each write is one byte, so the total must be 4 * 4 * 500 = 8000.
  EXPECT_EQ(total, (long)kWriters * kPairs * kWrites);
  for (auto &t : threads) t.exit(0);
  for (auto &pr : pairs) {
    p.close(pr[0]);
    p.close(pr[1]);
  }
  p.close(kq);
}

TEST_F(KqStress, WatchedDescriptorsClosedDuringCollection) {
  int outer = (int)kqueue(p);
  std::atomic<bool> stop{false};
  Proc closer = p.spawn_thread();
  auto start = Clock::now();
  int rounds = 0;
  while (time_left(start)) {
    std::vector<int> inner;
    for (int i = 0; i < 16; i++) {
      int q = (int)kqueue(p);
      ASSERT_GE(q, 0);
      ASSERT_EQ(change(p, q, src(i % KQT_NSRC, EV_ADD)).ret, 0);
      ASSERT_EQ(change(p, outer, kev(q, EVFILT_READ, EV_ADD)).ret, 0);
      inner.push_back(q);
    }
    // Closes the inner queues while the main thread changes their sources and scans the outer
    // queue, so knotes vanish during activation and collection.
    std::thread t([&] {
      for (int q : inner) closer.close(q);
    });
    // Only odd sources are raised, leaving ready and idle inner queues side by side.
    for (int i = 0; i < 16; i++) level(i, i & 1);
    // How many events arrive depends on the race, so only an error fails the test. A zero timeout
    // keeps the scan from sleeping.
    for (int k = 0; k < 4; k++) ASSERT_GE(collect(p, outer, 8, 0).ret, 0);
    t.join();
    for (int i = 0; i < 16; i++) level(i, 0);
    rounds++;
  }
  stop = true;
  closer.exit(0);
  p.close(outer);
  // Closing a watched queue must free both its own source knote and the outer queue's knote on it.
  EXPECT_EQ(live_knotes(), 0);
  EXPECT_GT(rounds, 0);
}

TEST_F(KqStress, DeleteRacesTimerExpiry) {
  int kq = (int)kqueue(p);
  auto start = Clock::now();
  int rounds = 0;
  while (time_left(start)) {
    for (int i = 0; i < 32; i++) ASSERT_EQ(change(p, kq, kev(i, EVFILT_TIMER, EV_ADD, 0, 1 + (i % 3))).ret, 0);
    // The timers have periods of 1 to 3 ms and the pause goes from 0.5 to 2.4 ms over 20 rounds,
    // so deletions fall before, near and after the first expiries.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 100 * (rounds % 20)));
    // Takes at most 8 of the 32, so the deletes can also meet timers that have fired but are still
    // queued.
    collect(p, kq, 8, 0);
    for (int i = 0; i < 32; i++) ASSERT_EQ(change(p, kq, kev(i, EVFILT_TIMER, EV_DELETE)).ret, 0);
    rounds++;
  }
  p.close(kq);
  EXPECT_EQ(p.run([] { return kqt_ncallouts(); }), 0);
  EXPECT_EQ(live_knotes(), 0);
  EXPECT_GT(rounds, 0);
}

TEST_F(KqStress, CloseWhileAnotherThreadSleeps) {
  Proc closer = p.spawn_thread();
  auto start = Clock::now();
  int rounds = 0;
  while (time_left(start)) {
    int kq = (int)kqueue(p);
    ASSERT_EQ(change(p, kq, kev(1, EVFILT_TIMER, EV_ADD, 0, 50)).ret, 0);
    auto a = p.async([kq](Proc &q) { return collect(q, kq, 4, std::nullopt).ret; });
    // In odd rounds the waiter gets time to fall asleep; in even rounds the close may even come
    // before its kevent call has found the queue.
    if (rounds & 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    closer.close(kq);
    long r = a.get();
    // Either the close ends the wait with -EBADF or the 50 ms timer delivers its one event first.
    EXPECT_TRUE(r == -EBADF || r == 1) << r;
    rounds++;
  }
  closer.exit(0);
  EXPECT_EQ(live_knotes(), 0);
  // Even if each round lasted the full 50 ms, about 30 would fit into 1500 ms.
  EXPECT_GT(rounds, 10);
}
