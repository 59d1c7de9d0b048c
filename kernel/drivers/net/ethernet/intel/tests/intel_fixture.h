#pragma once
// A kernel booted on the board "nic-lab" with the Intel drivers: interfaces by name, bringing
// them up, running the devices and their softirqs, a netmap session, frames marked whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/net/netmap/netmap_kern.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"
#include "host/board/nic/nic_regs.h"
#include "linux/khost_board.h"
#include "linux/khost_dev.h"
#include "linux/khost_dma.h"
#include "linux/khost_nic.h"
#include "linux/khost_trace.h"
#include "linux/poll.h"
#include "net/net_namespace.h"
#include "testing/fixture.h"

inline std::vector<uint8_t> intel_frame(size_t len, uint32_t seq) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(seq * 7 + i);
  f[12] = 0x88;
  f[13] = 0xb5;
  return f;
}

class IntelNicTest : public ProcessTest {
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
        for (int i = 0; i < 16; i++) {
          struct net_device *d = dev(("eth" + std::to_string(i)).c_str());
          if (d && netif_running(d)) dev_close(d);
        }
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
  long up(const char *name) {
    return k([=] {
      rtnl_lock();
      int rc = dev_open(dev(name));
      rtnl_unlock();
      return (long)rc;
    });
  }
  long set_mtu(const char *name, int mtu) {
    return k([=] {
      rtnl_lock();
      int rc = dev_set_mtu(dev(name), mtu);
      rtnl_unlock();
      return (long)rc;
    });
  }
  long down(const char *name) {
    return k([=] {
      rtnl_lock();
      int rc = dev_close(dev(name));
      rtnl_unlock();
      return (long)rc;
    });
  }
  void settle() {
    for (int i = 0; i < 4; i++) {
      khost_run_devices();
      ktest::Kernel::run_pending();
    }
  }
  // Frames sent through the stack of an interface.
  void xmit(const char *name, const std::vector<std::vector<uint8_t>> &frames) {
    k([&] {
      for (const auto &f : frames) {
        struct sk_buff *skb = netdev_alloc_skb(dev(name), (unsigned)f.size());
        memcpy(skb_put(skb, (unsigned)f.size()), f.data(), f.size());
        skb->dev = dev(name);
        dev_queue_xmit(skb);
      }
      return 0L;
    });
  }
  // Driver operations on an interface, each with the trace it must leave exactly: "open",
  // "mtu" (a change to mtu) or "close".
  struct DriverOp {
    const char *operation;
    std::vector<std::string> steps;
    int mtu = 1400;
  };
  void expect_traces(const char *ifname, const std::vector<DriverOp> &ops) {
    for (const DriverOp &op : ops) {
      khost_trace_clear(dev(ifname));
      std::string name = op.operation;
      if (name == "open") up(ifname);
      if (name == "mtu") set_mtu(ifname, op.mtu);
      if (name == "close") down(ifname);
      EXPECT_EQ(khost_trace_expect_sequence(dev(ifname), op.steps), "") << op.operation;
    }
  }
  static std::vector<std::string> steps(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  }
  // Open, a pool, a binding of all rings, the region mapped and every slot given a buffer.
  void session(nmt::NetmapUser &u, const char *ifname, uint32_t buffers = 4096) {
    ASSERT_GE(u.open(), 0);
    ASSERT_EQ(u.pool_request(buffers), 0);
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

// The frames an ethertype 0x88b5 handler sees, whole (with the Ethernet header).
struct FrameSink {
  static std::vector<std::vector<uint8_t>> &frames() {
    static std::vector<std::vector<uint8_t>> v;
    return v;
  }
  static int rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
    frames().emplace_back(skb_mac_header(skb), skb_mac_header(skb) + skb->len + ETH_HLEN);
    kfree_skb(skb);
    return 0;
  }
  struct packet_type pt = {htons(0x88b5), nullptr, rcv, nullptr, {}};
};
