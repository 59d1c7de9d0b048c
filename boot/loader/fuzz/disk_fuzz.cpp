// Fuzz target: the loader's partition tables and disk reads on the BIOS stand-in. An input
// is the start of a disk image; the rest of the 3 TiB disk reads as zeros. The image is one
// EDD disk and, again, one with CHS calls only (where nothing past cylinder 1023 is reached).
// Every name below is opened, its first and last sectors read, and the listing printed;
// an opened partition must lie on its disk and every open must leave the heap as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine.h"

namespace {

constexpr uint64_t kDiskBytes = 3ull << 40;
constexpr const char *kNames[] = {
    "disk0:",    "disk0p0:",  "disk0p1:",  "disk0p2:",  "disk0p3:", "disk0p4:", "disk0p128:",
    "disk0s0:",  "disk0s1:",  "disk0s2:",  "disk0s4:",  "disk0s5:", "disk0s6:", "disk0s32:",
    "disk0s1a:", "disk0s1c:", "disk0s2h:", "disk0a:",   "disk0b:",  "disk1:",   "disk1p1:",
    "disk1p2:",  "disk1s1:",  "disk1s5:",  "disk1s1a:", "disk1a:"};

int image_fd = -1;
std::string machine_config;

[[noreturn]] void fail(const char *what, const char *name)
{
    std::fprintf(stderr, "disk fuzz: %s: %s\n", name, what);
    std::abort();
}

void exercise(const char *name)
{
    int live = ldr::heap_counters.live;
    int fd = ldr::open(name, 0);
    if (fd >= 0) {
        auto *dev = static_cast<ldr::dev_desc *>(ldr::file_slots[fd].devdata);
        auto *od = static_cast<ldr::open_disk *>(dev->data);
        if (od->boff < 0 || static_cast<uint64_t>(od->boff) >= od->sectors)
            fail("opened at an offset off the disk", name);
        static char sec[2 * 512];
        ldr::read(fd, sec, sizeof sec);
        size_t got = 0;
        ldr::bd_strategy(dev, ldr::F_READ, static_cast<int64_t>(od->sectors - 1 - od->boff), 512, sec, &got);
        ldr::bd_strategy(dev, ldr::F_READ, INT64_MAX - 1, 512, sec, &got);
        ldr::close(fd);
    }
    if (ldr::heap_counters.live != live)
        fail("heap blocks left behind", name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    image_fd = memfd_create("disk-fuzz", MFD_CLOEXEC);
    if (image_fd < 0)
        fail("no memfd", "setup");
    std::string path = "/proc/self/fd/" + std::to_string(image_fd);
    machine_config = "disk 0x80 path=" + path + "\ndisk 0x81 path=" + path + " edd=none\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (image_fd < 0)
        LLVMFuzzerInitialize(nullptr, nullptr);
    if (size > 1 << 20)
        return 0;
    if (ftruncate(image_fd, 0) != 0 || pwrite(image_fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ftruncate(image_fd, static_cast<off_t>(kDiskBytes)) != 0)
        fail("cannot write the image", "setup");
    std::string err;
    if (!ldrtest::reset_machine(machine_config, true, &err) || !ldrtest::reset_disks())
        fail(err.c_str(), "setup");
    for (const char *name : kNames)
        exercise(name);
    ldr::var_set("LINES", "100000", 1);
    ldr::more_begin();
    ldr::bd_print(0);
    ldr::bd_print(1);
    ldr::more_end();
    return 0;
}
