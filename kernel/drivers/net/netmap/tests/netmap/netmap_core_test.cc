// Adapters on the test NIC: attach and detach, ring resets, the interrupt hand-off, ring
// repair and the ring guard.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "drivers/net/netmap/netmap_kern.h"
#include "linux/slab.h"
#include "net/net_namespace.h"
#include "testing/fixture.h"

using ktest::Kernel;

namespace {

// Stands in for a driver's register operation. It does no more than flip IFF_NETMAP, the flag
// these tests also set by hand to put a device in netmap mode.
int fake_reg(struct net_device *ifp, int onoff) {
  if (onoff)
    ifp->priv_flags |= IFF_NETMAP;
  else
    ifp->priv_flags &= ~IFF_NETMAP;
  return 0;
}
int fake_sync(struct net_device *, u32, int) { return 0; }

// Counts wake-ups per wait queue.
std::map<const void *, int> *wakes;
// Uses private_ as the key, which the test sets to the queue head, so the counts are per queue.
// The entry stays queued after a wake-up, so repeated wake-ups add up.
int count_wake(wait_queue_t *w, unsigned, int, void *) {
  (*wakes)[w->private_]++;
  return 0;
}

// Works on adapters built from fake operations, without the netmap device. With netmap_init
// skipped, a test that needs the memory pools sets them up and tears them down itself.
class NetmapCore : public ProcessTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig c = KernelTest::boot_config();
    c.initcalls_skip = {"netmap_init"};
    return c;
  }
  // Drops the reference at once, so callers borrow the pointer and have nothing to put back. It is
  // good only while the device stays registered.
  struct net_device *dev(const char *name) {
    struct net_device *d = dev_get_by_name(&init_net, name);
    dev_put(d);
    return d;
  }
  // Fills a template on the stack, which netmap_attach must copy, as NA() is used long after this
  // returns. A null name leaves ifp unset for the error case, and tx_rings 0 passes on no transmit
  // ring count of its own.
  long attach(const char *name, u32 queues, u32 tx_rings = 0) {
    return k([=, this] {
      struct netmap_adapter a = {};
      a.ifp = name ? dev(name) : nullptr;
      a.num_tx_desc = a.num_rx_desc = 64;
      a.num_tx_rings = tx_rings;
      a.nm_register = fake_reg;
      a.nm_txsync = a.nm_rxsync = fake_sync;
      return (long)netmap_attach(&a, queues);
    });
  }
  // Takes both devices out of netmap mode before detaching them. It runs for each of the two
  // whether or not the test attached it, so netmap_detach must cope with a device that has no
  // adapter.
  void TearDown() override {
    k([this] {
      for (const char *n : {"eth0", "eth1"}) {
        dev(n)->priv_flags &= ~IFF_NETMAP;
        dev(n)->flags &= ~IFCAP_NETMAP;
        netmap_detach(dev(n));
      }
      return 0L;
    });
    ProcessTest::TearDown();
  }
};

TEST_F(NetmapCore, AttachAndDetach) {
  EXPECT_EQ(attach(nullptr, 1), -EINVAL);
  EXPECT_TRUE(Kernel::logged("ifp not set, giving up"));
  // Makes the first kmalloc of the attach fail. The injection is cleared before the next attach,
  // and the failed one must leave no adapter on the device.
  Kernel::fail_nth("kmalloc", 1);
  EXPECT_EQ(attach("eth0", 1), -ENOMEM);
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("failed for eth0"));
  EXPECT_EQ(k([this] { return (long)(NA(dev("eth0")) == nullptr); }), 1);

  ASSERT_EQ(attach("eth0", 2, 3), 0);
  EXPECT_TRUE(Kernel::logged("] netdev_ops "));
  EXPECT_TRUE(Kernel::logged("ok for eth0"));
  // Each group of checks sets its own bit, so a failing value tells which group broke; -1 means
  // that there was no usable adapter at all.
  long bad = k([this] {
    struct net_device *d = dev("eth0");
    struct netmap_adapter *na = NA(d);
    long b = 0;
    if (!na || !NETMAP_CAPABLE(d)) return -1L;
    if (na->num_tx_rings != 3 || na->num_rx_rings != 2) b |= 1;
    // The rings lie directly behind the adapter in one allocation. Three transmit rings plus the
    // host ring make four, so the receive rings begin at tx_rings + 4.
    if (na->tx_rings != (struct netmap_kring *)(na + 1) || na->rx_rings != na->tx_rings + 4) b |= 2;
    if (na->nm_lock != netmap_lock_wrapper || na->buff_size != 2048) b |= 4;
    if (na->nm_ndo.ndo_start_xmit != netmap_start_linux || na->nm_ndo.ndo_open != d->netdev_ops->ndo_open) b |= 8;
    if (d->netdev_ops->ndo_start_xmit == netmap_start_linux) b |= 16;  // not installed yet
    netmap_detach(d);
    if (d->ax25_ptr) b |= 32;
    return b;
  });
  EXPECT_EQ(bad, 0);
}

TEST_F(NetmapCore, ResetAlignsRings) {
  ASSERT_EQ(attach("eth0", 1), 0);
  long bad = k([this] {
    struct net_device *d = dev("eth0");
    struct netmap_adapter *na = NA(d);
    long b = 0;
    if (netmap_reset(na, 1, 0, 0) != nullptr) b |= 1;  // not in netmap mode
    if (netmap_reset(nullptr, 1, 0, 0) != nullptr) b |= 1;
    d->priv_flags |= IFF_NETMAP;
    struct netmap_kring *tx = na->tx_rings, *rx = na->rx_rings;
    tx->nkr_num_slots = rx->nkr_num_slots = 64;
    tx->nr_hwcur = 10;
    // The NIC restarts at slot 4 while the kernel's position is 10, so the offset becomes 10 - 4 =
    // 6. A transmit ring also comes back empty, with 64 - 1 = 63 slots available.
    netmap_reset(na, 1, 0, 4);
    if (tx->nkr_hwofs != 6 || tx->nr_hwavail != 63) b |= 2;
    rx->nr_hwcur = 60;
    rx->nr_hwavail = 10;
    netmap_reset(na, 0, 0, 2);  // 60 + 10 - 2 = 68, past the ring
    // 68 wraps to 68 - 64 = 4. Unlike the transmit case, the 10 received slots stay available.
    if (rx->nkr_hwofs != 4 || rx->nr_hwavail != 10) b |= 4;
    return b;
  });
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(Kernel::logged("new hwofs 6 on eth0 TX[0]"));
  EXPECT_TRUE(Kernel::logged("new hwofs 4 on eth0 RX[0]"));
}

// The hand-off wakes the ring's queue, and the global one only with several rings.
TEST_F(NetmapCore, InterruptHandOff) {
  ASSERT_EQ(attach("eth0", 1), 0);
  ASSERT_EQ(attach("eth1", 2), 0);
  std::map<const void *, int> seen;
  wakes = &seen;
  long bad = k([this] {
    long b = 0;
    int work = 0;
    if (netmap_rx_irq(dev("eth0"), 0, &work) != 0 || work != 0) b |= 1;  // not in netmap mode
    std::vector<std::unique_ptr<wait_queue_t>> waiters;
    // The queue links to the entry itself, so entries are allocated one by one and keep their
    // address when the vector grows. The queue head goes into private_ both as the counting key
    // and for the removal below.
    auto watch = [&](wait_queue_head_t *q) {
      waiters.push_back(std::make_unique<wait_queue_t>());
      wait_queue_t *w = waiters.back().get();
      *w = {0, q, count_wake, {nullptr, nullptr}};
      add_wait_queue(q, w);
    };
    for (const char *n : {"eth0", "eth1"}) {
      struct netmap_adapter *na = NA(dev(n));
      dev(n)->priv_flags |= IFF_NETMAP;
      watch(&na->rx_rings[0].si);
      // With one queue, as on eth0, this is the host ring, which the interrupt must leave asleep.
      watch(&na->rx_rings[1].si);
      watch(&na->rx_si);
      watch(&na->tx_si);
    }
    int before = netmap_intr_count;
    struct netmap_adapter *one = NA(dev("eth0")), *two = NA(dev("eth1"));
    if (netmap_rx_irq(dev("eth0"), 0, &work) != 1 || work != 1) b |= 2;
    if (!(one->rx_rings[0].nr_kflags & NKR_PENDINTR)) b |= 4;
    // Starting from 7 shows that the hand-off stores 1 rather than adding to the old value.
    work = 7;
    if (netmap_rx_irq(dev("eth1"), 1, &work) != 1 || work != 1) b |= 8;
    if (netmap_rx_irq(dev("eth0"), 0, nullptr) != 1) b |= 16;  // transmit: one ring, no tx_si
    // The baseline was read after the refused call, so just the three accepted hand-offs count.
    if (netmap_intr_count != before + 3) b |= 32;
    if ((*wakes)[&one->rx_rings[0].si] != 1 || (*wakes)[&one->rx_si] != 0 || (*wakes)[&one->rx_rings[1].si] != 0 ||
        (*wakes)[&one->tx_si] != 0)
      b |= 64;
    if ((*wakes)[&two->rx_rings[1].si] != 1 || (*wakes)[&two->rx_si] != 1 || (*wakes)[&two->tx_si] != 0) b |= 128;
    // Entries must leave their queues before the vector frees them, or the queues would link to
    // freed memory.
    for (auto &w : waiters) remove_wait_queue((wait_queue_head_t *)w->private_, w.get());
    return b;
  });
  wakes = nullptr;
  EXPECT_EQ(bad, 0);
}

TEST_F(NetmapCore, RingGuard) {
  ASSERT_EQ(attach("eth0", 1), 0);
  long r = k([this] {
    struct netmap_kring *kr = NA(dev("eth0"))->tx_rings;
    // Results are collected as decimal digits: 0, 1, 2, 0 reads as 120. A refused tryget takes
    // nothing, so only the successful ones are paired with a put.
    long got = nm_kr_tryget(kr);        // 0
    got = got * 10 + nm_kr_tryget(kr);  // 1: busy
    nm_kr_put(kr);
    kr->nr_stopped = 1;
    got = got * 10 + nm_kr_tryget(kr);  // 2: stopped
    kr->nr_stopped = 0;
    got = got * 10 + nm_kr_tryget(kr);  // 0 again
    nm_kr_put(kr);
    return got;
  });
  EXPECT_EQ(r, 120);
  // Stopping every ring (host rings too) and starting them again, only in netmap mode.
  r = k([this] {
    struct net_device *d = dev("eth0");
    struct netmap_adapter *na = NA(d);
    netmap_disable_all_rings(d);  // not in netmap mode: nothing
    long got = nm_kr_tryget(na->rx_rings + 1);
    nm_kr_put(na->rx_rings + 1);
    d->priv_flags |= IFF_NETMAP;
    netmap_disable_all_rings(d);
    // Index 0 is the hardware ring and 1 the host ring. A stopped ring answers 2, so each pass
    // adds the digit 2 + 2 = 4; with the 0 before and the 0 after, the result is 440.
    for (u32 i = 0; i < 2; i++) got = got * 10 + nm_kr_tryget(na->tx_rings + i) + nm_kr_tryget(na->rx_rings + i);
    netmap_enable_all_rings(d);
    got = got * 10 + nm_kr_tryget(na->tx_rings + 1);
    nm_kr_put(na->tx_rings + 1);
    return got;
  });
  EXPECT_EQ(r, 440);
  EXPECT_EQ(Kernel::count("] enabling "), 4);
}

// The default lock operation: every value pairs up; 7 and 8 are the registration mutex.
TEST_F(NetmapCore, LockOperation) {
  ASSERT_EQ(attach("eth0", 2), 0);
  long bad = k([this] {
    struct net_device *d = dev("eth0");
    struct netmap_adapter *na = NA(d);
    long b = 0;
    for (int what : {NETMAP_CORE_LOCK, NETMAP_TX_LOCK, NETMAP_RX_LOCK}) {
      na->nm_lock(d, what, 1);
      // Relies on each unlock value directly following its lock value.
      na->nm_lock(d, what + 1, 1);
    }
    na->nm_lock(d, NETMAP_REG_LOCK, 0);
    if (!mutex_is_locked(&na->reg_lock)) b |= 1;
    na->nm_lock(d, NETMAP_REG_UNLOCK, 0);
    if (mutex_is_locked(&na->reg_lock)) b |= 2;
    na->nm_lock(d, 99, 0);
    return b;
  });
  EXPECT_EQ(bad, 0);
}

// A ring that user space left inconsistent: only the first error is logged, cur and avail
// go back to the kernel's.
TEST_F(NetmapCore, RingRepair) {
  ASSERT_EQ(attach("eth0", 1), 0);
  // One damaged ring: slot, idx, len and off overwrite a single slot, and cur replaces the ring's
  // position. A result of 1 means repaired, 0 untouched; line is null where no "bad" message is
  // due.
  struct Row {
    const char *what;
    u32 slot, idx, len, off, cur;
    long result;
    const char *line;
  };
  const Row rows[] = {
      {"sound", 0, 5, 60, 0, 3, 0, nullptr},
      {"index 1", 4, 1, 60, 0, 3, 1, "bad buffer at slot 4 idx 1 len 60"},
      {"index past the pool", 2, 40, 60, 0, 3, 1, "bad buffer at slot 2 idx 40 len 60"},
      {"too long", 6, 5, 2000, 100, 3, 1, "bad len 2000 at slot 6 idx 5"},
      {"cur out of range", 4, 1, 60, 0, 8, 1, nullptr},
  };
  ASSERT_EQ(k([] { return (long)netmap_memory_init(); }), 0);
  ASSERT_EQ(k([] { return (long)netmap_memory_pool_init(32); }), 32L * 2048);
  for (const Row &r : rows) {
    // The log keeps growing over the rows, so each row compares against its own starting count.
    int bad_lines = Kernel::count("bad ");
    long got = k([&] {
      struct netmap_kring *kr = NA(dev("eth0"))->rx_rings;
      struct netmap_ring *ring = (struct netmap_ring *)kzalloc(48 + 8 * 16, GFP_KERNEL);
      ring->num_slots = 8;
      kr->ring = ring;
      kr->nkr_num_slots = 8;
      kr->nr_hwcur = 2;
      kr->nr_hwavail = 5;
      // Gives the slots indices 2 to 9, which are sound in a pool of 32 buffers. The row's own
      // damage is written afterwards.
      for (u32 i = 0; i < 8; i++) ring->slot[i] = {i + 2, 60, 0, 0, 0, 0, 0};
      ring->slot[7].buf_idx = 0;  // a second error, never logged on its own
      if (r.result == 0) ring->slot[7].buf_idx = 9;
      ring->slot[r.slot] = {r.idx, (u16)r.len, 0, (u16)r.off, 0, 0, 0};
      ring->cur = r.cur;
      ring->avail = 1;
      long res = netmap_ring_reinit(kr);
      // A repaired ring must carry the kernel's 2 and 5, while a sound one keeps the user's cur,
      // avail and length. The codes -1 and -2 tell these two failures apart.
      if (res == 1 && (ring->cur != 2 || ring->avail != 5)) res = -1;
      if (res == 0 && (ring->cur != r.cur || ring->avail != 1 || ring->slot[r.slot].len != r.len)) res = -2;
      // Unhooks the ring before freeing it, so that the adapter keeps no dangling pointer for the
      // next row or the teardown.
      kr->ring = nullptr;
      kfree(ring);
      return res;
    });
    EXPECT_EQ(got, r.result) << r.what;
    if (r.line) {
      EXPECT_TRUE(Kernel::logged(r.line)) << r.what;
    }
    EXPECT_EQ(Kernel::count("bad "), bad_lines + (r.line ? 1 : 0)) << r.what;
  }
  EXPECT_TRUE(Kernel::logged("total 2 errors"));
  EXPECT_TRUE(Kernel::logged("eth0 RX[0] reinit, cur 3 -> 2 avail 1 -> 5"));
  EXPECT_TRUE(Kernel::logged("eth0 RX[0] reinit, cur 8 -> 2 avail 1 -> 5"));
  k([] {
    netmap_memory_fini();
    return 0L;
  });
}

}  // namespace

namespace {

// Boots with three parameters on the command line. The two that are not named there must keep
// their default of 1.
class NetmapParams : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig c = KernelTest::boot_config();
    c.cmdline = "netmap.max_pkt_size=1500 netmap.low_watermark=32 netmap.buf_size=4096";
    return c;
  }
};

TEST_F(NetmapParams, SetFromTheCommandLine) {
  EXPECT_EQ(netmap_max_pkt_size, 1500);
  EXPECT_EQ(netmap_low_watermark, 32);
  EXPECT_EQ(netmap_buf_size, 4096);
  EXPECT_EQ(netmap_mitigate, 1);
  EXPECT_EQ(netmap_no_pendintr, 1);
}

}  // namespace
