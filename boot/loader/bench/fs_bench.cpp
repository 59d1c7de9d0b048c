// File-system read throughput on the stand-in. Makes its own images (mkfs.fat and mtools,
// mke2fs, xorriso) in a temporary folder and reads files of 8 and 64 MiB through the file
// layer in 4096-byte requests and in one whole-file request. Per row: MB/s, pread_ratio
// (loader MB/s / pread MB/s of the same image, goal >= 0.5 whole), INT 13h calls per MB
// and calls_ratio (those / a raw 1 MiB-request read of the same unit, goal <= 1.2
// whole), and per MB the strategy calls, sectors moved, bounce copies and block-cache
// hits, misses and bypasses. Then the device calls to open a file in a 2000-entry FAT
// and a 5000-entry ext2 directory.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_io.h"
#include "bios/bioscd.h"
#include "bios/biosdisk.h"
#include "common/bcache.h"
#include "common/bootstrap.h"
#include "fs/file.h"
#include "sim.h"

namespace {

using ldrbench::seconds_since;

// Builds FAT, ext2 and ISO images with host tools, then measures how fast and with how many device
// calls the loader reads files from them. For each image main() first takes the call rate of a raw
// read, which row() then uses as the divisor for both files and both request sizes; open_calls()
// looks at directory lookups alone. Each measurement starts with machine(), which resets the
// loader and hooks the device's strategy function, takes the difference of two now() snapshots,
// and must end with unhook(). All shell work happens in the folder named here, so it has to be set
// first.
std::string dir;

void sh(const std::string &cmd)
{
    // With set -e the shell stops at the first failing command in the list, so a missing tool is
    // noticed here and not later as an unreadable image.
    if (std::system(("set -e; cd " + dir + "; " + cmd).c_str()) != 0) {
        fprintf(stderr, "fs_bench: failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

void make_images()
{
    char tmpl[] = "/tmp/fs_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        std::exit(1);
    }
    dir = tmpl;
    // Registered before the first command runs, so the folder is also removed when sh() gives up
    // through std::exit.
    std::atexit([] { std::system(("rm -rf " + dir).c_str()); });
    sh("mkdir src many; head -c 8M /dev/urandom > src/f8; head -c 64M /dev/urandom > src/f64;"
       "for i in $(seq 1 2000); do : > many/e$i; done; echo x > many/last");
    // The -s values are sectors per cluster: 1, 8 and 64 give clusters of 512 bytes, 4 KiB and 32
    // KiB. The last image is so large because FAT32 needs at least 65525 clusters: 2200000 KiB /
    // 32 KiB is 68750. Only fat-4k gets the large directory, which the open test in main() relies
    // on.
    sh("mkfs.fat -F 32 -s 1 -C fat-512.img 160000 >/dev/null; mkfs.fat -F 16 -s 8 -C fat-4k.img 160000 "
       ">/dev/null;"
       "mkfs.fat -F 32 -s 64 -C fat-32k.img 2200000 >/dev/null;"
       "for i in fat-512 fat-4k fat-32k; do mcopy -i $i.img src/f8 src/f64 ::; done;"
       "mcopy -s -i fat-4k.img many ::");
    // The large directory goes into a copy of src, which keeps it out of the ISO made from src
    // below. The 8192 inodes leave room for its 5001 files.
    sh("mkdir e2many; for i in $(seq 1 5000); do : > e2many/f$i; done; echo x > e2many/last;"
       "cp -a src e2src; mv e2many e2src/many;"
       "for b in 1024 2048 4096; do mke2fs -q -t ext2 -b $b -N 8192 -d e2src ext2-$b.img 160M; done");
    sh("xorriso -as mkisofs -quiet -R -o cd.iso src 2>/dev/null");
}

// Running totals at one moment; only the difference between two snapshots means anything, as
// strategy_calls is not reset between machines.
struct counts {
    uint64_t int13, sectors, strategy, bounce, hits, misses, bypasses;
};

uint64_t strategy_calls;
ldr::strategy_fn real_strategy;
// Stands in for the device's strategy function and passes each call on unchanged. There is one
// saved pointer for both devices, so only one of them may be hooked at a time.
int counting(void *d, int rw, int64_t blk, size_t size, void *buf, size_t *got)
{
    ++strategy_calls;
    return real_strategy(d, rw, blk, size, buf, got);
}

counts now()
{
    uint64_t n = 0;
    for (const auto &[name, v] : bsim::counters())
        if (name.size() == 8 && name.rfind("int13.", 0) == 0)
            n += v;
    // A CD sector holds 2048 bytes, so it counts as four 512-byte sectors and the column compares
    // across media. Bounce copies of the disk and CD drivers are added up, though a machine here
    // has just one of the two.
    return counts{n,
                  bsim::counter("int13.sectors") + bsim::counter("int13.cd_sectors") * 4,
                  strategy_calls,
                  ldr::bd_stats.bounce_copies + ldr::bc_stats.bounce_copies,
                  ldr::bcache.st.hits,
                  ldr::bcache.st.misses,
                  ldr::bcache.st.bypasses};
}

// A machine with the image as disk 0x80, or as the boot CD 0xE0.
void machine(const std::string &image, bool cd)
{
    std::string err;
    std::string cfg = (cd ? "cd 0xe0 path=" : "disk 0x80 path=") + dir + "/" + image + "\n";
    if (!bsim::reset(cfg, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        std::exit(1);
    }
    // Loader state is global and would carry over from the previous image, cached blocks included,
    // so it is reset before the cache and the driver start again.
    ldr::env_list = nullptr;
    ldr::heap_set(ldr::ptr_of(0x200000), ldr::ptr_of(0x600000));
    ldr::bcache = ldr::bcache_state{0, 0, nullptr, nullptr, nullptr, 0, -1, 0, {}};
    for (auto &s : ldr::file_slots)
        s = ldr::file_slot{};
    ldr::bcache_init(128, 512);
    ldr::bc_reset_for_tests();
    ldr::bd_stats = {};
    if (cd)
        ldr::bc_add(0xE0);
    else
        ldr::bd_init();
    ldr::dev_switch *sw = cd ? &ldr::cd_dev : &ldr::bios_disk;
    // If the hook were already in place, saving it as the real function would make counting() call
    // itself without end.
    if (sw->strategy != counting) {
        real_strategy = sw->strategy;
        sw->strategy = counting;
    }
}

// Needs the same cd value as the machine() call before it, or the saved function lands in the
// other device's switch.
void unhook(bool cd)
{
    ldr::dev_switch *sw = cd ? &ldr::cd_dev : &ldr::bios_disk;
    sw->strategy = real_strategy;
}

// INT 13h calls per MB of a raw read of the unit in 1 MiB requests.
double raw_calls_per_mb(const std::string &image, bool cd)
{
    machine(image, cd);
    int fd = ldr::open(cd ? "cd0:" : "disk0:", 0);
    std::vector<char> buf(1 << 20);
    counts c0 = now();
    // Sixteen requests of 1 MiB make the 16 MB that the result is divided by. Each image is larger
    // than that, as it holds the 8 and 64 MiB files.
    for (int i = 0; i < 16; ++i)
        ldr::read(fd, buf.data(), buf.size());
    ldr::close(fd);
    unhook(cd);
    return static_cast<double>(now().int13 - c0.int13) / 16;
}

void row(const char *kind, const std::string &image, bool cd, const char *file, size_t bytes, bool whole,
         double raw_per_mb)
{
    machine(image, cd);
    std::string path = std::string(cd ? "cd0:/" : "disk0:/") + file;
    // The buffer size is the request size. For a whole-file row the first read can take everything
    // and a second one finds the end.
    std::vector<char> buf(whole ? bytes : 4096);
    int fd = ldr::open(path.c_str(), 0);
    // The hook is taken out on this path too, because the next machine() may hook the other
    // device.
    if (fd < 0) {
        printf("%-8s %-4s open failed: error %d\n", kind, file, ldr::err_no);
        unhook(cd);
        return;
    }
    // Taken after the open, so the path lookup is not part of the row.
    counts c0 = now();
    auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    for (;;) {
        ldr::ssize n = ldr::read(fd, buf.data(), buf.size());
        // The end of the file and a read error both stop the loop; a file cut short by an error
        // shows up in the size check after the row.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    double s = seconds_since(t0);
    counts c = now();
    ldr::close(fd);
    unhook(cd);
    // Rates use the bytes really read, not the expected size. For example, 80 calls for 8 MB are
    // 10 per MB, and against a raw rate of 8 the calls_ratio is 1.25, just over the goal.
    double mb = static_cast<double>(got) / (1 << 20), mbs = mb / s;
    double calls = static_cast<double>(c.int13 - c0.int13) / mb;
    // The pread yardstick reads the first `got` bytes of the image, not the file's own blocks.
    // Here the ratio is loader speed over pread speed, so higher is better.
    printf("%-8s %-4s %-5s %8.1f  %5.2f%s  %7.1f  %5.2f%s  %7.1f %7.0f %6.1f %6.1f %6.1f %6.1f\n", kind, file,
           whole ? "whole" : "4096", mbs, mbs / ldrbench::pread_mb_s(dir + "/" + image, got),
           whole ? " (>=0.5)" : "        ", calls, calls / raw_per_mb, whole ? " (<=1.2)" : "        ",
           static_cast<double>(c.strategy - c0.strategy) / mb,
           static_cast<double>(c.sectors - c0.sectors) / mb, static_cast<double>(c.bounce - c0.bounce) / mb,
           static_cast<double>(c.hits - c0.hits) / mb, static_cast<double>(c.misses - c0.misses) / mb,
           static_cast<double>(c.bypasses - c0.bypasses) / mb);
    if (got != bytes)
        printf("         (read %zu of %zu bytes)\n", got, bytes);
}

void open_calls(const char *kind, const std::string &image, const char *path)
{
    machine(image, false);
    // The block cache is new at this point, so the figures are for a lookup that finds nothing
    // cached.
    counts c0 = now();
    int fd = ldr::open(path, 0);
    counts c = now();
    printf("open %-28s %-8s strategy calls %4llu, INT 13h calls %4llu%s\n", path, kind,
           static_cast<unsigned long long>(c.strategy - c0.strategy),
           static_cast<unsigned long long>(c.int13 - c0.int13), fd < 0 ? " (failed)" : "");
    if (fd >= 0)
        ldr::close(fd);
    unhook(false);
}

}  // namespace

int main()
{
    make_images();
    struct image {
        const char *kind, *name;
        bool cd;
    } images[] = {{"fat-512", "fat-512.img", false},   {"fat-4k", "fat-4k.img", false},
                  {"fat-32k", "fat-32k.img", false},   {"ext2-1k", "ext2-1024.img", false},
                  {"ext2-2k", "ext2-2048.img", false}, {"ext2-4k", "ext2-4096.img", false},
                  {"iso-cd", "cd.iso", true}};
    printf("%-8s %-4s %-5s %8s  %-13s  %7s  %-13s  %7s %7s %6s %6s %6s %6s\n", "volume", "file", "reads",
           "MB/s", "pread_ratio", "int13/MB", "calls_ratio", "strat/MB", "sect/MB", "bounce", "hits",
           "misses", "bypass");
    for (const image &im : images) {
        // Measured once per image and shared by its four rows.
        double raw = raw_calls_per_mb(im.name, im.cd);
        // The second character tells the names apart: f8 has an 8 there and f64 a 6. A further
        // file would need its own size here.
        for (const char *file : {"f8", "f64"})
            for (bool whole : {false, true})
                row(im.kind, im.name, im.cd, file, file[1] == '8' ? 8u << 20 : 64u << 20, whole, raw);
    }
    open_calls("fat-4k", "fat-4k.img", "disk0:/many/last");
    open_calls("ext2-1k", "ext2-1024.img", "disk0:/many/last");
    return 0;
}
