// The engine-only port: descriptor rings of the family's layout in coherent memory, one
// buffer of 2048 bytes per descriptor, batches of work through the registers.
#include "board/nic/bench/nic_baseline.h"

#include <cstring>

#include "board/nic/nic_codecs.h"
#include "board/nic/nic_regs.h"
#include "asm/io.h"
#include "linux/dma-mapping.h"
#include "linux/khost_dev.h"
#include "linux/pci.h"

namespace nicb {
using namespace nic;

namespace {
// Transmit and receive share one buffer area of 1024 * 2048 bytes, 2 MiB; descriptor i of either
// ring points at buffer i.
constexpr int kRing = 1024, kBuf = 2048;
// Two pages hold 512 entries, of which 510 take buffers; the last of each page is a chain.
constexpr int kBnx2RxPages = 2;
}  // namespace

struct Port {
  khost_nic *nic = nullptr;
  struct pci_dev *pdev = nullptr;
  u8 __iomem *io = nullptr;
  // advanced is set for every family but bnx2, E1000 and E1000E, and adds command bits in
  // transmit.
  bool bnx2 = false, advanced = false;
  // sblk stays null for the Intel layouts, which port_destroy relies on to skip it.
  u8 *rx = nullptr, *tx = nullptr, *bufs = nullptr, *sblk = nullptr;
  dma_addr_t rx_h = 0, tx_h = 0, bufs_h = 0, sblk_h = 0;
  u32 rx_tail = 0, tx_tail = 0;  // Intel: the next descriptors to hand over
  u16 rx_prod = 0, tx_prod = 0;  // bnx2: producer indices, skipping the chain entries
  // Running byte totals for the doorbells; they wrap at 32 bits.
  u32 rx_bseq = 0, tx_bseq = 0;
};

namespace {
u8 *coherent(Port *p, size_t size, dma_addr_t *h) {
  auto *m = (u8 *)dma_alloc_coherent(&p->pdev->dev, size, h, GFP_KERNEL);
  memset(m, 0, size);
  return m;
}

void put_desc_addr(u8 *d, u64 a) { memcpy(d, &a, 8); }

// Ring addresses and lengths go in before each queue is enabled, and the global receive and
// transmit enables come last, so the engine never starts on a half-programmed ring.
void intel_setup(Port *p) {
  p->rx = coherent(p, 16 * kRing, &p->rx_h);
  p->tx = coherent(p, 16 * kRing, &p->tx_h);
  // The transmit addresses are written only here; transmit later fills in just the length and
  // command half of a descriptor.
  for (int i = 0; i < kRing; i++) {
    put_desc_addr(p->rx + 16 * i, p->bufs_h + (u64)kBuf * i);
    put_desc_addr(p->tx + 16 * i, p->bufs_h + (u64)kBuf * i);
  }
  for (bool t : {false, true}) {
    u32 b = queue_block(t, 0);
    dma_addr_t h = t ? p->tx_h : p->rx_h;
    writel((u32)h, p->io + b + Q_BAL);
    writel((u32)(h >> 32), p->io + b + Q_BAH);
    writel(16 * kRing, p->io + b + Q_LEN);
    writel(2, p->io + b + Q_SRRCTL);
    writel(DCTL_ENABLE, p->io + b + Q_DCTL);
  }
  writel(RCTL_EN | RCTL_SECRC, p->io + RCTL);
  writel(TCTL_EN, p->io + TCTL);
}

// bnx2 indices: 256 descriptors a page, entry 255 chains to the next page.
u16 bnx2_next(u16 i) { return (u16)(((i + 1) & 0xFF) == 0xFF ? i + 2 : i + 1); }
// Indices run on over all 16 bits and are folded onto the pages here: with two pages, index 300 is
// page 1, entry 44, byte 16 * (256 + 44) = 4800.
u8 *bnx2_bd(u8 *ring, int pages, u16 i) { return ring + 16 * (256 * ((i >> 8) % pages) + (i & 0xFF)); }
void bnx2_put_bd(u8 *d, u64 addr, u32 len, u32 flags) {
  put32(d, (u32)(addr >> 32));
  put32(d + 4, (u32)addr);
  put32(d + 8, len);
  put32(d + 12, flags);
}

void bnx2_setup(Port *p) {
  using namespace nic::bnx2;
  p->rx = coherent(p, 16 * 256 * kBnx2RxPages, &p->rx_h);
  p->tx = coherent(p, 16 * 256, &p->tx_h);
  p->sblk = coherent(p, SB_SIZE, &p->sblk_h);
  // The last entry of each page holds the address of the next page: page 0 leads to page 1 and
  // page 1 back to page 0.
  for (int pg = 0; pg < kBnx2RxPages; pg++)
    bnx2_put_bd(p->rx + 16 * (256 * pg + 255), p->rx_h + 16 * 256 * ((pg + 1) % kBnx2RxPages), 0, 0);
  // The single transmit page chains to itself.
  bnx2_put_bd(p->tx + 16 * 255, p->tx_h, 0, 0);
  // Interrupts masked first: the chip signals its link at its first step.
  const struct {
    u32 off;
    u64 v;
  } regs[] = {
      {INT_ACK, INT_ACK_MASK},     {RX_RING_HI, p->rx_h >> 32}, {RX_RING_LO, (u32)p->rx_h},
      {TX_RING_HI, p->tx_h >> 32}, {TX_RING_LO, (u32)p->tx_h},  {SBLK_HI, p->sblk_h >> 32},
      {SBLK_LO, (u32)p->sblk_h},   {RX_BUF_SIZE, kBuf},         {MODE, MODE_RX | MODE_TX},
  };
  // The table order counts: MODE, which starts the rings, is written after all the addresses and
  // the buffer size.
  for (auto &r : regs) writel((u32)r.v, p->io + r.off);
}
}  // namespace

Port *port_create(khost_nic_family family, unsigned int devfn, u64 access_ns) {
  auto *p = new Port;
  khost_nic_config cfg;
  cfg.family = family;
  cfg.devfn = devfn;
  cfg.vendor = 0x1234;  // no driver's id table holds it
  cfg.device = 0x0001;
  cfg.access_ns = access_ns;
  // Room for a full Intel ring of frames, since they are injected before receive posts the
  // buffers.
  cfg.rx_fifo_frames = kRing;
  p->nic = khost_nic_create(cfg);
  p->pdev = khost_nic_pci(p->nic);
  p->io = (u8 __iomem *)pci_ioremap_bar(p->pdev, 0);
  p->bnx2 = family == KHOST_NIC_BNX2;
  p->advanced = !p->bnx2 && family != KHOST_NIC_E1000 && family != KHOST_NIC_E1000E;
  // The order is fixed: the allocation needs pdev, and intel_setup writes bufs_h into its
  // descriptors.
  p->bufs = coherent(p, (size_t)kBuf * kRing, &p->bufs_h);
  if (p->bnx2)
    bnx2_setup(p);
  else
    intel_setup(p);
  return p;
}

void port_destroy(Port *p) {
  // The sizes must match those used by the setup functions. The memory goes back before the port
  // is destroyed, because freeing it needs the PCI device.
  struct {
    u8 *m;
    dma_addr_t h;
    size_t size;
  } areas[] = {{p->rx, p->rx_h, p->bnx2 ? 16u * 256 * kBnx2RxPages : 16u * kRing},
               {p->tx, p->tx_h, p->bnx2 ? 16u * 256 : 16u * kRing},
               {p->bufs, p->bufs_h, (size_t)kBuf * kRing},
               {p->sblk, p->sblk_h, nic::bnx2::SB_SIZE}};
  for (auto &a : areas)
    if (a.m) dma_free_coherent(&p->pdev->dev, a.size, a.m, a.h);
  iounmap(p->io);
  khost_nic_destroy(p->nic);
  delete p;
}

struct khost_nic *port_nic(Port *p) {
  return p->nic;
}

void transmit(Port *p, u32 size, u32 batch) {
  if (p->bnx2) {
    using namespace nic::bnx2;
    for (u32 i = 0; i < batch; i++) {
      // One descriptor is one whole frame, so it carries both the start and the end flag.
      bnx2_put_bd(bnx2_bd(p->tx, 1, p->tx_prod), p->bufs_h + (u64)kBuf * (p->tx_prod & 0xFF), size,
                  BD_TX_START | BD_TX_END);
      p->tx_prod = bnx2_next(p->tx_prod);
      p->tx_bseq += size;
    }
    // The bnx2 model works from the producer index; it only stores the byte sequence.
    writel(p->tx_prod, p->io + TX_DB_PROD);
    writel(p->tx_bseq, p->io + TX_DB_BSEQ);
  } else {
    for (u32 i = 0; i < batch; i++) {
      u8 *d = p->tx + 16 * ((p->tx_tail + i) % kRing);
      put32(d + 8, size | TXD_CMD_EOP | TXD_CMD_RS | (p->advanced ? 0x20300000u : 0));
      // RS asks for a status write-back, so the status dword is cleared before the descriptor is
      // used again.
      put32(d + 12, 0);
    }
    // Tail 1000 and a batch of 64 give 40. A batch must stay below 1024, or the tail lands where
    // it was and the ring looks empty.
    p->tx_tail = (p->tx_tail + batch) % kRing;
    writel(p->tx_tail, p->io + queue_block(true, 0) + Q_TAIL);
  }
  // The device work runs here on the calling thread, so its cost falls within the caller's timing.
  khost_run_devices();
}

void receive(Port *p, u32 batch) {
  if (p->bnx2) {
    using namespace nic::bnx2;
    for (u32 i = 0; i < batch; i++) {
      u16 at = p->rx_prod;
      // The low nine bits give each of the 512 entries a buffer of its own.
      bnx2_put_bd(bnx2_bd(p->rx, kBnx2RxPages, at), p->bufs_h + (u64)kBuf * (at & 0x1FF), kBuf,
                  BD_RX_START | BD_RX_END);
      p->rx_prod = bnx2_next(at);
      p->rx_bseq += kBuf;
    }
    writel(p->rx_prod, p->io + RX_DB_PROD);
    writel(p->rx_bseq, p->io + RX_DB_BSEQ);
  } else {
    // The write-back of the extended layouts covers the address: every buffer is posted again.
    for (u32 i = 0; i < batch; i++) {
      u32 at = (p->rx_tail + i) % kRing;
      u8 *d = p->rx + 16 * at;
      put_desc_addr(d, p->bufs_h + (u64)kBuf * at);
      // Clears the length and status left from the previous lap.
      memset(d + 8, 0, 8);
    }
    p->rx_tail = (p->rx_tail + batch) % kRing;
    writel(p->rx_tail, p->io + queue_block(false, 0) + Q_TAIL);
  }
  khost_run_devices();
}
}  // namespace nicb
