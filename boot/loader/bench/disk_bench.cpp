// Disk read throughput of the loader on the stand-in against pread of the same image:
// raw sequential reads of disk0: in 8 KiB requests (through the block cache) and 64 KiB
// requests (past it), and 4 KiB reads of a file through testfs. Prints MB/s, the ratio
// to pread, and per MB the INT 13h calls, sectors moved, bounce copies and cache
// hits, misses and bypasses.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bios/biosdisk.h"
#include "common/bcache.h"
#include "fs/file.h"
#include "sim.h"
#include "testfs.h"

namespace {

// Times sequential reads through the loader on a simulated machine and compares them with host
// preads of the same temporary image. Each benchmark calls machine() for a fresh loader state,
// opens its unit or file, notes the counters, runs its timed loop and hands the differences to
// report(). The image is built on first use and shared by the later runs in the process. Because
// the loader's state lives in globals, nothing may be measured before machine() has reset it.
constexpr size_t IMAGE_BYTES = 64u << 20;
constexpr size_t FILE_BYTES = 16u << 20;

std::string image_path;

void make_image()
{
    // The benchmark library may call a benchmark function several times while it settles on an
    // iteration count, so the image is kept between calls.
    if (!image_path.empty())
        return;
    char tmpl[] = "/tmp/disk_bench.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        perror("mkstemp");
        std::exit(1);
    }
    // Set before the exit handler is registered, since the handler reads it. A failed write below
    // leaves through std::exit, which also removes the file.
    image_path = tmpl;
    std::atexit([] { unlink(image_path.c_str()); });
    std::vector<unsigned char> chunk(1 << 20);
    // The shifted term makes neighbouring 512-byte sectors differ: 512 * 7 is a multiple of 256,
    // so without it each sector would start with the same byte. Sector 0 starts with 0 and sector
    // 1 with 1.
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    for (size_t at = 0; at < IMAGE_BYTES; at += chunk.size())
        if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) < 0) {
            perror("pwrite");
            std::exit(1);
        }
    close(fd);
}

void machine()
{
    make_image();
    std::string err;
    if (!bsim::reset("disk 0x80 path=" + image_path + "\n", &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        std::exit(1);
    }
    // The loader's globals outlive a benchmark call, so the environment list, heap range, block
    // cache and file slots are put back by hand before the cache and the disk driver are set up
    // again.
    ldr::env_list = nullptr;
    ldr::heap_set(ldr::ptr_of(0x200000), ldr::ptr_of(0x600000));
    ldr::bcache = ldr::bcache_state{0, 0, nullptr, nullptr, nullptr, 0, -1, 0, {}};
    for (auto &s : ldr::file_slots)
        s = ldr::file_slot{};
    ldr::bcache_init(128, 512);
    ldr::bd_init();
    // Cleared after bd_init, because report() takes the bounce count as it stands, without a
    // starting value to subtract.
    ldr::bd_stats = {};
}

uint64_t int13_calls()
{
    uint64_t n = 0;
    for (const auto &[name, v] : bsim::counters())
        if (name.size() == 8 && name.rfind("int13.", 0) == 0)  // int13.XX, per AH
            n += v;
    return n;
}

double pread_seconds(size_t request, size_t total)
{
    int fd = ::open(image_path.c_str(), O_RDONLY);
    std::vector<char> buf(request);
    auto t0 = std::chrono::steady_clock::now();
    // The offset wraps at the end of the image because a run may read more than 64 MiB in all. The
    // request sizes in use divide the image size, so no pread crosses the end.
    for (size_t at = 0; at < total; at += request)
        benchmark::DoNotOptimize(pread(fd, buf.data(), request, static_cast<off_t>(at % IMAGE_BYTES)));
    auto t1 = std::chrono::steady_clock::now();
    ::close(fd);
    return std::chrono::duration<double>(t1 - t0).count();
}

void report(benchmark::State &state, size_t request, size_t bytes, double seconds, uint64_t calls0,
            uint64_t sectors0, const ldr::bcache_stats &c0)
{
    double mb = static_cast<double>(bytes) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB/s"] = mb / seconds;
    // The baseline repeats the same request size and byte total, after the loader's loop has been
    // timed.
    double base = pread_seconds(request, bytes);
    state.counters["pread_MB/s"] = mb / base;
    // This is loader time over pread time, so lower is better: 0.2 s against 0.1 s gives 2.0.
    state.counters["ratio"] = seconds / base;
    state.counters["int13/MB"] = static_cast<double>(int13_calls() - calls0) / mb;
    state.counters["sectors/MB"] = static_cast<double>(bsim::counter("int13.sectors") - sectors0) / mb;
    state.counters["bounce/MB"] = static_cast<double>(ldr::bd_stats.bounce_copies) / mb;
    state.counters["hits/MB"] = (ldr::bcache.st.hits - c0.hits) / mb;
    state.counters["misses/MB"] = (ldr::bcache.st.misses - c0.misses) / mb;
    state.counters["bypasses/MB"] = (ldr::bcache.st.bypasses - c0.bypasses) / mb;
}

void BM_RawSequential(benchmark::State &state)
{
    size_t request = static_cast<size_t>(state.range(0));
    machine();
    int fd = ldr::open("disk0:", 0);
    auto *buf = static_cast<char *>(ldr::mem_alloc(request));
    // Noted after the open, so that the calls it needed do not count as reading.
    uint64_t calls0 = int13_calls(), sectors0 = bsim::counter("int13.sectors");
    ldr::bcache_stats c0 = ldr::bcache.st;
    size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Whence 1 with offset 0 asks for the current position. When a full request no longer
        // fits, reading restarts at 0; with 8 KiB requests that is after 8192 reads. A short read
        // can thus be treated as a failure below.
        if (static_cast<size_t>(ldr::lseek(fd, 0, 1)) + request > IMAGE_BYTES)
            ldr::lseek(fd, 0, 0);
        if (ldr::read(fd, buf, request) != static_cast<ldr::ssize>(request))
            state.SkipWithError("read failed");
        bytes += request;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, request, bytes, seconds, calls0, sectors0, c0);
    ldr::mem_free(buf);
    ldr::close(fd);
}
BENCHMARK(BM_RawSequential)->Arg(8 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_TestfsReads(benchmark::State &state)
{
    constexpr size_t request = 4 << 10;
    machine();
    // A testfs header over the image's first sectors: one file of FILE_BYTES.
    std::string head = ldrtest::testfs_image({{"big", std::string(1, 'x')}}).substr(0, 512);
    // The header is made for a one-byte file and cut to 512 bytes, then the size in it is raised
    // to 16 MiB. The file's contents are then whatever the image already holds, and no 16 MiB
    // string has to be built.
    uint32_t size = FILE_BYTES;
    std::memcpy(&head[12 + 36], &size, 4);
    if (!ldrtest::write_testfs("disk0:", head))
        state.SkipWithError("cannot write the testfs header");
    int fd = ldr::open("disk0:/big", 0);
    auto *buf = static_cast<char *>(ldr::mem_alloc(request));
    uint64_t calls0 = int13_calls(), sectors0 = bsim::counter("int13.sectors");
    ldr::bcache_stats c0 = ldr::bcache.st;
    // Cleared once more, so that bounce copies from writing the header and opening the file are
    // left out.
    ldr::bd_stats = {};
    size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ldr::ssize n = ldr::read(fd, buf, request);
        // Zero means the end of the file, reached after 4096 full requests. The iteration then
        // rewinds and reads again, so that it still moves data.
        if (n == 0) {
            ldr::lseek(fd, 0, 0);
            n = ldr::read(fd, buf, request);
        }
        if (n <= 0)
            state.SkipWithError("read failed");
        bytes += static_cast<size_t>(n);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, request, bytes, seconds, calls0, sectors0, c0);
    ldr::mem_free(buf);
    ldr::close(fd);
}
BENCHMARK(BM_TestfsReads)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
