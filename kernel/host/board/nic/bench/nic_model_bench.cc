// Engine-only transmit and receive per codec, for 64- and 1514-byte frames in batches of 1,
// 64 and 512, with the DMA checker on and off: frames per second on one host thread.
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>
#include "testing/harness.h"
#include "board/nic/nic_codecs.h"
#include "board/nic/nic_regs.h"
#include "linux/dma-mapping.h"
#include "linux/khost_dev.h"
#include "linux/khost_dma.h"
#include "linux/khost_nic.h"
#include "linux/pci.h"

namespace {
using namespace nic;
constexpr int kRing = 1024, kBuf = 2048;

struct Port {
  khost_nic *nic = nullptr;
  struct pci_dev *pdev;
  u8 __iomem *io;
  u8 *rx, *tx, *bufs;
  dma_addr_t rx_h, tx_h, bufs_h;
  u32 rx_tail = 0, tx_tail = 0;
};
Port ports[3];
const khost_nic_family kFamilies[] = {KHOST_NIC_E1000, KHOST_NIC_E1000E, KHOST_NIC_IGB};

Port &port(int codec) {
  static bool booted = false;
  if (!booted) {
    ktest::BootConfig cfg;
    cfg.console_level = 4;
    cfg.ram_mb = 256;
    ktest::Kernel::boot(cfg);
    booted = true;
  }
  Port &p = ports[codec];
  if (p.nic) return p;
  khost_nic_config cfg;
  cfg.family = kFamilies[codec];
  cfg.devfn = PCI_DEVFN(codec + 1, 0);
  cfg.access_ns = 0;
  p.nic = khost_nic_create(cfg);
  p.pdev = khost_nic_pci(p.nic);
  p.io = (u8 __iomem *)pci_ioremap_bar(p.pdev, 0);
  p.rx = (u8 *)dma_alloc_coherent(&p.pdev->dev, 16 * kRing, &p.rx_h, GFP_KERNEL);
  p.tx = (u8 *)dma_alloc_coherent(&p.pdev->dev, 16 * kRing, &p.tx_h, GFP_KERNEL);
  p.bufs = (u8 *)dma_alloc_coherent(&p.pdev->dev, (size_t)kBuf * kRing, &p.bufs_h, GFP_KERNEL);
  for (int i = 0; i < kRing; i++) {
    u64 a = p.bufs_h + (u64)kBuf * i;
    memcpy(p.rx + 16 * i, &a, 8);
    memcpy(p.tx + 16 * i, &a, 8);
  }
  for (bool t : {false, true}) {
    u32 b = queue_block(t, 0);
    dma_addr_t h = t ? p.tx_h : p.rx_h;
    writel((u32)h, p.io + b + Q_BAL);
    writel((u32)(h >> 32), p.io + b + Q_BAH);
    writel(16 * kRing, p.io + b + Q_LEN);
    writel(2, p.io + b + Q_SRRCTL);
    writel(DCTL_ENABLE, p.io + b + Q_DCTL);
  }
  writel(RCTL_EN | RCTL_SECRC, p.io + RCTL);
  writel(TCTL_EN, p.io + TCTL);
  return p;
}

void report(benchmark::State &state, long frames) {
  state.SetItemsProcessed(frames);
  state.counters["Mpps"] = benchmark::Counter((double)frames / 1e6, benchmark::Counter::kIsRate);
  // Inverted rate of frames per 10^9: nanoseconds of processing time per frame.
  state.counters["ns_per_frame"] =
      benchmark::Counter((double)frames / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: codec, frame size, batch, checker on.
void BM_Transmit(benchmark::State &state) {
  Port &p = port((int)state.range(0));
  u32 size = (u32)state.range(1), batch = (u32)state.range(2);
  khost_dma_check(state.range(3) != 0);
  bool adv = state.range(0) == 2;
  long frames = 0;
  for (auto _ : state) {
    for (u32 i = 0; i < batch; i++) {
      u8 *d = p.tx + 16 * ((p.tx_tail + i) % kRing);
      put32(d + 8, size | TXD_CMD_EOP | TXD_CMD_RS | (adv ? 0x20300000u : 0));
      put32(d + 12, 0);
    }
    p.tx_tail = (p.tx_tail + batch) % kRing;
    writel(p.tx_tail, p.io + queue_block(true, 0) + Q_TAIL);
    khost_run_devices();
    state.PauseTiming();
    khost_nic_capture(p.nic, true);
    state.ResumeTiming();
    frames += batch;
  }
  khost_dma_check(true);
  report(state, frames);
}

void BM_Receive(benchmark::State &state) {
  Port &p = port((int)state.range(0));
  u32 size = (u32)state.range(1), batch = (u32)state.range(2);
  khost_dma_check(state.range(3) != 0);
  std::vector<u8> frame(size, 0x5a);
  long frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (u32 i = 0; i < batch; i++) khost_nic_inject(p.nic, 0, frame);
    state.ResumeTiming();
    p.rx_tail = (p.rx_tail + batch) % kRing;
    writel(p.rx_tail ? p.rx_tail : kRing - 1, p.io + queue_block(false, 0) + Q_TAIL);
    khost_run_devices();
    frames += batch;
  }
  khost_dma_check(true);
  report(state, frames);
}

void args(benchmark::internal::Benchmark *b) {
  for (int codec = 0; codec < 3; codec++)
    for (int size : {64, 1514})
      for (int batch : {1, 64, 512})
        for (int check : {1, 0}) b->Args({codec, size, batch, check});
  b->ArgNames({"codec", "bytes", "batch", "dma_check"});
}
BENCHMARK(BM_Transmit)->Apply(args);
BENCHMARK(BM_Receive)->Apply(args);
}  // namespace

BENCHMARK_MAIN();
