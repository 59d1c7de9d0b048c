// One netmap session per Intel family on its cabled pair of nic-lab: the port in netmap mode
// against the far port on the plain driver; the sync edge cases; a hostile user; remove, also
// while a binding holds the port.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/e1000/e1000.h"
#include "host/drivers/net/ethernet/intel/e1000e/e1000e.h"
#include "host/drivers/net/ethernet/intel/igb/igb.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"
#include "host/drivers/net/ethernet/intel/ixgbevf/ixgbevf.h"

namespace {

struct Family {
  const char *name;
  const char *near, *far;
  int port;
  struct intel_ring *(*ring)(struct net_device *dev, bool tx);
  bool holds_unfinished;    // a packet's descriptors wait for its end
  bool reclaims_when_idle;  // a transmit sync that sends nothing reclaims
  u32 reclaim_keeps;        // done descriptors the reclaim leaves (the back-walk's newest one)
  khost_nic_family kind;
  u16 device;
};
const Family families[] = {
    {"e1000", "eth0", "eth1", 0,
     [](struct net_device *d, bool tx) {
       auto *a = (e1000::e1000_adapter *)netdev_priv(d);
       return tx ? a->tx_ring : a->rx_ring;
     },
     false, false, 0, KHOST_NIC_E1000, 0x100e},
    {"e1000e", "eth2", "eth3", 2,
     [](struct net_device *d, bool tx) {
       auto *a = (e1000e::e1000_adapter *)netdev_priv(d);
       return tx ? a->tx_ring : a->rx_ring;
     },
     true, false, 0, KHOST_NIC_E1000E, 0x10d3},
    {"igb", "eth4", "eth5", 4,
     [](struct net_device *d, bool tx) {
       auto *a = (igb::igb_adapter *)netdev_priv(d);
       return tx ? a->tx_ring[0] : a->rx_ring[0];
     },
     true, true, 0, KHOST_NIC_IGB, 0x10c9},
    {"ixgbe", "eth6", "eth7", 6,
     [](struct net_device *d, bool tx) {
       auto *a = (ixgbe::ixgbe_adapter *)netdev_priv(d);
       return tx ? a->tx_ring[0] : a->rx_ring[0];
     },
     true, false, 1, KHOST_NIC_IXGBE, 0x10fb},
    {"ixgbevf", "eth8", "eth9", 8,
     [](struct net_device *d, bool tx) {
       auto *a = (ixgbevf::ixgbevf_adapter *)netdev_priv(d);
       return tx ? a->tx_ring[0] : a->rx_ring[0];
     },
     true, false, 1, KHOST_NIC_IXGBEVF, 0x10ed},
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

class IntelRoad : public IntelNicTest, public ::testing::WithParamInterface<Family> {
 protected:
  // Both ports up, a session on the near one in netmap mode with its carrier back.
  void enabled_pair(const Family &f, nmt::NetmapUser &u) {
    ASSERT_EQ(up(f.near), 0);
    ASSERT_EQ(up(f.far), 0);
    session(u, f.near);
    ASSERT_EQ(u.enable(), 0);
    settle();
  }
};

TEST_P(IntelRoad, OneSessionAgainstThePlainDriverOnTheFarEnd) {
  const Family &f = GetParam();
  ASSERT_STREQ(khost_nic_family_name(khost_board_port(f.port)), f.name);
  ASSERT_EQ(up(f.near), 0);
  ASSERT_EQ(up(f.far), 0);
  settle();
  nmt::NetmapUser u(p);
  session(u, f.near);
  khost_trace_clear(dev(f.near));
  ASSERT_EQ(u.enable(), 0);
  // Down, the mode bit, up: the set-up in place of the refill, then the rings go to users.
  EXPECT_EQ(khost_trace_expect_subsequence(
                dev(f.near), {"netmap_disable_all_rings", "down", "receive unit configured", "netmap buffers loaded",
                              "up", "transmit queue started", "netmap_enable_all_rings"}),
            "");
  // Every receive descriptor holds the buffer of slot n2k(i); the tail leaves the user's slots.
  long ok = k([&] {
    struct intel_ring *r = f.ring(dev(f.near), false);
    struct netmap_kring *kr = &NA(dev(f.near))->rx_rings[0];
    for (u32 i = 0; i < r->count; i++) {
      u64 want, have;
      PNMB(kr->ring->slot + netmap_idx_n2k(kr, (int)i), &want);
      memcpy(&have, intel_desc(r, i), 8);
      if (want != have) return -(long)i - 1;
    }
    return (long)(readl(r->tail) == r->count - 1 - (u32)kr->nr_hwavail);
  });
  EXPECT_EQ(ok, 1);

  // 100 frames from the far end's stack.
  std::vector<std::vector<uint8_t>> in;
  for (uint32_t i = 0; i < 100; i++) in.push_back(intel_frame(60 + (i * 37) % 1400, i));
  // Descriptors are reused: more frames than the ring holds went through it first.
  for (int lap = 0; lap < 3; lap++) {
    std::vector<std::vector<uint8_t>> warm(100, intel_frame(200, 77));
    xmit(f.far, warm);
    settle();
    for (int round = 0; round < 4; round++) {
      u.take_frames(false, 0);
      ASSERT_EQ(u.rxsync(), 0);
      settle();
    }
    u.take_frames(false, 0);
    ASSERT_EQ(u.rxsync(), 0);
  }
  auto reenables = khost_nic_stats(khost_board_port(f.port)).reenables;
  xmit(f.far, in);
  settle();
  EXPECT_GT(khost_nic_stats(khost_board_port(f.port)).reenables, reenables);  // the poll completed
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
  FrameSink sink;
  FrameSink::frames().clear();
  k([&] {
    dev_add_pack(&sink.pt);
    return 0L;
  });
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t i = 0; i < 300; i++) out.push_back(intel_frame(64 + (i * 29) % 1400, 1000 + i));
  u32 tail = nic::queue_block(true, 0) + nic::Q_TAIL;
  for (size_t at = 0; at < out.size();) {
    size_t n = std::min<size_t>(50, out.size() - at);
    auto writes = khost_nic_reg_writes(khost_board_port(f.port), tail);
    ASSERT_EQ(send(u, {out.begin() + (long)at, out.begin() + (long)(at + n)}), n);
    ASSERT_EQ(u.txsync(), 0);
    EXPECT_EQ(khost_nic_reg_writes(khost_board_port(f.port), tail), writes + 1);
    settle();
    at += n;
  }
  EXPECT_EQ(FrameSink::frames(), out);

  // Close: back to the driver's own buffers both ways.
  u.close();
  settle();
  EXPECT_EQ(k([&] { return (long)netmap_mode(dev(f.near)); }), 0);
  FrameSink::frames().clear();
  xmit(f.near, {intel_frame(100, 5)});
  xmit(f.far, {intel_frame(80, 6)});
  settle();
  std::vector<std::vector<uint8_t>> both = {intel_frame(100, 5), intel_frame(80, 6)};
  std::sort(both.begin(), both.end());
  std::sort(FrameSink::frames().begin(), FrameSink::frames().end());
  EXPECT_EQ(FrameSink::frames(), both);
  k([&] {
    dev_remove_pack(&sink.pt);
    return 0L;
  });
  EXPECT_EQ(khost_dma_reports(), 0u);
}

TEST_P(IntelRoad, SyncEdgeCases) {
  const Family &f = GetParam();
  ASSERT_EQ(up(f.near), 0);
  settle();
  nmt::NetmapUser u(p);
  session(u, f.near);
  ASSERT_EQ(u.enable(), 0);
  settle();  // the link interrupt brings the carrier back
  u32 tail = nic::queue_block(true, 0) + nic::Q_TAIL;
  auto writes = khost_nic_reg_writes(khost_board_port(f.port), tail);
  // cur = nr_hwcur: no descriptor, no tail.
  ASSERT_EQ(u.txsync(), 0);
  EXPECT_EQ(khost_nic_reg_writes(khost_board_port(f.port), tail), writes);
  // Data beyond the buffer: the ring is repaired, nothing is written.
  uint32_t cur = u.ring_u32(true, 0, nmt::RING_CUR);
  nmt::Slot s = u.slot(true, 0, cur);
  s.offset = 100;
  s.len = 1960;
  u.set_slot(true, 0, cur, s);
  u.set_ring_u32(true, 0, nmt::RING_CUR, cur + 1);
  u.txsync();
  EXPECT_EQ(khost_nic_reg_writes(khost_board_port(f.port), tail), writes);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_CUR), cur);
  // A packet of three descriptors of which two have arrived (5000 bytes, the third held back
  // by the NIC): e1000 reports the two at once, the others wait for the third.
  khost_nic_hold_done(khost_board_port(f.port), 0, 2);
  k([&] { return (long)khost_nic_inject(khost_board_port(f.port), 0, intel_frame(5000, 9)); });
  settle();
  ASSERT_EQ(u.rxsync(), 0);
  EXPECT_EQ(u.ring_u32(false, 0, nmt::RING_AVAIL), f.holds_unfinished ? 0u : 2u);
  u.close();
}

TEST_P(IntelRoad, TransmitReclaimByTheFamilysRule) {
  const Family &f = GetParam();
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled_pair(f, u));
  uint32_t n = u.ring_u32(true, 0, nmt::RING_NUM_SLOTS);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_AVAIL), n - 1);
  // Ten frames leave; well above the watermark only a family that reclaims when idle does.
  std::vector<std::vector<uint8_t>> out(10, intel_frame(100, 3));
  ASSERT_EQ(send(u, out), 10u);
  ASSERT_EQ(u.txsync(), 0);
  settle();
  ASSERT_EQ(u.txsync(), 0);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_AVAIL), f.reclaims_when_idle ? n - 1 : n - 11);
  // Below the watermark every family takes back what the NIC has sent.
  std::vector<std::vector<uint8_t>> many(n - 11 - 40, intel_frame(64, 4));
  ASSERT_EQ(send(u, many), many.size());
  ASSERT_EQ(u.txsync(), 0);
  settle();
  ASSERT_EQ(u.txsync(), 0);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_AVAIL), n - 1 - f.reclaim_keeps);
  u.close();
}

TEST_P(IntelRoad, ADownInterfaceRefusesNetmapMode) {
  const Family &f = GetParam();
  nmt::NetmapUser u(p);
  session(u, f.near);
  EXPECT_LT(u.enable(), 0);
  EXPECT_GT(ktest::Kernel::count("Interface is down!"), 0);
  EXPECT_EQ(k([&] { return (long)netmap_mode(dev(f.near)); }), 0);
  u.close();
}

// The addresses of every descriptor of both rings lie in netmap buffers (a receive descriptor
// written back in the extended format holds none until it is given back, a transmit
// descriptor that no sync wrote yet is all zero).
long audit_descriptors(const Family &f, struct net_device *d) {
  std::vector<u64> bufs;
  for (u32 i = 0; i < netmap_total_buffers; i++) bufs.push_back(netmap_buffer_lut[i].paddr);
  std::sort(bufs.begin(), bufs.end());
  for (bool tx : {true, false}) {
    struct intel_ring *r = f.ring(d, tx);
    for (u32 i = 0; i < r->count; i++) {
      u64 addr;
      memcpy(&addr, intel_desc(r, i), 8);
      if (!tx && addr == 0 && (intel_desc(r, i)[8] & 1)) continue;
      static const u8 zero[16] = {};
      if (tx && memcmp(intel_desc(r, i), zero, 16) == 0) continue;
      auto it = std::upper_bound(bufs.begin(), bufs.end(), addr);
      if (it == bufs.begin() || addr - *(it - 1) >= (u64)netmap_buf_size) return -(long)i - 1;
    }
  }
  return 0;
}

TEST_P(IntelRoad, HostileUserNeverPointsADescriptorOutsideThePool) {
  const Family &f = GetParam();
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled_pair(f, u));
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
        for (int i = 0; i < 3; i++)
          khost_nic_inject(khost_board_port(f.port), 0, intel_frame(60 + rnd() % 3000, round));
        return 0L;
      });
    tx ? u.txsync() : u.rxsync();
    settle();
    ASSERT_EQ(k([&] { return audit_descriptors(f, dev(f.near)); }), 0) << "round " << round;
  }
  u.close();
  EXPECT_EQ(khost_dma_reports(), 0u);
}

// A port of the family added after boot: whatever its probe allocated and its remove left is
// a leak to the clean-kernel check.
struct khost_nic *add_port(const Family &f) {
  khost_nic_config cfg;
  cfg.family = f.kind;
  cfg.vendor = 0x8086;
  cfg.device = f.device;
  cfg.devfn = 0xF0;
  return khost_nic_create(cfg);
}
std::string port_name(struct khost_nic *n) {
  auto *netdev = (struct net_device *)pci_get_drvdata(khost_nic_pci(n));
  return netdev ? netdev->name : "";
}

TEST_P(IntelRoad, RemoveDetachesTheAdapter) {
  const Family &f = GetParam();
  struct khost_nic *n = nullptr;
  k([&] {
    n = add_port(f);
    return 0L;
  });
  std::string name = port_name(n);
  ASSERT_NE(name, "");
  EXPECT_NE(NA(dev(name.c_str())), nullptr);
  ASSERT_EQ(up(name.c_str()), 0);
  k([&] {
    khost_nic_destroy(n);
    return 0L;
  });
  EXPECT_EQ(dev(name.c_str()), nullptr);
}

TEST_P(IntelRoad, RemoveWhileBoundWaitsForTheDescriptor) {
  const Family &f = GetParam();
  struct khost_nic *n = nullptr;
  k([&] {
    n = add_port(f);
    return 0L;
  });
  std::string name = port_name(n);
  ASSERT_EQ(up(name.c_str()), 0);
  nmt::NetmapUser u(p);
  session(u, name.c_str());
  ASSERT_EQ(u.enable(), 0);
  ktest::Proc d = p.spawn_thread();
  ktest::Async removal = d.async([&](ktest::Proc &q) {
    return q.run([&] {
      khost_nic_destroy(n);
      return 0L;
    });
  });
  // Once the remover is unlisting the port, virtual seconds go by until it says why it waits.
  std::string line = "unregister_netdevice: waiting for " + name + " to become free";
  for (int i = 0; i < 5000 && dev(name.c_str()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 5000 && ktest::Kernel::count(line) == 0; i++) {
    ktest::Kernel::advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(ktest::Kernel::count(line), 0);
  EXPECT_FALSE(removal.ready());
  u.close();
  EXPECT_EQ(removal.get(), 0);
  d.exit(0);
  EXPECT_EQ(dev(name.c_str()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Families, IntelRoad, ::testing::ValuesIn(families),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
