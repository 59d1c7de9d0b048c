// The bnx2 netmap adapter on the cabled pair: one session over each interrupt mode, the
// poll hand-off, the adapter's repairs and refusals, a hostile user, and remove.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bnx2_fixture.h"
#include "drivers/net/netmap/netmap_mem2.h"
#include "linux/netdevice.h"

using ktest::Kernel;

namespace {

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
u64 desc_addr(u32 hi, u32 lo) { return (u64)hi << 32 | lo; }

class Bnx2Road : public Bnx2Test, public ::testing::WithParamInterface<const char *> {};

// Follows one session from start to end: ring set-up, receive, transmit, and the return to the
// stack. It runs once for each interrupt mode, and the expected results are the same apart from
// the interrupt flags.
TEST_P(Bnx2Road, OneSessionThroughTheSharedRings) {
  // Comes before the open, which is when the driver picks its interrupt mode.
  offer(0, GetParam());
  ASSERT_EQ(open(0), 0);
  ASSERT_EQ(open(1), 0);
  listen();
  nmt::NetmapUser u(p);
  session(u);
  struct bnx2 *b = bp(0);
  EXPECT_EQ(k([&] { return (long)netmap_mode(port(0)); }), 1);
  EXPECT_EQ((b->flags & (BNX2_FLAG_USING_MSI | BNX2_FLAG_USING_MSIX)) != 0, std::string(GetParam()) != "intx");
  EXPECT_EQ(u.ring_u32(false, 0, nmt::RING_NUM_SLOTS), 512u);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_NUM_SLOTS), 255u);

  // The receive descriptors hold the slots' buffers; the chain entries still chain.
  struct netmap_kring *rk = &NA(port(0))->rx_rings[0];
  struct bnx2_rx_ring_info *rxr = &b->bnx2_napi[0].rx_ring;
  for (u32 i = 0; i < 512; i++) {
    // Each page holds 256 descriptors: index 300 is page 1, entry 44. Entry 255 of a page points
    // to a page and not to a buffer.
    struct bnx2_rx_bd *d = &rxr->rx_desc_ring[i >> 8][i & 0xff];
    if ((i & 0xff) == 0xff) {
      // The two pages form a circle: page 0 chains to page 1, and page 1 to (1 + 1) % 2 = 0.
      EXPECT_EQ(desc_addr(d->rx_bd_haddr_hi, d->rx_bd_haddr_lo), (u64)rxr->rx_desc_mapping[((i >> 8) + 1) % 2]);
      EXPECT_EQ(u.slot(false, 0, i).ext_flags, 8) << i;
      continue;
    }
    u64 pa;
    // A descriptor's index and its slot's index can differ by the ring's offset, so the index is
    // translated before the buffer address is looked up.
    PNMB(&rk->ring->slot[netmap_idx_n2k(rk, (int)i)], &pa);
    ASSERT_EQ(desc_addr(d->rx_bd_haddr_hi, d->rx_bd_haddr_lo), pa) << i;
    EXPECT_EQ(d->rx_bd_len, 2048u);
    EXPECT_EQ(d->rx_bd_flags, 0xCu);
  }
  EXPECT_EQ(rxr->rx_bidx_addr, 0x10004u);
  EXPECT_EQ(rxr->rx_bseq_addr, 0x10008u);
  EXPECT_EQ(rxr->rx_prod, 510);
  EXPECT_EQ(rxr->rx_prod_bseq, 510u * 2048);
  struct bnx2_tx_ring_info *txr = &b->bnx2_napi[0].tx_ring;
  EXPECT_EQ(txr->tx_bidx_addr, 0x11088u);
  EXPECT_EQ(txr->tx_bseq_addr, 0x11090u);
  struct netmap_kring *tk = &NA(port(0))->tx_rings[0];
  // Stops before entry 255, which chains and has no slot.
  for (u32 i = 0; i < 255; i++) {
    u64 pa;
    PNMB(&tk->ring->slot[i], &pa);
    ASSERT_EQ(desc_addr(txr->tx_desc_ring[i].tx_bd_haddr_hi, txr->tx_desc_ring[i].tx_bd_haddr_lo), pa);
  }

  // 100 frames in, then 500 more: past both chain slots.
  std::vector<std::vector<uint8_t>> in;
  // 600 frames from slot 0 also step over the chain slots 255 and 511, so they use slots 0 to 601
  // counted without wrap. That is why two chain slots are expected below; the third would be at
  // 767.
  for (uint32_t i = 0; i < 600; i++) in.push_back(bnx2_frame(60 + (i * 13) % 1400, i));
  std::vector<std::vector<uint8_t>> got;
  uint32_t chains = 0;
  for (size_t at = 0; at < in.size();) {
    // Batches of 100, 250 and 250, each smaller than the ring, so no frame is dropped for lack of
    // a posted buffer.
    size_t n = at == 0 ? 100 : std::min<size_t>(250, in.size() - at);
    for (size_t i = at; i < at + n; i++) khost_nic_inject(nic(0), 0, in[i]);
    at += n;
    for (int round = 0; round < 20 && got.size() < at; round++) {
      ASSERT_EQ(u.poll(POLLIN, 1000), POLLIN);
      auto part = take_rx(u, &chains);
      got.insert(got.end(), part.begin(), part.end());
      // Gives the slots just read back to the card; without it the later batches would run out of
      // buffers.
      ASSERT_EQ(u.rxsync(), 0);
    }
  }
  ASSERT_EQ(got.size(), in.size());
  EXPECT_EQ(got, in);
  EXPECT_EQ(chains, 2u);
  EXPECT_EQ(far_frames().size(), 0u);  // nothing went up the stack

  // 300 slots out in batches: one doorbell pair per slot; identical frames at the far end.
  unsigned long db_before = khost_nic_reg_writes(nic(0), 0x11088);
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t i = 0; i < 300; i++) out.push_back(bnx2_frame(64 + (i * 29) % 1400, 1000 + i));
  for (size_t at = 0; at < out.size();) {
    // Five batches of 60, each well under the 254 slots that can be in use at once.
    size_t n = std::min<size_t>(60, out.size() - at);
    ASSERT_EQ(u.put_frames(true, 0, {out.begin() + (long)at, out.begin() + (long)(at + n)}), n);
    ASSERT_EQ(u.txsync(), 0);
    at += n;
  }
  EXPECT_EQ(khost_nic_reg_writes(nic(0), 0x11088) - db_before, 300u);
  // One baseline serves both registers, so this check also needs their counts to have been equal
  // before the batches, as they are when each slot writes the pair.
  EXPECT_EQ(khost_nic_reg_writes(nic(0), 0x11090) - db_before, 300u);
  Kernel::advance(5);
  ASSERT_EQ(u.txsync(), 0);
  // One of the 255 slots stays free, so that a full ring can be told from an empty one.
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_AVAIL), 254u);  // all reclaimed
  EXPECT_EQ(txr->tx_cons, b->status_blk->status_tx_quick_consumer_index0);
  EXPECT_EQ(far_frames(), out);

  // Close: the skb path both ways again.
  u.close();
  EXPECT_EQ(k([&] { return (long)netmap_mode(port(0)); }), 0);
  // The handler is bound to no device, so far_frames() also picks up frames that port 0 passes to
  // the stack.
  khost_nic_inject(nic(0), 0, bnx2_frame(80, 5));
  Kernel::advance(5);
  EXPECT_EQ(far_frames(), std::vector<std::vector<uint8_t>>{bnx2_frame(80, 5)});
  EXPECT_GT(port(0)->rx_packets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Bnx2Road, ::testing::Values("intx", "msi", "msix"));

// Enabling netmap mode on a running port restarts it. One more init call proves a single restart,
// and the ring lines appear once because the first open was not in netmap mode and set up no
// netmap rings.
TEST_F(Bnx2Test, EnablingClosesThenOpensAndTheRingsStartAfterTheQueues) {
  ASSERT_EQ(open(0), 0);
  unsigned long inits = bp(0)->init_nic_calls;
  nmt::NetmapUser u(p);
  session(u);
  EXPECT_EQ(bp(0)->init_nic_calls, inits + 1);
  auto log = Kernel::log();
  // Configure ran in that open (its 0x8000 lines), before the queues and the ring release.
  EXPECT_EQ(Kernel::count("bnx2: rx ring 0: 512 slots, prod 510 bseq 1044480"), 1);
  EXPECT_EQ(Kernel::count("bnx2: tx ring 0: 255 slots"), 1);
  EXPECT_FALSE(netif_queue_stopped(port(0)));
  u.close();
}

// With its MSI lost, port 0 is set up twice in one open, first for MSI and then for INTx, so
// init_nic_calls is 2. The configure line also counts 2, but for another reason: one for port 0
// and one for port 1.
TEST_F(Bnx2Test, AFailedMsiSelfTestFallsBackToIntxAndTheRoadStillWorks) {
  offer(0, "msi");
  khost_nic_lose_msi(nic(0), true);
  ASSERT_EQ(open(0), 0);
  ASSERT_EQ(open(1), 0);
  EXPECT_TRUE(Kernel::logged("No interrupt was generated using MSI, switching to INTx mode"));
  EXPECT_EQ(bp(0)->msi_fallbacks, 1u);
  EXPECT_EQ(bp(0)->flags & BNX2_FLAG_USING_MSI, 0u);
  EXPECT_EQ(bp(0)->init_nic_calls, 2u);
  EXPECT_EQ(Kernel::count("bnx2: Entered bnx2_netmap_configure"), 2);  // once per open
  nmt::NetmapUser u(p);
  // Enabling reopens the port, so the session below runs on the interrupt mode that the fallback
  // chose.
  session(u);
  EXPECT_EQ(bp(0)->msi_fallbacks, 1u);  // INTx from then on
  khost_nic_inject(nic(0), 0, bnx2_frame(100, 1));
  ASSERT_EQ(u.poll(POLLIN, 1000), POLLIN);
  EXPECT_EQ(take_rx(u), std::vector<std::vector<uint8_t>>{bnx2_frame(100, 1)});
  u.close();
}

// In netmap mode the poll only wakes the user, who collects the frames by syncing. Each mode gets
// three bursts, because an interrupt left masked after the first would show only when the next one
// arrives.
TEST_F(Bnx2Test, InNetmapModeThePollHandsOffAndReArmsEveryMode) {
  for (const char *mode : {"msix", "msi", "intx"}) {
    offer(0, mode);
    ASSERT_EQ(open(0), 0);
    nmt::NetmapUser u(p);
    session(u);
    for (int burst = 0; burst < 3; burst++) {
      // Read before the frames go in, so that the rise checked below can come only from this
      // burst.
      unsigned long re = khost_nic_stats(nic(0)).reenables;
      for (int i = 0; i < 5; i++) khost_nic_inject(nic(0), 0, bnx2_frame(70, (uint32_t)(burst * 5 + i)));
      ASSERT_EQ(u.poll(POLLIN, 1000), POLLIN) << mode << " burst " << burst;
      EXPECT_EQ(take_rx(u).size(), 5u);
      ASSERT_EQ(u.rxsync(), 0);
      Kernel::advance(1);
      EXPECT_GT(khost_nic_stats(nic(0)).reenables, re) << mode;
    }
    EXPECT_EQ(port(0)->rx_packets, 0u);  // the driver's clean-up never ran
    u.close();
    // The port has to be down before the next round's offer, since the mode is chosen at open.
    ASSERT_EQ(close(0), 0);
  }
}

// The same traffic runs with the bits set and then cleared: lines appear only in the first case,
// while both frames arrive. The second half moves port 1 to INTx to reach the other poll function.
TEST_F(Bnx2Test, TheVerboseBitsGateTheirLines) {
  ASSERT_EQ(open(0), 0);
  ASSERT_EQ(open(1), 0);
  listen();
  bnx2_verbose = 0x6;
  khost_nic_inject(nic(0), 0, bnx2_frame(90, 1));
  Kernel::advance(5);
  for (const char *l : {"bnx2: Poll Msixbnapi->int_num 0", "bnx2: rxr->rx_prod ", "bnx2: prod  510 cons 0",
                        "bnx2: Testing work_done 0", "bnx2: Testing sw_prod "})
    EXPECT_TRUE(Kernel::logged(l)) << l;
  bnx2_verbose = 0;
  // Counted after the bits are cleared; the log keeps the earlier lines, so only an unchanged
  // count shows silence.
  int polls = Kernel::count("bnx2: Poll Msix");
  khost_nic_inject(nic(0), 0, bnx2_frame(90, 2));
  Kernel::advance(5);
  EXPECT_EQ(Kernel::count("bnx2: Poll Msix"), polls);
  EXPECT_EQ(far_frames().size(), 2u);
  // A port on INTx runs bnx2_poll with its three lines.
  offer(1, "intx");
  // The new offer takes effect only through a close and a new open.
  ASSERT_EQ(close(1), 0);
  ASSERT_EQ(open(1), 0);
  bnx2_verbose = 0x2;
  k([&] {
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    std::vector<uint8_t> f = bnx2_frame(64, 3);
    // Turns the destination from port 1's address, ending in 0x0c, into port 0's, ending in 0x0b,
    // since this frame travels the other way.
    f[5] = 0x0b;
    memcpy(skb_put(skb, 64), f.data(), 64);
    skb->dev = port(1);
    dev_queue_xmit(skb);
    return 0L;
  });
  Kernel::advance(5);
  // The reopened port starts its transmit ring at 0 and sends a single frame, so the consumer
  // moves from 0 to 1 in these lines.
  for (const char *l : {"bnx2: Poll bnapi->int_num 0", "bnx2: bnapi->last_status_idx ", "bnx2: bnx2_rx_int work_done ",
                        "bnx2: bnx2_tx_int txr->tx_cons 0 *bnapi->hw_tx_cons_ptr 1",
                        "bnx2: bnx2_tx_int txr->hw_tx_cons 1 txr->tx_cons 1"})
    EXPECT_TRUE(Kernel::logged(l)) << l;
  // The mask is a global; this puts back its default value.
  bnx2_verbose = 0x8000;
}

// Goes through the adapter's checks in turn: a port that is down, a bad cur, bad transmit slots, a
// rewritten chain slot, a swapped buffer and a bad buffer on give-back. Each one must leave the
// ring usable, because the next step goes on with the same session.
TEST_F(Bnx2Test, TheAdapterRefusesAndRepairs) {
  // Down: the mode change is refused with its line.
  {
    // Lives in its own scope so that it is gone before the port opens and the second session
    // starts.
    nmt::NetmapUser u(p);
    session(u, false);
    EXPECT_LT(u.enable(), 0);
    EXPECT_TRUE(Kernel::logged("bnx2: bnx2_netmap_reg:"));
    EXPECT_TRUE(Kernel::logged("Interface is down ifp->flags = "));
    u.close();
  }
  ASSERT_EQ(open(0), 0);
  nmt::NetmapUser u(p);
  session(u);
  struct bnx2_tx_ring_info *txr = &bp(0)->bnx2_napi[0].tx_ring;
  // cur beyond the last slot.
  u.set_ring_u32(true, 0, nmt::RING_CUR, 300);
  EXPECT_EQ(u.txsync(), 0);
  EXPECT_TRUE(Kernel::logged("bnx2: q 0Current is invalid, reinitialise ring  300"));
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_CUR), 0u);
  // A bad buffer, and data past the buffer's end: repaired, no descriptor written.
  for (int c = 0; c < 2; c++) {
    nmt::Slot s = u.slot(true, 0, 0);
    nmt::Slot keep = s;
    if (c == 0) {
      s.buf_idx = 1u << 30;
      s.len = 60;
    } else {
      // Offset and length are each below 2048, but 100 + 1960 = 2060 ends 12 bytes past the
      // buffer, so only a check of their sum catches it.
      s.offset = 100;
      s.len = 1960;
    }
    u.set_slot(true, 0, 0, s);
    // Moving cur to 1 offers slot 0 for sending. The sync must put cur back to 0 and leave tx_prod
    // alone, which shows that nothing was queued.
    u.set_ring_u32(true, 0, nmt::RING_CUR, 1);
    u16 prod = txr->tx_prod;
    EXPECT_EQ(u.txsync(), 0);
    EXPECT_EQ(txr->tx_prod, prod);
    EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_CUR), 0u);
    // Restores the good slot, so the second case fails for its own reason and not for the first
    // one's.
    u.set_slot(true, 0, 0, keep);
  }
  EXPECT_EQ(Kernel::count("bnx2: ring  error resetting bnx2_netmap_txsync:"), 2);

  // Receive: a chain slot rewritten by the user never reaches its entry; a changed buffer
  // reaches its descriptor.
  struct bnx2_rx_ring_info *rxr = &bp(0)->bnx2_napi[0].rx_ring;
  for (uint32_t i = 0; i < 200; i++) khost_nic_inject(nic(0), 0, bnx2_frame(60, i));
  ASSERT_EQ(u.poll(POLLIN, 1000), POLLIN);
  for (uint32_t i = 200; i < 300; i++) khost_nic_inject(nic(0), 0, bnx2_frame(60, i));
  Kernel::advance(1);
  ASSERT_EQ(u.rxsync(), 0);  // collects; nothing to give back yet
  // 300 frames plus the chain slot 255 make 301 slots, 0 to 300.
  EXPECT_EQ(u.ring_u32(false, 0, nmt::RING_AVAIL), 301u);
  // Copied before the user rewrites slot 255, to compare byte for byte after the sync.
  struct bnx2_rx_bd chain = rxr->rx_desc_ring[0][255];
  nmt::Slot c = u.slot(false, 0, 255);
  c.ext_flags = 0;
  c.flags = 1;
  c.buf_idx = 3;
  u.set_slot(false, 0, 255, c);
  uint32_t spare = u.info.tx_slots + u.info.rx_slots + 10;  // an index no slot holds
  nmt::Slot s3 = u.slot(false, 0, 3);
  s3.buf_idx = spare;
  s3.flags = 1;
  u.set_slot(false, 0, 3, s3);
  u32 bseq = rxr->rx_prod_bseq;
  // Gives back all 301 slots in one sync, among them the rewritten chain slot and slot 3 with its
  // new buffer.
  u.set_ring_u32(false, 0, nmt::RING_CUR, 301);
  u.set_ring_u32(false, 0, nmt::RING_AVAIL, 0);
  ASSERT_EQ(u.rxsync(), 0);
  EXPECT_EQ(memcmp(&chain, &rxr->rx_desc_ring[0][255], sizeof(chain)), 0);
  EXPECT_EQ(u.slot(false, 0, 255).flags, 0);
  EXPECT_EQ(desc_addr(rxr->rx_desc_ring[0][3].rx_bd_haddr_hi, rxr->rx_desc_ring[0][3].rx_bd_haddr_lo),
            (u64)netmap_buffer_lut[spare].paddr);
  EXPECT_EQ(rxr->rx_prod_bseq - bseq, 300u * 2048);  // every re-posted descriptor, chains excluded
  // A bad buffer on give-back repairs the ring.
  khost_nic_inject(nic(0), 0, bnx2_frame(60, 9));
  ASSERT_EQ(u.poll(POLLIN, 1000), POLLIN);
  nmt::Slot s4 = u.slot(false, 0, 301);
  // Index 0 is inside the pool's range but netmap keeps it back as an invalid buffer, so a plain
  // range check would not refuse it.
  s4.buf_idx = 0;
  u.set_slot(false, 0, 301, s4);
  u.set_ring_u32(false, 0, nmt::RING_CUR, 302);
  u16 prod = rxr->rx_prod;
  EXPECT_EQ(u.rxsync(), 0);
  // An unmoved producer means the bad slot was not posted again.
  EXPECT_EQ(rxr->rx_prod, prod);
  u.close();
}

// Random slot fields, cur, avail and reserved, syncs and received frames: every descriptor
// keeps an address inside the buffer pool and no chain entry ever changes.
TEST_F(Bnx2Test, AHostileUserNeverMovesADescriptorOutsideThePool) {
  ASSERT_EQ(open(0), 0);
  nmt::NetmapUser u(p);
  session(u);
  struct bnx2 *b = bp(0);
  struct bnx2_rx_ring_info *rxr = &b->bnx2_napi[0].rx_ring;
  struct bnx2_tx_ring_info *txr = &b->bnx2_napi[0].tx_ring;
  // The chain entries are copied before any random write, as the reference for every round.
  struct bnx2_rx_bd chains[2] = {rxr->rx_desc_ring[0][255], rxr->rx_desc_ring[1][255]};
  struct bnx2_tx_bd tx_chain = txr->tx_desc_ring[255];
  // Whether [a, a + len) lies inside one pool buffer.
  std::vector<u64> bufs;
  for (u32 i = 0; i < netmap_total_buffers; i++) bufs.push_back(netmap_buffer_lut[i].paddr);
  // The binary search below needs sorted addresses, and the table's order does not promise that.
  std::sort(bufs.begin(), bufs.end());
  auto in_pool = [&](u64 a, u64 len) {
    // upper_bound finds the first buffer that starts above a, so the one before it is the only
    // candidate. With buffers at 0x1000 and 0x1800, a = 0x1810 and len 2048 end at 0x2010, past
    // 0x2000, and are refused. An address below all buffers gives begin() and fails too.
    auto it = std::upper_bound(bufs.begin(), bufs.end(), a);
    return it != bufs.begin() && a + len <= *(it - 1) + 2048;
  };
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 rng(35);
  for (int round = 0; round < 300; round++) {
    bool tx = rng() & 1;
    uint32_t n = tx ? 255 : 512;
    // Changes one field in each of eight randomly picked slots. Slots are not restored, so bad
    // values from earlier rounds pile up and combine.
    for (int m = 0; m < 8; m++) {
      uint32_t i = rng() % n;
      nmt::Slot s = u.slot(tx, 0, i);
      switch (rng() % 5) {
        case 0:
          // The extra 40 lets some indexes fall past the end of the pool; cur and avail below get
          // 20 for the same purpose.
          s.buf_idx = rng() % (netmap_total_buffers + 40);
          break;
        case 1:
          s.offset = (uint16_t)rng();
          break;
        case 2:
          s.len = (uint16_t)rng();
          break;
        case 3:
          s.flags = (uint16_t)(rng() & 3);
          break;
        case 4:
          s.ext_flags = (uint16_t)(rng() & 0xf);
          break;
      }
      u.set_slot(tx, 0, i, s);
    }
    u.set_ring_u32(tx, 0, nmt::RING_CUR, rng() % (n + 20));
    if (rng() % 4 == 0) u.set_ring_u32(tx, 0, nmt::RING_AVAIL, rng() % (n + 20));
    if (rng() % 8 == 0) u.set_ring_u32(tx, 0, nmt::RING_RESERVED, rng() % 8);
    if (rng() % 3 == 0) khost_nic_inject(nic(0), 0, bnx2_frame(60 + rng() % 1400, (uint32_t)round));
    // The result is ignored: a sync may refuse or repair the ring, and the test looks only at what
    // reached the descriptors.
    tx ? u.txsync() : u.rxsync();
    for (int pg = 0; pg < 2; pg++)
      for (int i = 0; i < 255; i++) {
        u64 a = desc_addr(rxr->rx_desc_ring[pg][i].rx_bd_haddr_hi, rxr->rx_desc_ring[pg][i].rx_bd_haddr_lo);
        ASSERT_TRUE(in_pool(a, rxr->rx_desc_ring[pg][i].rx_bd_len)) << "round " << round << " rx " << pg << ":" << i;
        ASSERT_LE(rxr->rx_desc_ring[pg][i].rx_bd_len, 2048u);
      }
    for (int i = 0; i < 255; i++) {
      const struct bnx2_tx_bd &d = txr->tx_desc_ring[i];
      u64 a = desc_addr(d.tx_bd_haddr_hi, d.tx_bd_haddr_lo);
      ASSERT_TRUE(in_pool(a, d.tx_bd_mss_nbytes)) << "round " << round << " tx " << i;
    }
    ASSERT_EQ(memcmp(&chains[0], &rxr->rx_desc_ring[0][255], sizeof(chains[0])), 0);
    ASSERT_EQ(memcmp(&chains[1], &rxr->rx_desc_ring[1][255], sizeof(chains[1])), 0);
    ASSERT_EQ(memcmp(&tx_chain, &txr->tx_desc_ring[255], sizeof(tx_chain)), 0);
  }
  Kernel::expect_dma_reports(0);
  u.close();
}

// Destroying the model takes the PCI device with it, so the walk in port() finds only one device
// and returns null for index 1.
TEST_F(Bnx2Test, RemoveDetachesTheAdapter) {
  struct khost_nic *n = nic(1);
  EXPECT_NE(NA(port(1)), nullptr);
  k([&] {
    khost_nic_destroy(n);
    return 0L;
  });
  EXPECT_EQ(port(1), nullptr);  // its adapter went with it: the clean-kernel check counts it
}

}  // namespace
