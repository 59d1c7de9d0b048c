// Engine-only transmit and receive per codec, for 64- and 1514-byte frames in batches of 1,
// 64 and 512, with the DMA checker on and off: frames per second on one host thread.
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>
#include "testing/harness.h"
#include "board/nic/bench/nic_baseline.h"
#include "linux/khost_dma.h"
#include "linux/khost_nic.h"
#include "linux/pci.h"

namespace {
nicb::Port *ports[3];
const khost_nic_family kFamilies[] = {KHOST_NIC_E1000, KHOST_NIC_E1000E, KHOST_NIC_IGB};

nicb::Port *port(int codec) {
  static bool booted = false;
  if (!booted) {
    ktest::BootConfig cfg;
    cfg.console_level = 4;
    cfg.ram_mb = 256;
    ktest::Kernel::boot(cfg);
    booted = true;
  }
  if (!ports[codec]) ports[codec] = nicb::port_create(kFamilies[codec], PCI_DEVFN(codec + 1, 0), 0);
  return ports[codec];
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
  nicb::Port *p = port((int)state.range(0));
  u32 size = (u32)state.range(1), batch = (u32)state.range(2);
  khost_dma_check(state.range(3) != 0);
  long frames = 0;
  for (auto _ : state) {
    nicb::transmit(p, size, batch);
    state.PauseTiming();
    khost_nic_capture(nicb::port_nic(p), true);
    state.ResumeTiming();
    frames += batch;
  }
  khost_dma_check(true);
  report(state, frames);
}

void BM_Receive(benchmark::State &state) {
  nicb::Port *p = port((int)state.range(0));
  u32 size = (u32)state.range(1), batch = (u32)state.range(2);
  khost_dma_check(state.range(3) != 0);
  std::vector<u8> frame(size, 0x5a);
  long frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (u32 i = 0; i < batch; i++) khost_nic_inject(nicb::port_nic(p), 0, frame);
    state.ResumeTiming();
    nicb::receive(p, batch);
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
