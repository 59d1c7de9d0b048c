// Concurrency in real time: ring stop against a sync inside the adapter, poll against a
// receive sync on one ring, and two processes racing binding, enabling, the /proc unbind and
// close on one adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drivers/net/netmap/tests/netmap/netmap_fixture.h"
#include "linux/fs.h"

using ktest::Kernel;

namespace {

// Real time is needed because these tests rely on one thread truly blocking while another goes on.
// The order is hold(true), a sync on a spawned thread, wait_inside(), the checks, then hold(false)
// before any result is collected.
class NetmapConcurrency : public NetmapDevTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig c = NetmapDevTest::boot_config();
    c.time = ktest::TimeMode::Real;
    return c;
  }
  void hold(bool on) {
    k([on] {
      nm_loop_hold(dev("eth0"), on);
      return 0L;
    });
  }
  // Looks about once a millisecond, up to 2000 times, so a sync that never gets inside fails the
  // test after some two seconds instead of hanging it.
  bool wait_inside() {
    for (int i = 0; i < 2000; i++) {
      if (k([] { return (long)nm_loop_inside(dev("eth0")); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(NetmapConcurrency, DisableWaitsForTheSyncInside) {
  ASSERT_EQ(attach("eth0"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth0", 1024);
  ktest::Proc t = p.spawn_thread(), d = p.spawn_thread();
  hold(true);
  ktest::Async sync = t.async([&](ktest::Proc &q) { return q.ioctl(u.fd, nmt::NIOCTXSYNC, 0); });
  ASSERT_TRUE(wait_inside());
  ktest::Async stop = d.async([](ktest::Proc &q) {
    return q.run([] {
      netmap_disable_all_rings(dev("eth0"));
      return 0L;
    });
  });
  // Gives the stop time to reach its wait; without the pause, a stop that had not yet begun would
  // look blocked too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stop.ready());
  // The hold has to end before either get(): the sync cannot return while held, and the stop waits
  // for the sync.
  hold(false);
  EXPECT_EQ(sync.get(), 0);
  EXPECT_EQ(stop.get(), 0);
  EXPECT_EQ(u.txsync(), -EBUSY);  // stopped now
  k([] {
    netmap_enable_all_rings(dev("eth0"));
    return 0L;
  });
  EXPECT_EQ(u.txsync(), 0);
  t.exit(0);
  d.exit(0);
}

TEST_F(NetmapConcurrency, PollAndReceiveSyncExcludeEachOther) {
  ASSERT_EQ(attach("eth0"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth0", 1024);
  ktest::Proc t = p.spawn_thread();
  hold(true);
  ktest::Async sync = t.async([&](ktest::Proc &q) { return q.ioctl(u.fd, nmt::NIOCRXSYNC, 0); });
  ASSERT_TRUE(wait_inside());
  // The held sync owns the receive ring, so poll reports POLLERR and a second sync gets -EBUSY;
  // neither waits for the ring.
  EXPECT_EQ(u.poll(POLLIN) & POLLERR, POLLERR);
  EXPECT_EQ(u.rxsync(), -EBUSY);
  hold(false);
  EXPECT_EQ(sync.get(), 0);
  EXPECT_EQ(u.poll(POLLIN) & POLLERR, 0);
  t.exit(0);
}

TEST_F(NetmapConcurrency, RacingProcesses) {
  ASSERT_EQ(attach("eth0"), 0);
  {
    nmt::NetmapUser u(p);
    ASSERT_GE(u.open(), 0);
    ASSERT_EQ(u.pool_request(2048), 0);
    u.close();
  }
  // Packs both free counts into one number, so that a leaked interface object or ring shows up.
  // The baseline is taken with nothing bound.
  auto pools = [this] { return k([] { return (long)nm_mem->if_pool->free * 1000 + (long)nm_mem->ring_pool->free; }); };
  long before = pools();
  ktest::Proc q = ktest::Proc::spawn("racer");
  auto racer = [](ktest::Proc &r, int who) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    long rounds = 0;
    uint64_t one = r.alloc_str("1");
    for (; rounds < 1000 && std::chrono::steady_clock::now() < deadline; rounds++) {
      nmt::NetmapUser u(r);
      if (u.open() < 0) return -1L;
      // Losing a race is a normal outcome, so a failed bind or map just goes on to the close. A
      // failed open ends the racer with -1.
      if (u.bind("eth0") == 0 && u.map() == 0) {
        u.fill_indices(2 + (uint32_t)who * 512);
        u.enable();
        u.txsync();
      }
      // The second racer does this in rounds 3, 10, 17 and so on, then sets the capability flag
      // again so that later rounds can bind.
      if (who == 1 && rounds % 7 == 3) {
        long fd = r.open("/proc/netmap/interfaces", O_WRONLY);
        r.write((int)fd, one, 1);
        r.close((int)fd);
        r.run([] {  // the driver attaches again
          dev("eth0")->flags |= IFCAP_NETMAP;
          return 0L;
        });
      }
      u.close();
    }
    return rounds;
  };
  ktest::Async a = p.async([&](ktest::Proc &r) { return racer(r, 0); });
  ktest::Async b = q.async([&](ktest::Proc &r) { return racer(r, 1); });
  EXPECT_GT(a.get(), 0);
  EXPECT_GT(b.get(), 0);
  q.exit(0);
  EXPECT_EQ(pools(), before);
  EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->refcount; }), 0);
  EXPECT_EQ(k([] { return (long)netmap_mode(dev("eth0")); }), 0);
}

}  // namespace
