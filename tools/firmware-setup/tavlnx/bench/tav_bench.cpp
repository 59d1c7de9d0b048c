// TAVLNX_64 figures: the HII checksum beside zlib's CRC-32 (the same
// table-driven shape), and NVAR store updates and lookups.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "nvar_builder.h"
#include "nvram.h"
#include "utilities.h"

namespace {

using namespace fw::tav;

// The fixed seed gives the same bytes on each call, so both checksums are measured on equal input.
std::vector<uint8_t> Database() {
  std::vector<uint8_t> db(1600000);
  std::mt19937 rng(1);
  for (auto& b : db) b = static_cast<uint8_t>(rng());
  return db;
}

void BM_HiiChecksum(benchmark::State& state) {
  auto db = Database();
  // The result is handed to DoNotOptimize because nothing else uses it, and the compiler could
  // otherwise drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(CalculateCRC_32(db.data(), static_cast<uint32_t>(db.size()), nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * db.size()));
}
BENCHMARK(BM_HiiChecksum);

void BM_ZlibCrc32(benchmark::State& state) {
  auto db = Database();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, db.data(), static_cast<uInt>(db.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * db.size()));
}
BENCHMARK(BM_ZlibCrc32);

// Both over the same bytes in one run: the checksum's time over zlib's.
void BM_ChecksumOverZlibRatio(benchmark::State& state) {
  auto db = Database();
  double ours = 0, zlib = 0;
  // The two checksums alternate within each iteration, so a change in processor speed during the
  // run affects both. Totals of 3 ms and 2 ms give a ratio of 1.5.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CalculateCRC_32(db.data(), static_cast<uint32_t>(db.size()), nullptr));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(crc32(0, db.data(), static_cast<uInt>(db.size())));
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    zlib += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["time_ratio"] = zlib > 0 ? ours / zlib : 0;
}
BENCHMARK(BM_ChecksumOverZlibRatio);

void BM_NvarUpdates(benchmark::State& state) {
  const auto g = fw::testkit::TestGuid(1);
  double seconds = 0;
  for (auto _ : state) {
    // Each iteration starts with a new store, so records do not pile up from one to the next.
    // Building it falls outside t0 and so outside us_per_update, though the library's own time
    // includes it. The NVAR code works on the builder's image, which must outlive the calls.
    fw::testkit::NvarBuilder b(65536, 0xFF);
    auto& img = b.image();
    auto t0 = std::chrono::steady_clock::now();
    nvar::NvramLibInit(img.data(), static_cast<uint32_t>(img.size()), 0xFF);
    // Twenty names take 50 writes each, with data of 16 to 63 bytes. "Vara" is written with 16
    // bytes at i = 0 and with 36 at i = 20, so most calls replace a variable, often with a
    // different size.
    for (int i = 0; i < 1000; ++i) {
      std::vector<uint8_t> data(16 + i % 48, static_cast<uint8_t>(i));
      std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'a' + i % 20));
      nvar::SetVariable(name.c_str(), &g, 3, static_cast<uint32_t>(data.size()), data.data());
    }
    // Compaction is inside the timed span, so its cost is spread over the 1000 updates.
    nvar::NvramCompact();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["us_per_update"] = seconds * 1e6 / (1000.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NvarUpdates)->Unit(benchmark::kMillisecond);

void BM_NvarLookups(benchmark::State& state) {
  fw::testkit::NvarBuilder b(65536, 0xFF);
  auto& img = b.image();
  nvar::NvramLibInit(img.data(), static_cast<uint32_t>(img.size()), 0xFF);
  std::vector<std::u16string> names;
  // Two letters keep the 300 names distinct: i = 27 gives "VariableBb" with GUID number 27. The
  // lookup loop must derive the GUID from i in the same way to find the variable.
  for (int i = 0; i < 300; ++i) {
    names.push_back(u"Variable" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                    std::u16string(1, static_cast<char16_t>(u'a' + i / 26)));
    const auto g = fw::testkit::TestGuid(static_cast<uint32_t>(i % 40));
    uint8_t d[32] = {};
    nvar::SetVariable(names.back().c_str(), &g, 3, sizeof d, d);
  }
  size_t i = 0;
  uint8_t out[32];
  for (auto _ : state) {
    const auto g = fw::testkit::TestGuid(static_cast<uint32_t>(i % 40));
    // The size is passed by pointer, so it is set to the full buffer again before each lookup.
    uint32_t size = sizeof out;
    benchmark::DoNotOptimize(nvar::GetVariable(names[i].c_str(), &g, nullptr, &size, out));
    // Wraps from 299 to 0, which keeps name and GUID paired as they were stored.
    i = (i + 1) % names.size();
  }
  state.counters["lookups_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NvarLookups);

}  // namespace

BENCHMARK_MAIN();
