// A hostile process: random cur, avail, reserved and slot fields between syncs and polls on
// the hardware and host rings, while a second thread keeps rewriting cur. The kernel's ring
// state must stay consistent; the sanitizers and the clean-kernel check catch the rest.
// NETMAP_HOSTILE_SEED and NETMAP_HOSTILE_ROUNDS select other runs by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "drivers/net/netmap/tests/netmap/netmap_fixture.h"
#include "linux/skbuff.h"

using ktest::Kernel;

namespace {

unsigned long env_or(const char *name, unsigned long dflt) {
  const char *v = getenv(name);
  return v ? strtoul(v, nullptr, 0) : dflt;
}

class NetmapHostile : public NetmapDevTest {
 protected:
  // Every kring of eth0: its avail within [0, n - 1] and its position inside the ring.
  std::string check_krings() {
    long bad = k([] {
      struct netmap_adapter *na = NA(dev("eth0"));
      long b = 0;
      for (u32 i = 0; i < na->num_tx_rings + 1 + na->num_rx_rings + 1; i++) {
        struct netmap_kring *kr = na->tx_rings + i;
        if (kr->nr_hwavail < 0 || kr->nr_hwavail > (int)kr->nkr_num_slots - 1 || kr->nr_hwcur >= kr->nkr_num_slots)
          b |= 1L << i;
      }
      return b;
    });
    return bad ? "krings out of range: mask " + std::to_string(bad) : "";
  }
};

TEST_F(NetmapHostile, RandomRingState) {
  const unsigned long seed = env_or("NETMAP_HOSTILE_SEED", 20261227), rounds = env_or("NETMAP_HOSTILE_ROUNDS", 400);
  ASSERT_EQ(attach("eth0"), 0);
  nmt::NetmapUser hw(p), host(p);
  session(hw, "eth0", 1024);
  session(host, "eth0", 0, nmt::SW_RING, false);
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
  // The second thread: cur of every ring, rewritten over and over.
  ktest::Proc t = p.spawn_thread();
  std::atomic<bool> stop{false};
  std::vector<uint64_t> rings;
  for (bool tx : {true, false})
    for (uint32_t r = 0; r < 2; r++) rings.push_back(hw.ring(tx, r));
  ktest::Async racer = t.async([&](ktest::Proc &q) {
    std::mt19937 r2(seed + 1);
    long n = 0;
    while (!stop.load()) {
      q.put<uint32_t>(rings[r2() % rings.size()] + nmt::RING_CUR, r2() % 70);
      n++;
    }
    return n;
  });
  const uint32_t total = 1024;
  for (unsigned long round = 0; round < rounds; round++) {
    bool tx = pick(2);
    uint32_t r = pick(2);
    nmt::NetmapUser &u = r == 1 ? host : hw;
    u.set_ring_u32(tx, r, nmt::RING_CUR, pick(70));
    u.set_ring_u32(tx, r, nmt::RING_AVAIL, pick(70));
    u.set_ring_u32(tx, r, nmt::RING_RESERVED, pick(4) ? 0 : pick(70));
    for (int i = pick(4); i > 0; i--) {
      uint32_t s = pick(64);
      nmt::Slot sl = u.slot(tx, r, s);
      switch (pick(4)) {
        case 0:
          sl.buf_idx = pick(total + 8);
          break;
        case 1:
          sl.len = (uint16_t)pick(2100);
          break;
        case 2:
          sl.offset = (uint16_t)pick(2100);
          break;
        default:
          sl.pkt_len = (uint16_t)pick(10000);
      }
      u.set_slot(tx, r, s, sl);
    }
    if (!pick(3))
      k([&] {
        nm_loop_inject(dev("eth0"), 0, nm_frame(60 + pick(200), (uint32_t)round));
        nm_loop_interrupt(dev("eth0"), 0);
        struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
        memcpy(skb_put(skb, 100), nm_frame(100, (uint32_t)round).data(), 100);
        skb->dev = dev("eth0");
        return (long)dev_queue_xmit(skb);
      });
    switch (pick(4)) {
      case 0:
        u.txsync();
        break;
      case 1:
        u.rxsync();
        break;
      default:
        u.poll((short)(pick(2) ? POLLIN : POLLOUT));
    }
    std::string why = check_krings();
    ASSERT_EQ(why, "") << "round " << round << " seed " << seed;
    if (round % 50 == 0) Kernel::advance(6000);  // room for the rate-limited lines
  }
  stop = true;
  EXPECT_GT(racer.get(), 0);
  t.exit(0);
  EXPECT_GT(Kernel::count("reinit, cur"), 0);
  std::vector<std::vector<uint8_t>> cap;
  k([&] {
    cap = nm_loop_capture(dev("eth0"));
    return 0L;
  });
  for (const auto &f : cap) EXPECT_LE(f.size(), 2048u);
}

}  // namespace
