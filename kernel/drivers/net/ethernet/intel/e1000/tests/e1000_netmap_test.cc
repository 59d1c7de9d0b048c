// e1000 on the nic-lab board: a netmap session on the first port against the cabled second
// port running as a plain driver, the hook positions in the trace, the buffer lengths, the
// edge cases of the sync routines and the plain driver in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "drivers/net/netmap/netmap_kern.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"
#include "host/board/nic/nic_regs.h"
#include "host/drivers/net/ethernet/intel/e1000/e1000.h"
#include "linux/khost_board.h"
#include "linux/khost_dev.h"
#include "linux/khost_dma.h"
#include "linux/khost_nic.h"
#include "linux/khost_trace.h"
#include "linux/poll.h"
#include "net/net_namespace.h"
#include "testing/fixture.h"

namespace {
using ktest::Kernel;

std::vector<uint8_t> frame(size_t len, uint32_t seq) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(seq * 7 + i);
  f[12] = 0x88;
  f[13] = 0xb5;
  return f;
}

std::vector<std::vector<uint8_t>> received;
int count_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
  std::vector<uint8_t> f(skb->len + ETH_HLEN);
  memcpy(f.data(), skb_mac_header(skb), f.size());
  received.push_back(f);
  kfree_skb(skb);
  return 0;
}

class E1000Netmap : public ProcessTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.board = "nic-lab";
    return cfg;
  }
  void TearDown() override {
    if (!p.exited()) p.exit(0);
    {
      ktest::Proc q = ktest::Proc::spawn("teardown");
      q.run([] {
        rtnl_lock();
        for (const char *n : {"eth0", "eth1"})
          if (netif_running(dev(n))) dev_close(dev(n));
        rtnl_unlock();
        netmap_memory_pool_fini();
        return 0L;
      });
      q.exit(0);
    }
    ProcessTest::TearDown();
  }
  static struct net_device *dev(const char *name) {
    struct net_device *d = dev_get_by_name(&init_net, name);
    if (d) dev_put(d);
    return d;
  }
  static e1000::e1000_adapter *adapter(const char *name) { return (e1000::e1000_adapter *)netdev_priv(dev(name)); }
  long up(const char *name) {
    return k([=] {
      rtnl_lock();
      int rc = dev_open(dev(name));
      rtnl_unlock();
      return (long)rc;
    });
  }
  void settle() {
    for (int i = 0; i < 4; i++) {
      khost_run_devices();
      Kernel::run_pending();
    }
  }
  // Open, a pool, a binding of all rings, the region mapped and every slot given a buffer.
  void session(nmt::NetmapUser &u, const char *ifname) {
    ASSERT_GE(u.open(), 0);
    ASSERT_EQ(u.pool_request(4096), 0);
    ASSERT_EQ(u.bind(ifname), 0);
    ASSERT_EQ(u.map(), 0);
    u.fill_indices();
  }
  // Frames written from cur on, each marked as a whole packet.
  uint32_t send(nmt::NetmapUser &u, const std::vector<std::vector<uint8_t>> &frames) {
    uint32_t cur = u.ring_u32(true, 0, nmt::RING_CUR), n = u.ring_u32(true, 0, nmt::RING_NUM_SLOTS);
    for (size_t i = 0; i < frames.size(); i++) {
      uint32_t j = (uint32_t)((cur + i) % n);
      nmt::Slot s = u.slot(true, 0, j);
      s.ext_flags = NS_EXT_TX_LAST;
      u.set_slot(true, 0, j, s);
    }
    return u.put_frames(true, 0, frames);
  }
};

TEST_F(E1000Netmap, OneSessionAgainstThePlainDriverOnTheFarEnd) {
  ASSERT_STREQ(khost_nic_family_name(khost_board_port(0)), "e1000");
  ASSERT_EQ(up("eth0"), 0);
  ASSERT_EQ(up("eth1"), 0);
  settle();
  nmt::NetmapUser u(p);
  session(u, "eth0");
  khost_trace_clear(dev("eth0"));
  ASSERT_EQ(u.enable(), 0);
  // Down, then the ring set-up in place of the refill, then the rings go to users after the
  // queue starts.
  EXPECT_EQ(khost_trace_expect_subsequence(
                dev("eth0"), {"receives disabled", "netmap_disable_all_rings", "transmit queue stopped", "down",
                              "receive unit configured", "netmap buffers loaded", "up", "interrupts enabled",
                              "transmit queue started", "netmap_enable_all_rings", "link interrupt fired"}),
            "");
  // Every receive descriptor holds the buffer of slot n2k(i); the tail leaves the user's slots.
  long ok = k([] {
    auto *a = adapter("eth0");
    struct netmap_adapter *na = NA(dev("eth0"));
    struct netmap_kring *kr = &na->rx_rings[0];
    for (u32 i = 0; i < a->rx_ring->count; i++) {
      u64 want, have;
      PNMB(kr->ring->slot + netmap_idx_n2k(kr, (int)i), &want);
      memcpy(&have, intel_desc(a->rx_ring, i), 8);
      if (want != have) return -(long)i - 1;
    }
    return (long)(readl(a->rx_ring->tail) == a->rx_ring->count - 1 - (u32)kr->nr_hwavail);
  });
  EXPECT_EQ(ok, 1);

  // 100 frames from the far end's stack.
  std::vector<std::vector<uint8_t>> in;
  for (uint32_t i = 0; i < 100; i++) in.push_back(frame(60 + (i * 37) % 1400, i));
  auto reenables = khost_nic_stats(khost_board_port(0)).reenables;
  k([&] {
    for (const auto &f : in) {
      struct sk_buff *skb = netdev_alloc_skb(dev("eth1"), (unsigned)f.size());
      memcpy(skb_put(skb, (unsigned)f.size()), f.data(), f.size());
      skb->dev = dev("eth1");
      dev_queue_xmit(skb);
    }
    return 0L;
  });
  settle();
  EXPECT_GT(khost_nic_stats(khost_board_port(0)).reenables, reenables);  // the poll completed
  std::vector<std::vector<uint8_t>> got;
  for (int round = 0; round < 10 && got.size() < in.size(); round++) {
    EXPECT_EQ(u.poll(POLLIN), POLLIN);
    auto part = u.take_frames(false, 0);
    got.insert(got.end(), part.begin(), part.end());
    ASSERT_EQ(u.rxsync(), 0);
    settle();
  }
  EXPECT_EQ(got, in);

  // 300 frames out in batches of up to 50; one tail write per sync.
  received.clear();
  struct packet_type pt = {htons(0x88b5), nullptr, count_rcv, nullptr, {}};
  k([&] {
    dev_add_pack(&pt);
    return 0L;
  });
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t i = 0; i < 300; i++) out.push_back(frame(64 + (i * 29) % 1400, 1000 + i));
  u32 tail = nic::queue_block(true, 0) + nic::Q_TAIL;
  for (size_t at = 0; at < out.size();) {
    size_t n = std::min<size_t>(50, out.size() - at);
    auto writes = khost_nic_reg_writes(khost_board_port(0), tail);
    ASSERT_EQ(send(u, {out.begin() + (long)at, out.begin() + (long)(at + n)}), n);
    ASSERT_EQ(u.txsync(), 0);
    EXPECT_EQ(khost_nic_reg_writes(khost_board_port(0), tail), writes + 1);
    settle();
    at += n;
  }
  EXPECT_EQ(received, out);

  // Close: back to the driver's own buffers both ways.
  u.close();
  settle();
  EXPECT_EQ(k([] { return (long)netmap_mode(dev("eth0")); }), 0);
  received.clear();
  k([&] {
    struct sk_buff *skb = netdev_alloc_skb(dev("eth0"), 100);
    std::vector<uint8_t> f = frame(100, 5);
    memcpy(skb_put(skb, 100), f.data(), 100);
    skb->dev = dev("eth0");
    dev_queue_xmit(skb);
    skb = netdev_alloc_skb(dev("eth1"), 80);
    f = frame(80, 6);
    memcpy(skb_put(skb, 80), f.data(), 80);
    skb->dev = dev("eth1");
    dev_queue_xmit(skb);
    return 0L;
  });
  settle();
  std::sort(received.begin(), received.end());
  std::vector<std::vector<uint8_t>> both = {frame(100, 5), frame(80, 6)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(received, both);
  k([&] {
    dev_remove_pack(&pt);
    return 0L;
  });
  EXPECT_EQ(khost_dma_reports(), 0u);
}

TEST_F(E1000Netmap, SyncEdgeCases) {
  ASSERT_EQ(up("eth0"), 0);
  settle();
  nmt::NetmapUser u(p);
  session(u, "eth0");
  ASSERT_EQ(u.enable(), 0);
  settle();  // the link interrupt brings the carrier back
  u32 tail = nic::queue_block(true, 0) + nic::Q_TAIL;
  auto writes = khost_nic_reg_writes(khost_board_port(0), tail);
  // cur = nr_hwcur: no descriptor, no tail.
  ASSERT_EQ(u.txsync(), 0);
  EXPECT_EQ(khost_nic_reg_writes(khost_board_port(0), tail), writes);
  // Data beyond the buffer: the ring is repaired, nothing is written.
  uint32_t cur = u.ring_u32(true, 0, nmt::RING_CUR);
  nmt::Slot s = u.slot(true, 0, cur);
  s.offset = 100;
  s.len = 1960;
  u.set_slot(true, 0, cur, s);
  u.set_ring_u32(true, 0, nmt::RING_CUR, cur + 1);
  u.txsync();
  EXPECT_EQ(khost_nic_reg_writes(khost_board_port(0), tail), writes);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_CUR), cur);
  u.close();
}

TEST_F(E1000Netmap, ReceiveBufferLengthAndADownInterface) {
  struct Case {
    int mtu;
    u32 len;
  } cases[] = {{1500, 1522}, {9000, 2048}, {1000, 2048}};
  for (const Case &c : cases) {
    k([&] {
      rtnl_lock();
      dev_set_mtu(dev("eth0"), c.mtu);
      rtnl_unlock();
      return 0L;
    });
    EXPECT_EQ(adapter("eth0")->rx_buffer_len, c.len) << c.mtu;
  }
  nmt::NetmapUser u(p);
  session(u, "eth0");
  EXPECT_LT(u.enable(), 0);  // eth0 is down
  u.close();
}

}  // namespace

namespace {

// Trace steps as the driver names them, each beside where the hook table places its call.
struct HookCase {
  const char *operation;
  std::vector<std::string> steps;
};

TEST_F(E1000Netmap, HookPositionsInTheDriverOperations) {
  // probe: attach after register_netdev and the bus information line, before the carrier goes off.
  EXPECT_EQ(khost_trace_expect_sequence(
                dev("eth0"), {"register_netdev", "bus information line", "e1000_netmap_attach", "carrier off"}),
            "");
  const HookCase cases[] = {
      // open: the rings go to users after interrupts and the queue, before the link interrupt.
      {"open",
       {"receive unit configured", "receive refill", "open", "interrupts enabled", "transmit queue started",
        "netmap_enable_all_rings", "link interrupt fired"}},
      // MTU change while running: down (rings disabled right after receives stop), the length, up.
      {"mtu",
       {"receives disabled", "netmap_disable_all_rings", "transmit queue stopped", "down",
        "receive buffer length chosen", "receive unit configured", "receive refill", "up", "interrupts enabled",
        "transmit queue started", "netmap_enable_all_rings", "link interrupt fired"}},
      {"close", {"receives disabled", "netmap_disable_all_rings", "transmit queue stopped", "down"}},
  };
  for (const HookCase &c : cases) {
    khost_trace_clear(dev("eth0"));
    std::string op = c.operation;
    k([&] {
      rtnl_lock();
      if (op == "open") dev_open(dev("eth0"));
      if (op == "mtu") dev_set_mtu(dev("eth0"), 1400);
      if (op == "close") dev_close(dev("eth0"));
      rtnl_unlock();
      return 0L;
    });
    EXPECT_EQ(khost_trace_expect_sequence(dev("eth0"), c.steps), "") << c.operation;
  }
}

// The addresses of every descriptor of both rings lie in netmap buffers (0 for transmit
// descriptors never loaded).
long audit_descriptors(e1000::e1000_adapter *a) {
  std::vector<u64> bufs;
  for (u32 i = 0; i < netmap_total_buffers; i++) bufs.push_back(netmap_buffer_lut[i].paddr);
  std::sort(bufs.begin(), bufs.end());
  for (struct intel_ring *r : {a->tx_ring, a->rx_ring})
    for (u32 i = 0; i < r->count; i++) {
      u64 addr;
      memcpy(&addr, intel_desc(r, i), 8);
      auto it = std::upper_bound(bufs.begin(), bufs.end(), addr);
      if (it == bufs.begin() || addr - *(it - 1) >= (u64)netmap_buf_size) return -(long)i - 1;
    }
  return 0;
}

TEST_F(E1000Netmap, HostileUserNeverPointsADescriptorOutsideThePool) {
  ASSERT_EQ(up("eth0"), 0);
  ASSERT_EQ(up("eth1"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth0");
  ASSERT_EQ(u.enable(), 0);
  settle();
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  const uint32_t idx_choices[] = {0, 1, 2, 700, 4095, 4096, 0xFFFFFFFF};
  for (int round = 0; round < 300; round++) {
    bool tx = rnd() & 1;
    uint32_t n = u.ring_u32(tx, 0, nmt::RING_NUM_SLOTS);
    for (int m = 0; m < 4; m++) {
      uint32_t j = rnd() % n;
      nmt::Slot s = u.slot(tx, 0, j);
      switch (rnd() % 5) {
        case 0:
          s.buf_idx = idx_choices[rnd() % 7];
          break;
        case 1:
          s.len = (uint16_t)rnd();
          break;
        case 2:
          s.offset = (uint16_t)(rnd() % 3000);
          break;
        default:
          s.flags = (uint16_t)(rnd() & 3);
          s.ext_flags = (uint16_t)(rnd() & 7);
      }
      u.set_slot(tx, 0, j, s);
    }
    u.set_ring_u32(tx, 0, nmt::RING_CUR, rnd() % (n + 4));
    if (rnd() % 4 == 0) u.set_ring_u32(tx, 0, nmt::RING_RESERVED, rnd() % n);
    if (rnd() % 3 == 0)
      k([&] {
        for (int i = 0; i < 3; i++) khost_nic_inject(khost_board_port(0), 0, frame(60 + rnd() % 3000, round));
        return 0L;
      });
    tx ? u.txsync() : u.rxsync();
    settle();
    ASSERT_EQ(k([] { return audit_descriptors(adapter("eth0")); }), 0) << "round " << round;
  }
  u.close();
  EXPECT_EQ(khost_dma_reports(), 0u);
}

}  // namespace
