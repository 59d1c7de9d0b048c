// Loading Linux on the stand-in. First MD5 against OpenSSL's EVP MD5 and the package
// descrambling against memcpy of the same bytes (MB/s and their ratio). Then `load` of the
// level-2 image package (each part in one loader_readin) and of the bzImage plus initrd
// (4096-byte chunks) from the FAT and ext2 partitions and the ISO that the Linux fixture
// maker writes. Per row: MB/s, pread_ratio (loader MB/s / pread MB/s of the same image in
// this run, goal >= 0.5 on whole-file reads) and calls_ratio (INT 13h calls per MB / those
// of a raw 1 MiB-request read of the same unit in this run, goal <= 1.2 on whole-file
// reads).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_io.h"
#include "bios/bioscd.h"
#include "bios/biosmem.h"
#include "common/bootstrap.h"
#include "common/md5.h"
#include "common/module.h"
#include "do_dloader/linux.h"
#include "machine.h"

namespace {

using ldrbench::seconds_since;

std::string dir;

uint64_t int13_calls()
{
    uint64_t n = 0;
    for (const auto &[name, v] : bsim::counters())
        if (name.size() == 8 && name.rfind("int13.", 0) == 0)
            n += v;
    return n;
}

void digest_rows()
{
    std::vector<unsigned char> data(64u << 20), copy(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    double mb = static_cast<double>(data.size()) / (1 << 20);
    auto t0 = std::chrono::steady_clock::now();
    ldr::md5_ctx c;
    unsigned char out[16];
    ldr::md5_init(&c);
    ldr::md5_update(&c, data.data(), data.size());
    ldr::md5_final(&c, out);
    double ours = mb / seconds_since(t0);
    unsigned int n;
    t0 = std::chrono::steady_clock::now();
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    double evp = mb / seconds_since(t0);
    printf("md5          %8.1f MB/s   OpenSSL EVP MD5 %8.1f MB/s   ratio %.2f\n", ours, evp, ours / evp);
    t0 = std::chrono::steady_clock::now();
    ldr::pkg_descramble(1024, data.data(), data.size());
    double ds = mb / seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), data.data(), data.size());
    double mc = mb / seconds_since(t0);
    printf("descramble   %8.1f MB/s   memcpy          %8.1f MB/s   ratio %.2f\n", ds, mc, ds / mc);
}

std::string config_of(const char *medium)
{
    std::string disk = "disk 0x80 path=" + dir + "/linux-disk.img\n";
    if (std::string(medium) == "iso")
        return "cd 0xe0 path=" + dir + "/linux.iso\n" + disk;
    return disk;
}

void machine(const char *medium)
{
    std::string err;
    if (!ldrtest::reset_machine(config_of(medium), true, &err) || !ldrtest::reset_disks()) {
        fprintf(stderr, "load_bench: %s\n", err.c_str());
        std::exit(1);
    }
    ldr::bc_reset_for_tests();
    if (std::string(medium) == "iso")
        ldr::bc_add(0xE0);
    ldr::bios_mem.load_ceiling = 0xFCE0000;
    ldr::archsw.get_dev = ldr::get_dev;
    ldr::archsw.loader_readin = ldr::loader_readin;
    ldr::archsw.autoload_hook = ldr::autoload_hook;
}

const char *unit_of(const char *medium)
{
    std::string m = medium;
    return m == "fat" ? "disk0p1:" : m == "ext2" ? "disk0p2:" : "cd0:";
}

double raw_calls_per_mb(const char *medium)
{
    machine(medium);
    int fd = ldr::open(unit_of(medium), 0);
    std::vector<char> buf(1 << 20);
    uint64_t c0 = int13_calls();
    for (int i = 0; i < 16; ++i)
        ldr::read(fd, buf.data(), buf.size());
    ldr::close(fd);
    return static_cast<double>(int13_calls() - c0) / 16;
}

double pread_mb_s(const char *medium, size_t bytes)
{
    return ldrbench::pread_mb_s(dir + (std::string(medium) == "iso" ? "/linux.iso" : "/linux-disk.img"),
                                bytes);
}

void row(const char *medium, const char *what, const std::vector<std::string> &files, double raw)
{
    machine(medium);
    ldr::var_set("currdev", unit_of(medium), 1);
    uint64_t c0 = int13_calls();
    auto t0 = std::chrono::steady_clock::now();
    for (const auto &f : files) {
        std::string line = "load " + f;
        int argc;
        char **argv;
        ldr::line_split(&argc, &argv, line.c_str());
        if (ldr::command_dispatch(argc, argv) != 0)
            printf("%-5s %s: %s\n", medium, f.c_str(), ldr::cmd_error_text);
    }
    double s = seconds_since(t0);
    size_t bytes = 0;
    for (auto *lf = ldr::loaded_files; lf; lf = lf->next)
        bytes += lf->size;
    double mb = static_cast<double>(bytes) / (1 << 20), mbs = mb / s;
    double calls = static_cast<double>(int13_calls() - c0) / mb;
    bool whole = std::string(what) == "package";
    printf("%-5s %-16s %7.1f MB  %8.1f MB/s  pread_ratio %5.2f%s  int13/MB %7.1f  calls_ratio %5.2f%s\n",
           medium, what, mb, mbs, mbs / pread_mb_s(medium, bytes),
           whole ? " (goal >= 0.5)" : "              ", calls, calls / raw, whole ? " (goal <= 1.2)" : "");
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/load_bench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    dir = tmpl;
    std::atexit([] { (void)!std::system(("rm -rf " + dir).c_str()); });
    std::string make = std::string(MAKE_LINUX) + " " + dir + " " + MKPKG_PATH + " " + GUEST_KERNEL_DIR;
    if (std::system(make.c_str()) != 0) {
        fprintf(stderr, "load_bench: the Linux fixtures could not be made\n");
        return 1;
    }
    digest_rows();
    for (const char *medium : {"fat", "ext2", "iso"}) {
        double raw = raw_calls_per_mb(medium);
        row(medium, "package", {"/boot/appliance.pkg"}, raw);
        row(medium, "bzImage+initrd", {"/boot/vmlinuz", "/boot/initrd.gz"}, raw);
    }
    return 0;
}
