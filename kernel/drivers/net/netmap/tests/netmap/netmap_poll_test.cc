// Poll on netmap descriptors: errors, answers from avail, the transmit push, per-ring and
// global waits, the host selection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "drivers/net/netmap/tests/netmap/netmap_fixture.h"
#include "linux/netdevice.h"
#include "linux/poll.h"
#include "linux/skbuff.h"

using ktest::Kernel;

namespace {

class NetmapPoll : public NetmapDevTest {
 protected:
  // Entries on a wait queue of eth0's adapter.
  long waiters(bool tx, int ring) {
    return k([=] {
      struct netmap_adapter *na = NA(dev("eth0"));
      wait_queue_head_t *q = ring < 0 ? (tx ? &na->tx_si : &na->rx_si) : &(tx ? na->tx_rings : na->rx_rings)[ring].si;
      return (long)list_count_nodes(&q->task_list);
    });
  }
  static long list_count_nodes(struct list_head *h) {
    long n = 0;
    for (struct list_head *e = h->next; e != h; e = e->next) n++;
    return n;
  }
};

TEST_F(NetmapPoll, ErrorsAndAnswersFromAvail) {
  ASSERT_EQ(attach("eth0"), 0);
  nmt::NetmapUser u(p);
  ASSERT_GE(u.open(), 0);
  EXPECT_EQ(u.poll(POLLIN), POLLERR);  // unbound
  session(u, "eth0", 1024, 0, false);
  EXPECT_EQ(u.poll(POLLIN), POLLERR);  // bound, not in netmap mode
  ASSERT_EQ(u.enable(), 0);
  int syncs = (int)k([] { return (long)nm_loop_syncs(dev("eth0")); });
  // The transmit ring has room: answered before any sync.
  EXPECT_EQ(u.poll(POLLOUT | POLLWRNORM), POLLOUT | POLLWRNORM);
  EXPECT_EQ(k([] { return (long)nm_loop_syncs(dev("eth0")); }), syncs);
  // Nothing received: the receive ring is synced and the caller would wait on its queue.
  EXPECT_EQ(u.poll(POLLIN), 0);
  EXPECT_GT(k([] { return (long)nm_loop_syncs(dev("eth0")); }), syncs);
  k([] {
    nm_loop_inject(dev("eth0"), 0, nm_frame(60, 1));
    return 0L;
  });
  EXPECT_EQ(u.poll(POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
  EXPECT_EQ(u.ring_u32(false, 0, nmt::RING_AVAIL), 1u);
  syncs = (int)k([] { return (long)nm_loop_syncs(dev("eth0")); });
  EXPECT_EQ(u.poll(POLLIN), POLLIN);  // from avail
  EXPECT_EQ(k([] { return (long)nm_loop_syncs(dev("eth0")); }), syncs);
  // A stopped ring is an error.
  u.set_ring_u32(false, 0, nmt::RING_AVAIL, 0);
  k([] {
    netmap_disable_all_rings(dev("eth0"));
    return 0L;
  });
  EXPECT_EQ(u.poll(POLLIN) & POLLERR, POLLERR);
  k([] {
    netmap_enable_all_rings(dev("eth0"));
    return 0L;
  });
}

TEST_F(NetmapPoll, TransmitPush) {
  ASSERT_EQ(attach("eth0"), 0);
  for (uint16_t ringid : {(uint16_t)0, nmt::NO_TX_POLL}) {
    nmt::NetmapUser u(p);
    session(u, "eth0", ringid ? 0 : 1024, ringid);
    ASSERT_EQ(u.put_frames(true, 0, {nm_frame(60, 1), nm_frame(61, 2)}), 2u);
    // A read poll pushes pending transmissions unless the binding said not to.
    EXPECT_EQ(u.poll(POLLIN), 0);
    auto cap = k([] { return (long)nm_loop_capture(dev("eth0"), true).size(); });
    EXPECT_EQ(cap, ringid ? 0 : 2) << ringid;
    if (ringid) {
      // A write poll with a full ring syncs it.
      u.set_ring_u32(true, 0, nmt::RING_AVAIL, 0);
      EXPECT_EQ(u.poll(POLLOUT), POLLOUT);
      EXPECT_EQ(k([] { return (long)nm_loop_capture(dev("eth0"), true).size(); }), 2);
    }
    u.close();
  }
}

TEST_F(NetmapPoll, PerRingAndGlobalWaits) {
  ASSERT_EQ(attach("eth0", 2), 0);
  nmt::NetmapUser all(p), one(p);
  session(all, "eth0", 4096);
  session(one, "eth0", 0, nmt::HW_RING | 1);
  ktest::Proc t = p.spawn_thread();
  uint64_t pfd = p.alloc(8);
  auto blocked_poll = [&](int fd) {
    p.write_mem(pfd, ktest::encode_pollfd(fd, POLLIN).data(), 8);
    return t.async([pfd](ktest::Proc &q) { return q.poll(pfd, 1, -1); });
  };
  auto settle = [&](bool tx, int ring) {
    for (int i = 0; i < 2000 && waiters(tx, ring) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto frame_on = [&](uint32_t ring) {
    k([ring] {
      nm_loop_inject(dev("eth0"), ring, nm_frame(60, ring));
      return (long)nm_loop_interrupt(dev("eth0"), ring);
    });
  };
  // One ring selected: the poll waits on that ring's queue only.
  ktest::Async a = blocked_poll(one.fd);
  settle(false, 1);
  EXPECT_EQ(waiters(false, 1), 1);
  EXPECT_EQ(waiters(false, -1), 0);
  EXPECT_EQ(waiters(false, 0), 0);
  frame_on(1);
  EXPECT_EQ(a.get(), 1);
  one.take_frames(false, 1);
  ASSERT_EQ(one.rxsync(), 0);
  // All rings of a two-ring adapter: the global queue only.
  ktest::Async b = blocked_poll(all.fd);
  settle(false, -1);
  EXPECT_EQ(waiters(false, -1), 1);
  EXPECT_EQ(waiters(false, 0), 0);
  EXPECT_EQ(waiters(false, 1), 0);
  frame_on(0);
  EXPECT_EQ(b.get(), 1);
  EXPECT_EQ(all.ring_u32(false, 0, nmt::RING_AVAIL), 1u);
  t.exit(0);
}

TEST_F(NetmapPoll, HostSelection) {
  ASSERT_EQ(attach("eth0"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth0", 1024, nmt::SW_RING);
  EXPECT_EQ(u.poll(POLLIN), 0);
  EXPECT_EQ(u.poll(POLLOUT), POLLOUT);
  k([] {
    struct sk_buff *skb = alloc_skb(60, GFP_KERNEL);
    memcpy(skb_put(skb, 60), nm_frame(60, 1).data(), 60);
    skb->dev = dev("eth0");
    return (long)dev_queue_xmit(skb);
  });
  EXPECT_EQ(u.poll(POLLIN), POLLIN);
  EXPECT_EQ(u.ring_u32(false, 1, nmt::RING_AVAIL), 1u);
}

}  // namespace
