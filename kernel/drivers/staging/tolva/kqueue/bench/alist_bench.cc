// alist against the plain bitmap allocator: mixed power-of-two allocations and frees on trees
// of 2^11 to 2^20 blocks. Prints ops/s of both and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "datamover/alist_reference.h"
#include "drivers/staging/tolva/kqueue/alist.h"
#include "testing/harness.h"

namespace {

// One fixed workload per size: allocations of 1 to 64 blocks and frees of held runs, half each.
struct Op {
  bool free;
  int count;      // run length of an allocation
  unsigned pick;  // which held run a free gives back
};

std::vector<Op> workload(int blocks) {
  std::mt19937 rng(static_cast<unsigned>(blocks));
  std::vector<Op> ops(4096);
  for (Op &op : ops) {
    op.free = rng() % 2 == 0;
    op.count = 1 << (rng() % 7);
    op.pick = rng();
  }
  return ops;
}

template <typename Alloc, typename Free>
void run_mix(benchmark::State &state, int blocks, Alloc &&alloc, Free &&free_run) {
  const std::vector<Op> ops = workload(blocks);
  struct Run {
    int blk, count;
  };
  std::vector<Run> held;
  // Untimed set-up: fill half of the blocks, then give back every other run, so that the
  // mix runs on a fragmented tree about a quarter full.
  std::mt19937 rng(static_cast<unsigned>(blocks) + 1);
  for (long used = 0; used < blocks / 2;) {
    int count = 1 << (rng() % 7);
    int blk = alloc(count);
    if (blk < 0) break;
    held.push_back({blk, count});
    used += count;
  }
  std::vector<Run> kept;
  for (size_t i = 0; i < held.size(); i++) {
    if (i % 2)
      free_run(held[i].blk, held[i].count);
    else
      kept.push_back(held[i]);
  }
  held.swap(kept);

  long done = 0;
  for (auto _ : state) {
    for (const Op &op : ops) {
      if (op.free && !held.empty()) {
        size_t k = op.pick % held.size();
        free_run(held[k].blk, held[k].count);
        held[k] = held.back();
        held.pop_back();
      } else {
        int blk = alloc(op.count);
        if (blk >= 0) held.push_back({blk, op.count});
      }
      done++;
    }
  }
  for (const Run &r : held) free_run(r.blk, r.count);
  state.SetItemsProcessed(done);
}

void BM_alist(benchmark::State &state) {
  int blocks = static_cast<int>(state.range(0));
  struct alist *bl = alist_create(blocks, GFP_KERNEL);
  alist_free(bl, 0, blocks);
  run_mix(
      state, blocks, [&](int n) { return alist_alloc(bl, n); }, [&](int b, int n) { alist_free(bl, b, n); });
  alist_destroy(bl);
}

void BM_reference(benchmark::State &state) {
  int blocks = static_cast<int>(state.range(0));
  RefAlist ref(blocks, ref_alist_span(blocks));
  ref.free(0, blocks);
  run_mix(
      state, blocks, [&](int n) { return ref.alloc(n); }, [&](int b, int n) { ref.free(b, n); });
}

BENCHMARK(BM_alist)->RangeMultiplier(8)->Range(1 << 11, 1 << 20);
BENCHMARK(BM_reference)->RangeMultiplier(8)->Range(1 << 11, 1 << 20);

// Console output plus a closing table of ops/s per size and the ratio alist / reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      std::string name = run.benchmark_name();
      auto slash = name.find('/');
      auto it = run.counters.find("items_per_second");
      if (slash == std::string::npos || it == run.counters.end()) continue;
      rates_[std::stol(name.substr(slash + 1))][name.substr(0, slash)] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%10s %16s %16s %10s\n", "blocks", "alist ops/s", "reference ops/s", "ratio");
    for (auto &[blocks, rate] : rates_) {
      double a = rate["BM_alist"], r = rate["BM_reference"];
      std::printf("%10ld %16.0f %16.0f %10.1f\n", blocks, a, r, r > 0 ? a / r : 0.0);
    }
  }

 private:
  std::map<long, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ktest::BootConfig cfg;
  cfg.initcalls_skip = {"cs_module_init"};
  ktest::Kernel::boot(cfg);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ktest::Kernel::halt();
  return 0;
}
