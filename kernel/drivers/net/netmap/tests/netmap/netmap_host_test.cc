// The host rings: what the stack sends lands in the host receive ring, what user space writes
// into the host transmit ring goes up the stack as received on the interface.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "drivers/net/netmap/tests/netmap/netmap_fixture.h"
#include "linux/mm.h"
#include "linux/netdevice.h"
#include "linux/skbuff.h"

using ktest::Kernel;
using nmt::Slot;

namespace {

// Frames a packet_type handler saw: bytes from the MAC header on, and the device.
struct Seen {
  std::vector<uint8_t> bytes;
  std::string dev;
  uint16_t protocol;
};
// Held by the handler while it appends to `seen`; the tests read `seen` without it, after
// `Kernel::run_pending()` has returned.
std::mutex seen_mu;
std::vector<Seen> seen;

// Takes over the skb it is handed, so it must free it on the way out. The record is built before
// the lock is taken, which leaves only the append under it.
int record_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *) {
  Seen s;
  const uint8_t *mac = skb_mac_header(skb);
  // The stack has already pulled the Ethernet header, so the copy starts at the MAC header and
  // ends at data + len. A 60-byte frame has len 46 here and still yields 60 bytes. This needs an
  // skb whose bytes are all in the linear part.
  s.bytes.assign(mac, (const uint8_t *)skb->data + skb->len);
  s.dev = dev->name;
  s.protocol = ntohs(skb->protocol);
  {
    std::lock_guard lk(seen_mu);
    seen.push_back(std::move(s));
  }
  kfree_skb(skb);
  return 0;
}

// Binds the test process to the host rings of eth0 and listens on the stack's side with a packet
// handler. The adapter has one hardware ring each way, so index 1 is the host ring in every test
// below.
class NetmapHost : public NetmapDevTest {
 protected:
  void SetUp() override {
    NetmapDevTest::SetUp();
    // `seen` is a global and would otherwise carry frames over from the test before.
    seen.clear();
    ASSERT_EQ(attach("eth0"), 0);
    session(u, "eth0", 1024, nmt::SW_RING);
    // Network byte order, and the same ethertype that nm_frame writes into bytes 12 and 13 by
    // default; frames of another type would not reach record_rcv.
    pt_.type = htons(0x88b5);
    k([this] {
      dev_add_pack(&pt_);
      return 0L;
    });
  }
  // The handler goes first: pt_ is a member of this fixture and must not stay on the stack's list
  // once the fixture is destroyed.
  void TearDown() override {
    k([this] {
      dev_remove_pack(&pt_);
      return 0L;
    });
    NetmapDevTest::TearDown();
  }
  // The stack transmits a frame on eth0, with `linear` bytes in the head and the rest in page
  // fragments.
  long stack_send(const std::vector<uint8_t> &f, size_t linear) {
    return k([&] {
      struct sk_buff *skb = alloc_skb((unsigned)linear, GFP_KERNEL);
      memcpy(skb_put(skb, (unsigned)linear), f.data(), linear);
      int i = 0;
      // One page per fragment. With 5000 bytes and 200 linear, the first fragment takes 4096 bytes
      // from offset 200 and the second the last 704 from offset 4296.
      for (size_t off = linear; off < f.size(); off += 4096) {
        size_t n = std::min<size_t>(4096, f.size() - off);
        struct page *pg = alloc_page(GFP_KERNEL);
        memcpy(page_address(pg), f.data() + off, n);
        // The skb owns the page from here on, and its length grows by n, so no skb_put is needed
        // for this part.
        skb_add_rx_frag(skb, i++, pg, 0, (int)n, 4096);
      }
      skb->dev = dev("eth0");
      skb->protocol = htons(0x88b5);
      return (long)dev_queue_xmit(skb);
    });
  }
  // Reads the kernel's own count for the host ring, which differs from the avail field in shared
  // memory until a sync brings the two together.
  long hwavail(bool tx) {
    return k([tx] {
      struct netmap_adapter *na = NA(dev("eth0"));
      return (long)(tx ? na->tx_rings[1].nr_hwavail : na->rx_rings[1].nr_hwavail);
    });
  }
  nmt::NetmapUser u{p};
  struct packet_type pt_ = {0, nullptr, record_rcv, nullptr, {}};
};

// Checks how a frame is cut into 2048-byte slots: 5000 bytes become 2048 + 2048 + 904. Only the
// last slot of a frame carries ext_flags 2; the ones before it carry 0.
TEST_F(NetmapHost, StackPacketsFillSlots) {
  const struct {
    size_t len, linear;
    std::vector<uint16_t> lens, ext;
  } rows[] = {
      {60, 60, {60}, {2}},
      {5000, 200, {2048, 2048, 904}, {0, 0, 2}},
  };
  // Ring position of the next frame's first slot: 1 after the first row and 4 after the second. As
  // nothing has been given back yet, it is also the expected nr_hwavail.
  uint32_t at = 0;
  for (const auto &row : rows) {
    auto f = nm_frame(row.len, (uint32_t)row.len);
    EXPECT_EQ(stack_send(f, row.linear), NETDEV_TX_OK);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < row.lens.size(); i++) {
      Slot s = u.slot(false, 1, at + (uint32_t)i);
      EXPECT_EQ(s.len, row.lens[i]) << row.len << " slot " << i;
      EXPECT_EQ(s.ext_flags, row.ext[i]) << row.len << " slot " << i;
      EXPECT_EQ(s.offset, 0);
      auto b = u.buffer(s.buf_idx, 0, s.len);
      got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got, f) << row.len;
    at += (uint32_t)row.lens.size();
    EXPECT_EQ(hwavail(false), (long)at);
  }
  // Too long for the host rings: dropped, and the stack still hears "sent".
  EXPECT_EQ(stack_send(nm_frame(9217, 1), 9217), NETDEV_TX_OK);
  EXPECT_TRUE(Kernel::logged("Invalid mbuf len 9217"));
  EXPECT_EQ(hwavail(false), (long)at);
  // The receive report hands them to user space.
  EXPECT_EQ(u.rxsync(), 0);
  // Only the sync publishes the count; the frames themselves were already in the slots before it.
  EXPECT_EQ(u.ring_u32(false, 1, nmt::RING_AVAIL), at);
  // One entry comes back per slot, not per packet, so the two packets give four entries.
  auto frames = u.take_frames(false, 1);
  EXPECT_EQ(frames.size(), at);
  // The first sync showed the slots; this second one sees the cur that take_frames moved and takes
  // them back, which empties the ring.
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_EQ(hwavail(false), 0);
  EXPECT_EQ(u.ring_u32(false, 1, nmt::RING_AVAIL), 0u);
}

// With 64 slots the host ring accepts 58 one-slot frames silently. The 59th is dropped with a log
// line, and the sender still gets NETDEV_TX_OK, so the stack does not queue the frame again.
TEST_F(NetmapHost, FullHostRing) {
  for (int i = 0; i < 58; i++) ASSERT_EQ(stack_send(nm_frame(60, i), 60), NETDEV_TX_OK);
  EXPECT_EQ(hwavail(false), 58);
  EXPECT_FALSE(Kernel::logged("stack ring eth0 full"));
  EXPECT_EQ(stack_send(nm_frame(60, 99), 60), NETDEV_TX_OK);
  EXPECT_EQ(hwavail(false), 58);
  EXPECT_TRUE(Kernel::logged("stack ring eth0 full", 3));
}

// Follows one ring through good and bad values of cur and reserved; each step starts from the
// state the step before left.
TEST_F(NetmapHost, ReserveAndGiveBack) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(stack_send(nm_frame(60, i), 60), NETDEV_TX_OK);
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_EQ(u.ring_u32(false, 1, nmt::RING_AVAIL), 5u);
  // Three read, one of them kept reserved.
  u.set_ring_u32(false, 1, nmt::RING_CUR, 3);
  // The process has read slots 0 to 2 but holds one back, so only 3 - 1 = 2 slots return. The
  // kernel's count falls from 5 to 3, and user space sees 3 - 1 = 2.
  u.set_ring_u32(false, 1, nmt::RING_AVAIL, 2);
  u.set_ring_u32(false, 1, nmt::RING_RESERVED, 1);
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_EQ(hwavail(false), 3);
  EXPECT_EQ(u.ring_u32(false, 1, nmt::RING_AVAIL), 2u);
  // A reserve that does not fit is dropped with its line.
  u.set_ring_u32(false, 1, nmt::RING_RESERVED, 64);
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_TRUE(Kernel::logged("XXX invalid reserve/avail 64 2"));
  EXPECT_EQ(u.ring_u32(false, 1, nmt::RING_RESERVED), 0u);
  // With the reserve reset to 0, the slot held back earlier is returned too: cur is still 3, the
  // kernel stood at 2, and the count falls from 3 to 2.
  EXPECT_EQ(hwavail(false), 2);
  // Giving back more than was given takes nothing back and puts cur back.
  u.set_ring_u32(false, 1, nmt::RING_CUR, 40);
  // From 3 to 40 would be 37 slots while just 2 are outstanding, so nothing is taken and cur
  // returns to 3.
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_EQ(u.ring_u32(false, 1, nmt::RING_CUR), 3u);
  EXPECT_EQ(hwavail(false), 2);
  // A cur past the ring repairs it.
  u.set_ring_u32(false, 1, nmt::RING_CUR, 64);
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_EQ(u.ring_u32(false, 1, nmt::RING_CUR), 3u);
  EXPECT_TRUE(Kernel::logged("eth0 RX[1] reinit, cur 64 -> 3 avail 2 -> 2"));
}

// Writes slots into the host transmit ring and compares what reaches the packet handler. Bad
// frames are left out and logged, yet their slots are still consumed.
TEST_F(NetmapHost, HostTransmitToTheStack) {
  struct Row {
    std::vector<Slot> slots;        // len, offset, pkt_len per slot (buf_idx kept)
    std::vector<size_t> delivered;  // lengths the handler sees
    const char *line;
  };
  auto S = [](uint16_t len, uint16_t pkt_len = 0, uint16_t off = 0) {
    Slot s;
    s.len = len;
    s.pkt_len = pkt_len;
    s.offset = off;
    return s;
  };
  // A frame needs 14 bytes and must end inside its 2048-byte buffer, so 13 bytes fail, as do 100
  // bytes at offset 2000. A pkt_len above the slot's len asks for further slots: 2048 + 952
  // completes 3000, while a lone 2048 leaves 952 missing and is dropped.
  const Row rows[] = {
      {{S(13), S(14)}, {14}, "bad pkt at 1 len 13"},
      {{S(100, 0, 2000)}, {}, "bad pkt at "},
      {{S(2048, 3000), S(952)}, {3000}, nullptr},
      {{S(2048, 9300)}, {}, "bad pkt len at "},
      {{S(60), S(2048, 3000)}, {60}, "more slots expected but none available"},
      {{S(2048, 3000), S(2048)}, {}, nullptr},  // the continuation is longer than what is missing
  };
  // Carries on from row to row, since each sync starts where the last one stopped; the rows begin
  // at slots 0, 2, 3, 5, 6 and 8.
  uint32_t cur = 0;
  for (const Row &row : rows) {
    seen.clear();
    uint32_t start = cur;
    std::vector<uint8_t> bytes;
    for (const Slot &want : row.slots) {
      // Reads the slot first to keep its buf_idx; a zeroed index would not name the slot's own
      // buffer.
      Slot s = u.slot(true, 1, cur);
      s.len = want.len;
      s.offset = want.offset;
      s.pkt_len = want.pkt_len;
      u.set_slot(true, 1, cur, s);
      auto f = nm_frame(want.len, cur);
      // The row that runs past the end of the buffer gets no payload, because writing it would
      // spill into the neighbouring buffer.
      if (want.offset + want.len <= 2048) u.write_buffer(s.buf_idx, f, want.offset);
      bytes.insert(bytes.end(), f.begin(), f.end());
      cur = (cur + 1) % 64;
    }
    u.set_ring_u32(true, 1, nmt::RING_CUR, cur);
    EXPECT_EQ(u.txsync(), 0);
    Kernel::run_pending();
    std::vector<size_t> lens;
    for (const Seen &s : seen) {
      lens.push_back(s.bytes.size());
      EXPECT_EQ(s.dev, "eth0");
    }
    EXPECT_EQ(lens, row.delivered) << "row at " << start;
    if (row.line) {
      EXPECT_TRUE(Kernel::logged(row.line)) << row.line;
    }
    // Proves that the two slots were joined in order, with no gap at byte 2048.
    if (row.delivered.size() == 1 && row.delivered[0] == 3000) {
      EXPECT_EQ(seen[0].bytes, bytes);
    }
    // All slots but one are free again after every row, the rejected ones included: 64 - 1 = 63.
    EXPECT_EQ(hwavail(true), 63);
    EXPECT_EQ(u.ring_u32(true, 1, nmt::RING_AVAIL), 63u);
    EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->tx_rings[1].nr_hwcur; }), (long)cur);
  }
}

// The second of three skb allocations fails. The first frame is delivered and the third is not
// tried, but nr_hwcur still moves to 3, so the whole batch counts as consumed.
TEST_F(NetmapHost, FailedAllocationEndsTheBatch) {
  for (uint32_t i = 0; i < 3; i++) {
    Slot s = u.slot(true, 1, i);
    s.len = 60;
    u.set_slot(true, 1, i, s);
    u.write_buffer(s.buf_idx, nm_frame(60, i));
  }
  u.set_ring_u32(true, 1, nmt::RING_CUR, 3);
  Kernel::fail_nth("slab:skbuff_head_cache", 2);
  EXPECT_EQ(u.txsync(), 0);
  // Without this check the test could not tell a handled failure from one that was never
  // triggered.
  EXPECT_TRUE(Kernel::injected());
  Kernel::fail_clear();
  Kernel::run_pending();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(Kernel::logged("no mbuf for slot 2 pkt_len 60 len 0"));
  EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->tx_rings[1].nr_hwcur; }), 3);
}

// Compares two reasons for refusing a sync: a ring in use gives -EBUSY, a stopped one -ENETDOWN.
// On the receive side a stopped ring is only logged and the call returns 0.
TEST_F(NetmapHost, BusyAndStoppedHostRing) {
  k([] {
    // Takes the ring's busy mark and keeps it, as a second sync still running would.
    nm_kr_tryget(&NA(dev("eth0"))->tx_rings[1]);
    return 0L;
  });
  EXPECT_EQ(u.txsync(), -EBUSY);
  EXPECT_TRUE(Kernel::logged("busy (user error 1) for eth0", 3));
  EXPECT_EQ(u.poll(POLLOUT), POLLOUT);  // a busy ring is not a stopped one
  k([] {
    // The mark is given back first, so that the refusals below come from the stopped state alone.
    nm_kr_put(&NA(dev("eth0"))->tx_rings[1]);
    netmap_disable_all_rings(dev("eth0"));
    return 0L;
  });
  EXPECT_EQ(u.txsync(), -ENETDOWN);
  EXPECT_TRUE(Kernel::logged("busy (user error 2) for eth0"));
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_TRUE(Kernel::logged("stopped for eth0"));
  EXPECT_EQ(u.poll(POLLOUT), 0);
  k([] {
    netmap_enable_all_rings(dev("eth0"));
    return 0L;
  });
}

}  // namespace
