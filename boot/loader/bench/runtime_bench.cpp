// Runtime costs: the loader's sprintf against the C library's, its heap against
// malloc, and environment lookups at two sizes. Prints the figures, then the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bios/platform.h"
#include "common/loader.h"
#include "sim.h"

namespace {

// Times the loader's string formatting, heap and environment code beside the C library's in one
// process, with Google Benchmark. Each format benchmark passes its own callable to a shared
// switch, so both sides format the same arguments; the two heap benchmarks likewise replay one
// plan. The loader heap and environment benchmarks first set up the simulated machine, once per
// process. The reporter keeps each run's time under its name, and main looks the names up
// afterwards to print the ratios.
constexpr int kFormats = 12;

template <typename F>
int format_case(int i, char *buf, F f)
{
    // Cases 0 to 10 and the default make the 12 of kFormats. A case added here needs kFormats
    // raised too, or no benchmark is registered for it.
    switch (i) {
    case 0: return f(buf, "%d", 123456);
    case 1: return f(buf, "%s", "a plain string of text");
    case 2: return f(buf, "%08x", 0xdeadbeefu);
    case 3: return f(buf, "%-10s|%5d", "left", -42);
    case 4: return f(buf, "%llu", 18446744073709551615ULL);
    case 5: return f(buf, "%#o %#x", 8, 255);
    case 6: return f(buf, "%c%c%c", 'a', 'b', 'c');
    case 7: return f(buf, "BIOS %ukB/%ukB available memory\n", 639u, 260992u);
    case 8: return f(buf, "%.3s", "abcdef");
    case 9: return f(buf, "%hhd %hd %ld", 1, 2, 3L);
    case 10: return f(buf, "%10.4d", 77);
    default: return f(buf, "%s=%s\n", "autoboot_delay", "10");
    }
}

void machine()
{
    // Google Benchmark may enter a benchmark function several times while it settles the iteration
    // count; the flag keeps those entries from resetting the machine and its heap.
    static bool ready = false;
    if (ready)
        return;
    bsim::reset("");
    ldr::heap_set(ldr::ptr_of(0x200000), ldr::ptr_of(0x8000000));
    ready = true;
}

void BM_loader_sprintf(benchmark::State &st)
{
    char buf[256];
    int i = static_cast<int>(st.range(0));
    for (auto _ : st) {
        format_case(i, buf, [](char *b, const char *f, auto... a) {
            benchmark::DoNotOptimize(f);
            return ldr::sprintf(b, f, a...);
        });
        benchmark::DoNotOptimize(buf);
    }
}

void BM_libc_snprintf(benchmark::State &st)
{
    char buf[256];
    int i = static_cast<int>(st.range(0));
    for (auto _ : st) {
        format_case(i, buf, [](char *b, const char *f, auto... a) {
            benchmark::DoNotOptimize(f);  // keep the C library from folding the format
            return std::snprintf(b, 256, f, a...);
        });
        benchmark::DoNotOptimize(buf);
    }
}

template <typename Alloc, typename Free>
void churn(benchmark::State &st, Alloc alloc, Free release)
{
    // The fixed seed gives both allocators the same sequence, and drawing it before the timed loop
    // keeps the generator's cost out of the figure.
    std::mt19937 rng(1);
    std::vector<void *> slots(512, nullptr);
    std::vector<uint32_t> plan(1 << 16);
    for (auto &p : plan)
        p = rng();
    size_t k = 0;
    for (auto _ : st) {
        // The mask wraps the index because the plan's 65536 entries are a power of two: k = 65536
        // reads entry 0 again.
        uint32_t r = plan[k++ & (plan.size() - 1)];
        void *&s = slots[r % slots.size()];
        if (s) {
            release(s);
            s = nullptr;
        } else {
            // Slot and size come from different bits of r: 0x00300005 picks slot 5 and asks for 16
            // + 3 = 19 bytes. Sizes run from 16 to 527.
            s = alloc(16 + (r >> 20) % 512);
            benchmark::DoNotOptimize(s);
        }
    }
    // Blocks still held are released after timing ends, so the next run does not start with a
    // fuller heap.
    for (void *&s : slots)
        if (s)
            release(s);
}

void BM_loader_heap_churn(benchmark::State &st)
{
    machine();
    churn(
        st, [](size_t n) { return ldr::mem_alloc(n); }, [](void *p) { ldr::mem_free(p); });
}

void BM_malloc_churn(benchmark::State &st)
{
    churn(
        st, [](size_t n) { return std::malloc(n); }, [](void *p) { std::free(p); });
}

void BM_var_set_get(benchmark::State &st)
{
    machine();
    ldr::env_list = nullptr;  // a fresh list; the old one stays in the bench heap
    int n = static_cast<int>(st.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        char name[32];
        // 7919 shares no factor with 10000, so the names stay distinct up to 10000 variables yet
        // come out of order: i = 2 gives var_5838.
        std::snprintf(name, sizeof name, "var_%04d", i * 7919 % 10000);
        names.push_back(name);
        ldr::var_set(name, "value", 1);
    }
    std::mt19937 rng(3);
    for (auto _ : st) {
        const std::string &name = names[rng() % names.size()];
        ldr::var_set(name.c_str(), "other", 1);
        benchmark::DoNotOptimize(ldr::var_get(name.c_str()));
    }
}

BENCHMARK(BM_loader_sprintf)->DenseRange(0, kFormats - 1);
BENCHMARK(BM_libc_snprintf)->DenseRange(0, kFormats - 1);
BENCHMARK(BM_loader_heap_churn);
BENCHMARK(BM_malloc_churn);
BENCHMARK(BM_var_set_get)->Arg(50)->Arg(500);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    // Stores each time by benchmark name before the normal console output; a later run of the same
    // name replaces the earlier one.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // A benchmark that a filter left out has no entry and reads as 0, which the ratio lines test
    // for before dividing.
    auto get = [&](const std::string &k) {
        auto it = rep.ns.find(k);
        return it == rep.ns.end() ? 0.0 : it->second;
    };
    std::printf("\nformat   loader ns   libc ns   ratio\n");
    for (int i = 0; i < kFormats; ++i) {
        double a = get("BM_loader_sprintf/" + std::to_string(i)),
               b = get("BM_libc_snprintf/" + std::to_string(i));
        if (a > 0 && b > 0)
            std::printf("%6d %11.1f %9.1f %7.2f\n", i, a, b, a / b);
    }
    double h = get("BM_loader_heap_churn"), m = get("BM_malloc_churn");
    if (h > 0 && m > 0)
        std::printf("heap churn: loader %.1f ns, malloc %.1f ns, ratio %.2f\n", h, m, h / m);
    std::printf("var_set+var_get: %.1f ns at 50 variables, %.1f ns at 500\n", get("BM_var_set_get/50"),
                get("BM_var_set_get/500"));
    benchmark::Shutdown();
}
