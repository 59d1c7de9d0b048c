// copy_to_user of 4 KiB to 1 MiB through the modelled PTE walk, against memcpy into a host
// view of the same frames; and the cost of faulting a page in from kernel mode.
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>
#include "testing/harness.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/sched.h"
#include "linux/uaccess.h"

namespace {
ktest::Proc *proc;
constexpr size_t kMax = 1 << 20;
uint64_t buf_addr;
std::vector<char> src(kMax, 'x');

void setup() {
  if (proc) return;
  ktest::BootConfig cfg;
  cfg.console_level = 4;
  cfg.ram_mb = 256;
  ktest::Kernel::boot(cfg);
  proc = new ktest::Proc(ktest::Proc::spawn("bench"));
  buf_addr = proc->alloc(kMax);
  proc->write_mem(buf_addr, src.data(), kMax);  // faults every page in
}

void BM_CopyToUser(benchmark::State &state) {
  setup();
  size_t n = state.range(0);
  auto c0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    long left = proc->run([&] { return (long)copy_to_user((void __user *)buf_addr, src.data(), n); });
    benchmark::DoNotOptimize(left);
  }
  double copy_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  state.SetBytesProcessed(state.iterations() * n);
  // The same bytes by memcpy into a host view of the same frames, for the ratio.
  void *view = khost_user_view(proc->task()->mm, buf_addr, (n + 4095) / 4096);
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < state.iterations(); i++) {
    memcpy(view, src.data(), n);
    benchmark::ClobberMemory();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  khost_user_view_put(view);
  double memcpy_mbs = secs > 0 ? state.iterations() * (double)n / secs / 1e6 : 0;
  double copy_mbs = copy_secs > 0 ? state.iterations() * (double)n / copy_secs / 1e6 : 0;
  state.counters["copy_MB/s"] = copy_mbs;
  state.counters["memcpy_MB/s"] = memcpy_mbs;
  state.counters["memcpy/copy"] = copy_mbs > 0 ? memcpy_mbs / copy_mbs : 0;
}
BENCHMARK(BM_CopyToUser)->RangeMultiplier(4)->Range(4096, kMax);

void BM_FaultInPerPage(benchmark::State &state) {
  setup();
  const size_t pages = 256;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t a = proc->mmap(0, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    state.ResumeTiming();
    proc->run([&] {
      char b = 1;
      for (size_t i = 0; i < pages; i++) copy_to_user((void __user *)(a + i * 4096), &b, 1);
      return 0L;
    });
    state.PauseTiming();
    proc->munmap(a, pages * 4096);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * pages);
}
BENCHMARK(BM_FaultInPerPage);
}  // namespace

BENCHMARK_MAIN();
