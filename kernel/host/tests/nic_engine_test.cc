// The NIC engine driven through its registers, without a driver: receive and transmit per
// family, interrupt masking, igb's two queue-register forms, and the test hooks.
#include <gtest/gtest.h>
#include <cstring>
#include <thread>
#include <vector>
#include "testing/fixture.h"
#include "board/nic/nic_codecs.h"
#include "board/nic/nic_regs.h"
#include "linux/dma-mapping.h"
#include "linux/interrupt.h"
#include "linux/khost_dev.h"
#include "linux/khost_dma.h"
#include "linux/khost_nic.h"
#include "linux/pci.h"
#include "linux/sched.h"
#include "tests/nic_rig.h"

namespace {
using ktest::Kernel;
using namespace nic;
using namespace nicrig;

// These tests program simulated network ports through their registers and check the results in
// descriptors, buffers, captured frames and interrupt counts. The first two run over the families
// table, which tells them how each family lays out and trims a received frame. Rig sets up plain
// descriptor rings, while Bnx2Rig builds chained rings with a status block. Rings must be enabled
// before frames are injected, and a test then moves a tail or producer index, runs the devices or
// reads a register before it looks at the outcome. Interrupt handlers are released before the rig
// that owns the device goes away.
struct FamilyCase {
  const char *name;
  khost_nic_family fam;
  // Picks where Rig reads a completed receive descriptor: status at byte 12 and length at byte 8
  // when true, the other way round when false.
  bool legacy_rx;
  // Joined with RCTL_EN when rx_up starts the receiver.
  u32 rctl_extra;
  int fcs;  // bytes of FCS the frame keeps
};
// e1000e appears twice because RCTL_SECRC decides whether it strips the FCS: a 100-byte frame
// reports 104 without the bit and 100 with it. The igb and ixgbe rows expect stripping without the
// bit being set.
const FamilyCase families[] = {
    {"e1000", KHOST_NIC_E1000, true, RCTL_SECRC, 4},  // never strips, whatever the setting
    {"e1000e", KHOST_NIC_E1000E, false, 0, 4},
    {"e1000e strip", KHOST_NIC_E1000E, false, RCTL_SECRC, 0},
    {"igb", KHOST_NIC_IGB, false, 0, 0},
    {"ixgbe", KHOST_NIC_IXGBE, false, 0, 0},
    {"ixgbevf", KHOST_NIC_IXGBEVF, false, 0, 0},
};

class NicEngine : public KernelTest {};

TEST_F(NicEngine, ReceiveWritesTheFrameLengthAndStatusPerFamily) {
  for (const FamilyCase &c : families) {
    Rig rig(c.fam);
    // Tail 6 posts descriptors 0 to 5. The small frame takes 0 and the big one 1 to 3, which
    // leaves two for the later frame that needs three.
    rig.rx_up(6, c.rctl_extra);
    std::vector<u8> f = frame_of(100, 3), big = frame_of(5000, 9);
    ASSERT_EQ(khost_nic_inject(rig.nic, 0, f), 0);
    khost_run_devices();
    EXPECT_EQ(rig.rx_status(0, c.legacy_rx), RXD_STAT_DD | RXD_STAT_EOP) << c.name;
    EXPECT_EQ(rig.rx_len(0, c.legacy_rx), 100 + c.fcs) << c.name;
    EXPECT_EQ(memcmp(rig.buf(0), f.data(), 100), 0) << c.name;
    // 5000 bytes on 2048-byte buffers: three descriptors, end of packet on the last.
    ASSERT_EQ(khost_nic_inject(rig.nic, 0, big), 0);
    khost_run_devices();
    EXPECT_EQ(rig.rx_status(1, c.legacy_rx), RXD_STAT_DD) << c.name;
    EXPECT_EQ(rig.rx_status(2, c.legacy_rx), RXD_STAT_DD) << c.name;
    EXPECT_EQ(rig.rx_status(3, c.legacy_rx), RXD_STAT_DD | RXD_STAT_EOP) << c.name;
    // The pieces are 2048, 2048 and 904 bytes, the last one longer by the FCS where it is kept.
    EXPECT_EQ(rig.rx_len(1, c.legacy_rx) + rig.rx_len(2, c.legacy_rx) + rig.rx_len(3, c.legacy_rx), 5000 + c.fcs);
    // Descriptor i points at buffer i, so buffer 2 holds the frame's second piece, from byte 2048
    // on.
    EXPECT_EQ(memcmp(rig.buf(2), big.data() + 2048, 2048), 0) << c.name;
    EXPECT_EQ(rig.r(queue_block(false, 0) + Q_HEAD), 4u) << c.name;
    // The tail bounds the fill: a frame needing more than is posted waits.
    ASSERT_EQ(khost_nic_inject(rig.nic, 0, big), 0);
    khost_run_devices();
    EXPECT_EQ(rig.rx_status(4, c.legacy_rx), 0) << c.name;
    // With the tail at 12 the waiting frame fits and fills descriptors 4, 5 and 6, so the end of
    // packet shows on 6.
    rig.w(queue_block(false, 0) + Q_TAIL, 12);
    khost_run_devices();
    EXPECT_EQ(rig.rx_status(6, c.legacy_rx), RXD_STAT_DD | RXD_STAT_EOP) << c.name;
  }
}

// dev_id is the address of the caller's counter, so the handler has to be freed before that
// counter goes out of scope.
irqreturn_t count_irq(int, void *dev_id) {
  (*(int *)dev_id)++;
  return IRQ_HANDLED;
}

TEST_F(NicEngine, TransmitJoinsPiecesPerEndOfPacketAndRaisesOnlyWhenUnmasked) {
  for (const FamilyCase &c : families) {
    Rig rig(c.fam);
    // Only igb, ixgbe and ixgbevf get the advanced descriptor bits from post_tx; e1000 drops out
    // through legacy_rx and e1000e by name.
    bool adv = !c.legacy_rx && c.fam != KHOST_NIC_E1000E;
    int calls = 0;
    ASSERT_EQ(request_irq(rig.pdev->irq, count_irq, 0, c.name, &calls), 0);
    rig.tx_up();
    std::vector<u8> a = frame_of(60, 1), b = frame_of(40, 2), third = frame_of(64, 3);
    // Without EOP this piece is held and joined to the next one, so the 60 and 40 bytes leave as
    // one 100-byte frame.
    rig.post_tx(0, a, TXD_CMD_RS | TXD_CMD_IFCS, adv);
    rig.post_tx(1, b, TXD_CMD_EOP | TXD_CMD_RS | TXD_CMD_IFCS, adv);
    rig.post_tx(2, third, TXD_CMD_EOP | TXD_CMD_IFCS, adv);
    rig.w(queue_block(true, 0) + Q_TAIL, 3);
    std::vector<u8> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(khost_nic_capture(rig.nic), (std::vector<std::vector<u8>>{ab, third})) << c.name;
    // post_tx cleared this word, so a done bit found here was written by the device. Each
    // descriptor with RS gets its own, even in the middle of a packet.
    EXPECT_EQ(rig.txd(0)[12] & TXD_STAT_DD, TXD_STAT_DD) << c.name;
    EXPECT_EQ(rig.txd(1)[12] & TXD_STAT_DD, TXD_STAT_DD) << c.name;
    EXPECT_EQ(rig.txd(2)[12] & TXD_STAT_DD, 0) << c.name;  // no RS
    // The head passes all three descriptors, including the one that asked for no status.
    EXPECT_EQ(rig.r(queue_block(true, 0) + Q_HEAD), 3u) << c.name;
    EXPECT_EQ(calls, 0) << c.name;  // the cause waits masked
    rig.w(IMS, ICR_TXDW);
    rig.r(STATUS);  // a device point in process context
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(rig.r(ICR) & ICR_TXDW, ICR_TXDW) << c.name;
    EXPECT_EQ(rig.r(ICR), 0u) << c.name;  // read clears
    free_irq(rig.pdev->irq, &calls);
  }
}

int vector_calls[3];
irqreturn_t vector_irq(int, void *dev_id) {
  // dev_id carries the vector's index itself, cast to a pointer, not an address.
  vector_calls[(long)dev_id]++;
  return IRQ_HANDLED;
}

TEST_F(NicEngine, MsixVectorsFollowTheProgrammedMapAndFireAgainOnlyWhenReenabled) {
  Rig rig(KHOST_NIC_IGB);
  struct msix_entry e[3] = {{0, 0}, {0, 1}, {0, 2}};
  // This fills in the interrupt numbers that request_irq needs, so it has to come first.
  ASSERT_EQ(pci_enable_msix(rig.pdev, e, 3), 0);
  for (long v = 0; v < 3; v++) ASSERT_EQ(request_irq(e[v].vector, vector_irq, 0, "q", (void *)v), 0);
  // Each byte of the register is one map entry, a vector number joined with the valid bit; the
  // shift puts the transmit entry in the second byte.
  rig.w(IVAR0, IVAR_VALID | 0 | (IVAR_VALID | 1) << 8);  // receive 0 -> vector 0, transmit 0 -> 1
  // Vector 2 takes the link change made further down.
  rig.w(IVAR_MISC, IVAR_VALID | 2);
  // One bit per vector, so 0x7 enables vectors 0 to 2.
  rig.w(EIMS, 0x7);
  rig.tx_up();
  rig.rx_up(4);
  for (int i = 0; i < 2; i++) rig.post_tx(i, frame_of(60, (u8)i), TXD_CMD_EOP | TXD_CMD_RS, true);
  // Moving the tail in two steps makes two separate causes. The first fires vector 1, which then
  // stays masked until EIMS is written again.
  rig.w(queue_block(true, 0) + Q_TAIL, 1);
  rig.w(queue_block(true, 0) + Q_TAIL, 2);  // a second cause while the vector is masked
  EXPECT_EQ(vector_calls[1], 1);
  rig.w(EIMS, 0x2);  // re-enabled: the waiting cause fires
  EXPECT_EQ(vector_calls[1], 2);
  khost_nic_inject(rig.nic, 0, frame_of(80, 9));
  rig.r(STATUS);
  khost_nic_set_link(rig.nic, false);
  rig.r(STATUS);
  EXPECT_EQ(vector_calls[0], 1);
  EXPECT_EQ(vector_calls[2], 1);
  // EIMS was written twice, with 0x7 at set-up and with 0x2 to re-enable vector 1.
  EXPECT_EQ(khost_nic_stats(rig.nic).reenables, 2u);
  // Handlers must be released while their vectors still exist, so this comes before MSI-X is
  // disabled.
  for (long v = 0; v < 3; v++) free_irq(e[v].vector, (void *)v);
  pci_disable_msix(rig.pdev);
}

TEST_F(NicEngine, IgbQueueRegistersAnswerAtBothForms) {
  // Eight queues are created and the rig works on queue 5, which lies in the upper register form.
  Rig rig(KHOST_NIC_IGB, 8, 5);
  // Queue 3 sits in the lower form with a stride of 0x100, so its head is at 0x3B10. Queue 5 sits
  // in the upper form with a stride of 0x40, which gives 0xE150.
  EXPECT_EQ(queue_block(true, 3) + Q_HEAD, 0x3810u + 0x300);
  EXPECT_EQ(queue_block(true, 5) + Q_HEAD, 0xE010u + 0x40 * 5);
  rig.tx_up();
  rig.post_tx(0, frame_of(60, 1), TXD_CMD_EOP | TXD_CMD_RS, true);
  rig.w(queue_block(true, 5) + Q_TAIL, 1);
  EXPECT_EQ(rig.r(0xE010 + 0x40 * 5), 1u);
  EXPECT_EQ(khost_nic_capture(rig.nic).size(), 1u);
  EXPECT_EQ(khost_nic_reg_writes(rig.nic, 0xE018 + 0x40 * 5), 2u);  // tail at set-up and now
}

TEST_F(NicEngine, TestHooksShowTheirEffects) {
  Rig rig(KHOST_NIC_IGB);
  // The steps below use up descriptors in order, so their indices depend on each other: 0 is
  // stalled, 1 is held, 2 completes, 3 takes the frame left after the drops and 4 gets the bad
  // address.
  rig.rx_up(8);
  // Stalled write-back: the data lands, the status does not.
  khost_nic_stall_writeback(rig.nic, true);
  khost_nic_inject(rig.nic, 0, frame_of(80, 5));
  khost_run_devices();
  EXPECT_EQ(rig.rx_status(0, false), 0);
  // The second byte of this frame is 5 + 7 = 12, so a zeroed buffer would not pass.
  EXPECT_EQ(rig.buf(0)[1], frame_of(80, 5)[1]);
  khost_nic_stall_writeback(rig.nic, false);
  // One held done bit.
  khost_nic_hold_done(rig.nic, 0, 1);
  khost_nic_inject(rig.nic, 0, frame_of(80, 6));
  khost_nic_inject(rig.nic, 0, frame_of(80, 7));
  khost_run_devices();
  EXPECT_EQ(rig.rx_status(1, false), 0);
  // A held descriptor does not stop the ones behind it from completing.
  EXPECT_EQ(rig.rx_status(2, false), RXD_STAT_DD | RXD_STAT_EOP);
  khost_nic_hold_done(rig.nic, 0, -1);
  // Dropped frames never reach the FIFO.
  khost_nic_drop_next(rig.nic, 2);
  for (int i = 0; i < 3; i++) khost_nic_inject(rig.nic, 0, frame_of(80, 8));
  khost_run_devices();
  EXPECT_EQ(khost_nic_stats(rig.nic).dropped, 2u);
  // The stalled and held frames count as received too: one, then two, then the one survivor of the
  // three injected.
  EXPECT_EQ(khost_nic_stats(rig.nic).rx_frames, 4u);
  // A descriptor pointing outside RAM: a DMA report, and the queue stops.
  u64 bad = 1ULL << 40;
  // Only the eight address bytes of the next unused descriptor are replaced.
  memcpy(rig.rxd(4), &bad, 8);
  khost_nic_inject(rig.nic, 0, frame_of(80, 9));
  khost_run_devices();
  EXPECT_EQ(khost_dma_reports(), 1u);
  EXPECT_NE(khost_nic_dump(rig.nic, false, 0).find("stopped"), std::string::npos);
  Kernel::expect_dma_reports(1);
  // A write blocked inside the register until released.
  Kernel::set_idle_advance(false);
  khost_nic_block_write(rig.nic, RCTL);
  // The write blocks its caller, so it needs a thread of its own. That thread has to push a kernel
  // context before it touches the register, and pop it before it ends.
  std::thread writer([&] {
    struct khost_context ctx;
    khost_context_push(&ctx, &init_task, 0);
    rig.w(RCTL, 0);
    khost_context_pop(&ctx);
  });
  while (!khost_nic_write_blocked(rig.nic)) std::this_thread::yield();
  // While the writer is blocked its value has not taken effect, and reads from this thread still
  // get through.
  EXPECT_EQ(rig.r(RCTL), RCTL_EN);
  khost_nic_release_write(rig.nic);
  writer.join();
  EXPECT_EQ(rig.r(RCTL), 0u);
  Kernel::set_idle_advance(true);
}

TEST_F(NicEngine, LinkChangesRaiseTheLinkCauseAndQueueEnableTakesItsPolls) {
  khost_nic_config cfg;
  cfg.family = KHOST_NIC_IGB;
  // Three reads come back without the enable bit and the fourth shows it. The count starts at 1
  // and grows with each failed read, hence 4.
  cfg.enable_polls = 3;
  khost_nic *nic = khost_nic_create(cfg);
  u8 __iomem *io = (u8 __iomem *)pci_ioremap_bar(khost_nic_pci(nic), 0);
  writel(DCTL_ENABLE, io + queue_block(false, 0) + Q_DCTL);
  int polls = 1;
  while (!(readl(io + queue_block(false, 0) + Q_DCTL) & DCTL_ENABLE)) polls++;
  EXPECT_EQ(polls, 4);
  EXPECT_TRUE(readl(io + STATUS) & STATUS_LU);
  khost_nic_set_link(nic, false);
  EXPECT_FALSE(readl(io + STATUS) & STATUS_LU);
  // No interrupt was unmasked here; the cause is recorded in ICR all the same.
  EXPECT_EQ(readl(io + ICR) & ICR_LSC, ICR_LSC);
  khost_nic_destroy(nic);
}
}  // namespace

namespace {
using namespace nic::bnx2;
using Frames = std::vector<std::vector<u8>>;

// A bnx2 port with a two-page chained ring each way and a status block.
struct Bnx2Rig {
  khost_nic *nic;
  struct pci_dev *pdev;
  u8 __iomem *io;
  // Of the four 2 KiB buffers, the first two serve the two receive pages and the third holds the
  // transmit test's pieces.
  u8 *rx, *tx, *sb, *bufs;
  dma_addr_t rx_h, tx_h, sb_h, bufs_h;
  Bnx2Rig() {
    khost_nic_config cfg;
    cfg.family = KHOST_NIC_BNX2;
    nic = khost_nic_create(cfg);
    pdev = khost_nic_pci(nic);
    io = (u8 __iomem *)pci_ioremap_bar(pdev, 0);
    rx = (u8 *)dma_alloc_coherent(&pdev->dev, 2 * 4096, &rx_h, GFP_KERNEL);
    tx = (u8 *)dma_alloc_coherent(&pdev->dev, 2 * 4096, &tx_h, GFP_KERNEL);
    sb = (u8 *)dma_alloc_coherent(&pdev->dev, SB_SIZE, &sb_h, GFP_KERNEL);
    bufs = (u8 *)dma_alloc_coherent(&pdev->dev, 4 * 2048, &bufs_h, GFP_KERNEL);
    for (u8 *ring : {rx, tx})
      for (int page = 0; page < 2; page++) {
        u64 base = (ring == rx ? rx_h : tx_h);
        // Page 0 links to page 1 and page 1 back to page 0, which closes the ring.
        u64 next = base + 4096 * ((page + 1) % 2);
        // A page holds 256 descriptors of 16 bytes. The last one, at offset 4080, is the link, so
        // 255 carry buffers.
        u8 *chain = ring + 4096 * page + 16 * 255;
        nic::put32(chain, (u32)(next >> 32));
        nic::put32(chain + 4, (u32)next);
        // All descriptors of a page share one buffer, so only the last frame received on a page
        // can be checked.
        for (int i = 0; i < 255; i++) set_bd(ring + 4096 * page + 16 * i, bufs_h + 2048ULL * page, 2048, 0);
      }
    w(RX_RING_HI, (u32)(rx_h >> 32));
    w(RX_RING_LO, (u32)rx_h);
    w(TX_RING_HI, (u32)(tx_h >> 32));
    w(TX_RING_LO, (u32)tx_h);
    w(SBLK_HI, (u32)(sb_h >> 32));
    w(SBLK_LO, (u32)sb_h);
    w(RX_BUF_SIZE, 2048);
    // Receive and transmit are switched on last, once the ring, status block and buffer size
    // registers are set.
    w(MODE, MODE_RX | MODE_TX);
  }
  // pdev was obtained from nic and each free needs it, so nic is destroyed last.
  ~Bnx2Rig() {
    dma_free_coherent(&pdev->dev, 2 * 4096, rx, rx_h);
    dma_free_coherent(&pdev->dev, 2 * 4096, tx, tx_h);
    dma_free_coherent(&pdev->dev, SB_SIZE, sb, sb_h);
    dma_free_coherent(&pdev->dev, 4 * 2048, bufs, bufs_h);
    khost_nic_destroy(nic);
  }
  // The high half of the address goes before the low half, the same order as in the chain entries.
  static void set_bd(u8 *d, u64 addr, u32 len, u32 flags) {
    nic::put32(d, (u32)(addr >> 32));
    nic::put32(d + 4, (u32)addr);
    nic::put32(d + 8, len);
    nic::put32(d + 12, flags);
  }
  void w(u32 off, u32 v) { writel(v, io + off); }
  u32 r(u32 off) { return readl(io + off); }
  u16 sb16(u32 off) {
    u16 v;
    memcpy(&v, sb + off, 2);
    return v;
  }
};

TEST_F(NicEngine, Bnx2ReceiveFollowsTheChainBehindAFrameHeader) {
  Bnx2Rig rig;
  // Producer 300 covers indices 0 to 299. One of them is the chain entry at 255, so 299 buffers
  // are available for the 256 frames.
  rig.w(RX_DB_PROD, 300);
  rig.w(RX_DB_BSEQ, 300 * 2048);
  EXPECT_EQ(rig.r(RX_DB_PROD), 300u);
  EXPECT_EQ(rig.r(RX_DB_BSEQ), 300u * 2048);
  std::vector<u8> last = frame_of(100, 0x33);
  // The final frame differs in length and seed, so that it can be told from the others.
  for (int i = 0; i < 256; i++) khost_nic_inject(rig.nic, 0, i == 255 ? last : frame_of(60, (u8)i));
  khost_run_devices();
  // 256 frames from index 0: index 255 is the chain entry, so the last frame took index 256,
  // on the second page (whose buffer is the second one), and the consumer stands at 257.
  EXPECT_EQ(rig.sb16(SB_RX_CONS), 257);
  u8 *buf = rig.bufs + 2048;
  u16 len;
  memcpy(&len, buf + RX_HDR_LEN_OFF, 2);
  EXPECT_EQ(len, 104);  // with the FCS
  EXPECT_EQ(memcmp(buf + RX_DATA_OFF, last.data(), last.size()), 0);
  EXPECT_EQ(khost_nic_stats(rig.nic).rx_frames, 256u);
}

int bnx2_calls;
// The count goes to the global and dev_id is ignored; the address passed at request time only
// identifies the handler for free_irq.
irqreturn_t bnx2_irq(int, void *) {
  bnx2_calls++;
  return IRQ_HANDLED;
}

TEST_F(NicEngine, Bnx2TransmitJoinsStartToEndAndInterruptsWaitForTheAcknowledgement) {
  Bnx2Rig rig;
  ASSERT_EQ(request_irq(rig.pdev->irq, bnx2_irq, 0, "bnx2", &bnx2_calls), 0);
  std::vector<u8> a = frame_of(60, 1), b = frame_of(40, 2), c = frame_of(64, 3);
  const std::vector<u8> *pieces[] = {&a, &b, &c};
  const u32 flags[] = {BD_TX_START, BD_TX_END, BD_TX_START | BD_TX_END};
  for (int i = 0; i < 3; i++) {
    // The pieces sit 512 bytes apart in the third buffer, clear of the two that the receive ring
    // uses.
    memcpy(rig.bufs + 2048 * 2 + 512 * i, pieces[i]->data(), pieces[i]->size());
    Bnx2Rig::set_bd(rig.tx + 16 * i, rig.bufs_h + 2048 * 2 + 512 * i, (u32)pieces[i]->size(), flags[i]);
  }
  // 164 is 60 + 40 + 64, the bytes of all three pieces, although the first producer write releases
  // only two of them.
  rig.w(TX_DB_BSEQ, 164);
  rig.w(TX_DB_PROD, 2);
  std::vector<u8> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(khost_nic_capture(rig.nic), Frames{ab});
  EXPECT_EQ(rig.sb16(SB_TX_CONS), 2);
  EXPECT_EQ(bnx2_calls, 1);
  rig.w(TX_DB_PROD, 3);  // more work before the acknowledgement: no new interrupt
  EXPECT_EQ(khost_nic_capture(rig.nic), Frames{c});
  EXPECT_EQ(bnx2_calls, 1);
  // Acknowledging means writing back the index found in the status block, which tells the device
  // how far the host has seen.
  rig.w(INT_ACK, rig.sb16(SB_INDEX));
  khost_nic_set_link(rig.nic, false);  // new work after it interrupts again
  rig.r(STATUS);
  EXPECT_EQ(bnx2_calls, 2);
  // With the link down, the lowest attention bit in the status block must be clear.
  EXPECT_EQ(nic::get32(rig.sb + SB_ATTN) & 1, 0u);
  free_irq(rig.pdev->irq, &bnx2_calls);
}
}  // namespace
