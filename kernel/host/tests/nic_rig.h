#pragma once
// A NIC port programmed through its registers by a test: receive and transmit rings in
// coherent memory and sixteen 2 KiB buffers (eight for receive, eight for transmit).
#include <cstring>
#include <vector>
#include "board/nic/nic_codecs.h"
#include "board/nic/nic_regs.h"
#include "linux/dma-mapping.h"
#include "linux/khost_nic.h"
#include "linux/pci.h"

namespace nicrig {
using namespace nic;

inline std::vector<u8> frame_of(size_t n, u8 seed) {
  std::vector<u8> f(n);
  for (size_t i = 0; i < n; i++) f[i] = (u8)(seed + i * 7);
  return f;
}

// One port with a receive and a transmit ring in coherent memory and eight 2 KiB buffers.
struct Rig {
  khost_nic *nic;
  struct pci_dev *pdev;
  u8 __iomem *io;
  void *ring_rx, *ring_tx, *bufs;
  dma_addr_t ring_rx_h, ring_tx_h, bufs_h;
  int q;
  Rig(khost_nic_family fam, int queues = 1, int queue = 0) : q(queue) {
    khost_nic_config cfg;
    cfg.family = fam;
    cfg.queues = queues;
    nic = khost_nic_create(cfg);
    pdev = khost_nic_pci(nic);
    io = (u8 __iomem *)pci_ioremap_bar(pdev, 0);
    ring_rx = dma_alloc_coherent(&pdev->dev, 4096, &ring_rx_h, GFP_KERNEL);
    ring_tx = dma_alloc_coherent(&pdev->dev, 4096, &ring_tx_h, GFP_KERNEL);
    bufs = dma_alloc_coherent(&pdev->dev, 16 * 2048, &bufs_h, GFP_KERNEL);
  }
  ~Rig() {
    dma_free_coherent(&pdev->dev, 4096, ring_rx, ring_rx_h);
    dma_free_coherent(&pdev->dev, 4096, ring_tx, ring_tx_h);
    dma_free_coherent(&pdev->dev, 16 * 2048, bufs, bufs_h);
    khost_nic_destroy(nic);
  }
  void w(u32 off, u32 v) { writel(v, io + off); }
  u32 r(u32 off) { return readl(io + off); }
  u8 *rxd(int i) { return (u8 *)ring_rx + 16 * i; }
  u8 *txd(int i) { return (u8 *)ring_tx + 16 * i; }
  u8 *buf(int i) { return (u8 *)bufs + 2048 * i; }
  void rx_up(int posted, u32 rctl_extra = 0) {
    for (int i = 0; i < 256; i++) put32(rxd(i), 0), put32(rxd(i) + 4, 0);
    for (int i = 0; i < 16; i++) {
      u64 a = bufs_h + 2048ULL * i;
      memcpy(rxd(i), &a, 8);
    }
    ring_up(false, ring_rx_h, posted);
    w(RCTL, RCTL_EN | rctl_extra);
  }
  void tx_up() {
    ring_up(true, ring_tx_h, 0);
    w(TCTL, TCTL_EN);
  }
  // A 256-descriptor ring at base, head 0, tail as given, enabled.
  void ring_up(bool tx, dma_addr_t base, u32 tail) {
    u32 b = queue_block(tx, q);
    w(b + Q_BAL, (u32)base);
    w(b + Q_BAH, (u32)(base >> 32));
    w(b + Q_LEN, 4096);
    if (!tx) w(b + Q_SRRCTL, 2);
    w(b + Q_HEAD, 0);
    w(b + Q_TAIL, tail);
    w(b + Q_DCTL, DCTL_ENABLE);
  }
  // Buffer i holds bytes; descriptor i sends them with the command bits.
  void post_tx(int i, const std::vector<u8> &bytes, u32 cmd, bool advanced) {
    memcpy(buf(8 + i), bytes.data(), bytes.size());
    u64 a = bufs_h + 2048ULL * (8 + i);
    memcpy(txd(i), &a, 8);
    put32(txd(i) + 8, (u32)bytes.size() | cmd | (advanced ? 0x20300000u : 0));
    put32(txd(i) + 12, 0);
  }
  u8 rx_status(int i, bool legacy) { return legacy ? rxd(i)[12] : rxd(i)[8]; }
  u16 rx_len(int i, bool legacy) {
    u16 v;
    memcpy(&v, rxd(i) + (legacy ? 8 : 12), 2);
    return v;
  }
};

}  // namespace nicrig
