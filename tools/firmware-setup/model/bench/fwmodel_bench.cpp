// SMI throughput of the firmware model: GetVariable of one 64-byte variable
// among 1,000, and 4036-byte copies (function 0x500), the latter also as a
// ratio against a plain memcpy of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "driver_cases.h"
#include "model_platform.h"
#include "scratch.h"

namespace fw::model {
namespace {

// Goes through memcpy so that p needs no alignment; the value lands in host byte order.
void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Sets up a loaded driver, an open device node and one 4096-byte buffer, reachable as phys for the
// firmware and as p for the benchmark. The module is loaded before mknod reads os->major, and
// scratch is declared before os so that it is destroyed after it.
struct Bench {
  Scratch scratch;
  std::unique_ptr<ModelPlatform> os;
  int fd = -1;
  uint32_t phys = 0;
  uint8_t* p = nullptr;

  Bench() {
    os = std::make_unique<ModelPlatform>(scratch.sub("root"), "");
    os->makeStandardTree();
    os->setModuleLoaded(true);
    os->mknod("/dev/orvfl", 020600, static_cast<uint32_t>(os->major), 0);
    fd = os->openNode("/dev/orvfl", O_RDWR);
    VEDURIRU_ALLOC a{};
    cases::Alloc(*os, fd, 4096, &a);
    phys = static_cast<uint32_t>(a.kphysadd);
    p = os->fw().translate(phys, 4096);
  }
};

void BM_GetVariableAmong1000(benchmark::State& state) {
  Bench b;
  auto& fwm = b.os->fw();
  // Taken as a copy, because the clear below destroys the variable it comes from.
  Guid g = fwm.vars[2].guid;
  fwm.vars.clear();
  for (int i = 0; i < 1000; ++i) {
    std::u16string name = u"Var";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    // The fill byte is i cut to eight bits, so Var500 holds 64 bytes of 244.
    fwm.vars.push_back({g, name, 7, std::vector<uint8_t>(64, static_cast<uint8_t>(i))});
  }
  const std::u16string name = u"Var500";
  // The name starts at 80 and takes two bytes per character plus a terminator: 80 + 2 * 7 = 94 for
  // Var500.
  uint32_t dataAt = 80 + 2 * static_cast<uint32_t>(name.size() + 1);
  for (auto _ : state) {
    // Wipes the previous answer, which ends at 94 + 64 = 158, and supplies the name's terminator,
    // since the loop below copies only the six characters.
    std::memset(b.p, 0, 256);
    wr32(b.p, 0x100);
    wr32(b.p + 4, b.phys + 48);
    wr32(b.p + 24, 1);
    std::memcpy(b.p + 48, g.b.data(), 16);
    wr32(b.p + 64, b.phys + 80);
    wr32(b.p + 72, 512);
    wr32(b.p + 76, b.phys + dataAt);
    for (size_t i = 0; i < name.size(); ++i) std::memcpy(b.p + 80 + 2 * i, &name[i], 2);
    b.os->smiOut(0xB2, 0xEF, b.phys, b.phys, 0);
    benchmark::DoNotOptimize(b.p[dataAt]);
    // Bounds the journal, so that its memory does not build up over a long run.
    if (fwm.journal.size() > 4096) fwm.journal.clear();
  }
  state.counters["SMIs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetVariableAmong1000);

void BM_Copy4036(benchmark::State& state) {
  Bench b;
  auto& fwm = b.os->fw();
  uint32_t src = fwm.knobs.hiiPhys;
  for (auto _ : state) {
    // The request sits behind the copy target: data fills bytes 0 to 4035, the request starts at
    // 4036, and its source, destination and length words occupy 4084 to 4095. The page is used to
    // its last byte and the copy does not overwrite its own request.
    wr32(b.p + 4036, 0x500);
    wr32(b.p + 4040, b.phys + 4084);
    wr32(b.p + 4084, src);
    wr32(b.p + 4088, b.phys);
    wr32(b.p + 4092, 4036);
    b.os->smiOut(0xB2, 0xEF, b.phys + 4036, b.phys + 4036, 0);
    benchmark::DoNotOptimize(b.p[0]);
    if (fwm.journal.size() > 4096) fwm.journal.clear();
  }
  state.counters["SMIs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4036);
}
BENCHMARK(BM_Copy4036);

void BM_Memcpy4036(benchmark::State& state) {
  std::vector<uint8_t> a(4036, 1), c(4036);
  for (auto _ : state) {
    std::memcpy(c.data(), a.data(), 4036);
    benchmark::DoNotOptimize(c.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the repeated
    // memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4036);
}
BENCHMARK(BM_Memcpy4036);

// The 0x500 round trip as a multiple of a plain memcpy of 4036 bytes.
void BM_Copy4036RatioToMemcpy(benchmark::State& state) {
  Bench b;
  uint32_t src = b.os->fw().knobs.hiiPhys;
  std::vector<uint8_t> a(4036, 1), c(4036);
  double smiNs = 0, cpyNs = 0;
  for (auto _ : state) {
    // Each iteration times 2000 rounds of both kinds with its own clock reads, because the
    // framework's timer would lump the two together. With 20 iterations that makes 40,000 copies
    // of each.
    constexpr int kRounds = 2000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      wr32(b.p + 4036, 0x500);
      wr32(b.p + 4040, b.phys + 4084);
      wr32(b.p + 4084, src);
      wr32(b.p + 4088, b.phys);
      wr32(b.p + 4092, 4036);
      b.os->smiOut(0xB2, 0xEF, b.phys + 4036, b.phys + 4036, 0);
      benchmark::DoNotOptimize(b.p[0]);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      std::memcpy(c.data(), a.data(), 4036);
      benchmark::DoNotOptimize(c.data());
      benchmark::ClobberMemory();
    }
    auto t2 = std::chrono::steady_clock::now();
    smiNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    cpyNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    // Done after t2, so the cost of clearing falls in neither measured span.
    b.os->fw().journal.clear();
  }
  // Divides the summed times, so it is a ratio of totals and not an average of per-iteration
  // ratios.
  state.counters["ratio"] = cpyNs > 0 ? smiNs / cpyNs : 0;
}
BENCHMARK(BM_Copy4036RatioToMemcpy)->Iterations(20);

}  // namespace
}  // namespace fw::model

BENCHMARK_MAIN();
