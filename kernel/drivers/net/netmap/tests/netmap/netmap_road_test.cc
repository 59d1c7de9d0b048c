// One netmap session on the loopback adapter, end to end: pool, binding, mapping, indices,
// netmap mode, frames received and sent through the shared rings, and back to the stack.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "drivers/net/netmap/tests/netmap/netmap_fixture.h"
#include "linux/khost_net.h"
#include "linux/netdevice.h"
#include "linux/skbuff.h"

using ktest::Kernel;

namespace {

int stack_frames;
int count_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
  stack_frames++;
  kfree_skb(skb);
  return 0;
}

class NetmapRoad : public NetmapDevTest {};

TEST_F(NetmapRoad, OneSession) {
  ASSERT_EQ(attach("eth0"), 0);
  nmt::NetmapUser u(p);
  ASSERT_GE(u.open(), 0);
  ASSERT_EQ(u.pool_request(4096), 0);
  ASSERT_EQ(u.bind("eth0"), 0);
  ASSERT_EQ(u.map(), 0);
  EXPECT_EQ(u.rings_size, 15007744u);
  EXPECT_EQ(u.bufs_size, 4096u * 2048);
  // Every ring lies in the ring area; every slot gets its own buffer.
  std::set<uint32_t> idx;
  uint32_t next = u.fill_indices();
  for (bool tx : {true, false})
    for (uint32_t r = 0; r < 2; r++) {
      uint64_t ring = u.ring(tx, r);
      EXPECT_GE(ring, u.base + 262144);
      EXPECT_LT(ring, u.base + u.rings_size);
      for (uint32_t i = 0; i < 64; i++) idx.insert(u.slot(tx, r, i).buf_idx);
    }
  EXPECT_EQ(idx.size(), 256u);
  EXPECT_EQ(next, 2u + 256);
  ASSERT_EQ(u.enable(), 0);

  // 100 frames in: poll, receive sync, the exact bytes.
  std::vector<std::vector<uint8_t>> in;
  for (uint32_t i = 0; i < 100; i++) in.push_back(nm_frame(60 + i * 13, i));
  k([&] {
    for (const auto &f : in) nm_loop_inject(dev("eth0"), 0, f);
    return (long)nm_loop_interrupt(dev("eth0"), 0);
  });
  std::vector<std::vector<uint8_t>> got;
  for (int round = 0; round < 10 && got.size() < in.size(); round++) {
    EXPECT_EQ(u.poll(POLLIN), POLLIN);
    auto part = u.take_frames(false, 0);
    got.insert(got.end(), part.begin(), part.end());
    ASSERT_EQ(u.rxsync(), 0);  // the slots go back to the NIC
  }
  EXPECT_EQ(got, in);

  // 300 frames out in batches of up to 50.
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t i = 0; i < 300; i++) out.push_back(nm_frame(64 + (i * 29) % 1400, 1000 + i));
  for (size_t at = 0; at < out.size();) {
    size_t n = std::min<size_t>(50, out.size() - at);
    ASSERT_EQ(u.put_frames(true, 0, {out.begin() + (long)at, out.begin() + (long)(at + n)}), n);
    ASSERT_EQ(u.txsync(), 0);
    at += n;
  }
  auto cap = k([] { return (long)nm_loop_capture(dev("eth0"), false).size(); });
  ASSERT_EQ(cap, 300);
  std::vector<std::vector<uint8_t>> sent;
  k([&] {
    sent = nm_loop_capture(dev("eth0"));
    return 0L;
  });
  EXPECT_EQ(sent, out);

  // Close: out of netmap mode, the stack has the interface again.
  u.close();
  EXPECT_EQ(k([] { return (long)netmap_mode(dev("eth0")); }), 0);
  struct packet_type pt = {htons(0x88b5), nullptr, count_rcv, nullptr, {}};
  stack_frames = 0;
  k([&] {
    dev_add_pack(&pt);
    return (long)khost_inject_rx(dev("eth0"), nm_frame(60, 7));
  });
  Kernel::run_pending();
  EXPECT_EQ(stack_frames, 1);
  k([&] {
    dev_remove_pack(&pt);
    return 0L;
  });
}

}  // namespace
