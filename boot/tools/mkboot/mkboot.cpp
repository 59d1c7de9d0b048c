// mkboot: puts the monitor and loader.bin on boot media. The boot image is the monitor,
// padded so that loader.bin follows at the loader's base, with the monitor's header
// patched (boot kind, boot flags, root partition, debug-exit port, test hooks).
//   disk: the mbr stage into sector 0 of a GPT disk image (its partition table and boot
//         signature kept), the boot image into the BIOS Boot partition (type ef02);
//   cd:   an El Torito no-emulation boot file, the cd stage followed by the boot image;
//   net:  a PXE boot program (.0), the network stage followed by the boot image.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "layout.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr size_t SECTOR = 512;
// 0x10000 - 0x1000 = 0xF000 bytes, or 120 sectors.
constexpr size_t MONITOR_ROOM = LOADER_PHYS - MON_PHYS;
// From LOADER_PHYS at 0x10000 this reaches 0x70000, where the loader's stack begins. Only the file
// size is checked against it, not the BSS.
constexpr size_t LOADER_MAX = 0x60000;
// Type GUID of the BIOS Boot partition as stored on disk.
constexpr unsigned char BIOS_BOOT_GUID[16] = {0x48, 0x61, 0x68, 0x21, 0x49, 0x64, 0x6F, 0x6E,
                                              0x74, 0x4E, 0x65, 0x65, 0x64, 0x45, 0x46, 0x49};

// The pointers refer to argv's strings and own nothing. Null means the option was not given, which
// main checks before any file is read.
struct options {
    const char *kind = nullptr, *target = nullptr;
    const char *stage = nullptr, *monitor = nullptr, *loader = nullptr;
    uint32_t flags = 0;
    unsigned root = 0, exit_port = 0, tests = 0;
};

int usage()
{
    fprintf(stderr, "usage: mkboot disk|cd|net TARGET --stage STAGE --monitor MONITOR --loader LOADER\n"
                    "              [--flags N] [--root N] [--exit-port PORT] [--selftest] [--bench]\n"
                    "  disk: TARGET is a GPT disk image, changed in place; cd, net: TARGET is written\n");
    return 2;
}

// fmt must hold exactly one %s, for arg. detail is printed as plain text, so an error string may
// contain percent signs.
[[noreturn]] void die(const char *fmt, const char *arg, const char *detail = nullptr)
{
    fprintf(stderr, "mkboot: ");
    fprintf(stderr, fmt, arg);
    if (detail)
        fprintf(stderr, ": %s", detail);
    fprintf(stderr, "\n");
    exit(1);
}

bytes read_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        die("%s", path, strerror(errno));
    bytes out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart, so a
    // partly read file is not taken for a whole one.
    bool ok = !ferror(f);
    fclose(f);
    if (!ok)
        die("%s: read error", path);
    return out;
}

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
// otherwise run into the sign bit of int.
uint32_t get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint64_t get64(const unsigned char *p) { return get32(p) | uint64_t{get32(p + 4)} << 32; }
void put16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

bool parse_number(const char *text, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    // strtoul accepts a minus sign and wraps the value, hence the test of the first character. end
    // == text catches text without digits, *end catches trailing characters. Base 0 lets 0x1000
    // and 4096 mean the same. On failure *out is left alone.
    if (errno || end == text || *end || v > max || text[0] == '-')
        return false;
    *out = v;
    return true;
}

// The monitor padded to the loader's base, its header patched, then loader.bin.
bytes boot_image(const options &o, unsigned kind)
{
    bytes mon = read_file(o.monitor), ldr = read_file(o.loader);
    // The size is tested first, so that the magic and every header field patched below lie inside
    // the file.
    if (mon.size() < MON_HDR + MON_HDR_SIZE || get32(mon.data() + MON_HDR) != MON_MAGIC)
        die("%s: not a monitor image (no header)", o.monitor);
    if (mon.size() > MONITOR_ROOM)
        die("%s: larger than the room below the loader", o.monitor);
    if (ldr.empty() || ldr.size() > LOADER_MAX)
        die("%s: empty or larger than 0x60000 bytes", o.loader);
    unsigned char *h = mon.data() + MON_HDR;
    h[MON_HDR_KIND] = static_cast<unsigned char>(kind);
    h[MON_HDR_ROOT] = static_cast<unsigned char>(o.root);
    h[MON_HDR_TESTS] = static_cast<unsigned char>(o.tests);
    put32(h + MON_HDR_FLAGS, o.flags);
    put16(h + MON_HDR_EXIT_PORT, o.exit_port);
    // The gap is filled with zeros up to 0xF000 bytes. Copied to MON_PHYS, the byte after it lands
    // at 0x10000, where loader.bin has to start.
    mon.resize(MONITOR_ROOM);
    mon.insert(mon.end(), ldr.begin(), ldr.end());
    return mon;
}

// The stage's patch area: the offset just after its magic.
size_t patch_area(const bytes &stage, const char *path)
{
    // The magic may sit at any byte offset, so the search goes byte by byte. i + 4 <= size keeps
    // get32 inside a short file.
    for (size_t i = 0; i + 4 <= stage.size() && i < 80; ++i)
        if (get32(stage.data() + i) == STAGE_MAGIC)
            return i + 4;
    die("%s: not a first stage (no patch area)", path);
}

void write_whole(const char *path, const bytes &data)
{
    // Writing beside the target and renaming means the target changes only once all the data is
    // written; a failure leaves an existing file as it was.
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        die("%s", tmp.c_str(), strerror(errno));
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the expression so that it runs even after a failed write. It also
    // flushes, so a full disk may show up only here.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        // unlink may change errno, so it is saved before the cleanup.
        int e = errno;
        unlink(tmp.c_str());
        die("%s", path, strerror(e));
    }
}

// Stage padded to its size, then the boot image.
int make_file(const options &o, size_t stage_size, unsigned kind)
{
    bytes stage = read_file(o.stage);
    size_t patch = patch_area(stage, o.stage);
    if (stage.size() > stage_size)
        die("%s: larger than its sector", o.stage);
    bytes image = boot_image(o, kind);
    // The network stage copies the boot image in 512-byte units; the CD stage takes its
    // length from the boot-info table.
    size_t units = (image.size() + SECTOR - 1) / SECTOR;
    if (kind == BOOT_KIND_NET) {
        // STAGE_COUNT is measured from the magic, while patch is already 4 bytes past it. The
        // field therefore starts at patch + 4 and, being 2 bytes long, ends at patch + 6, which is
        // patch + STAGE_COUNT - 2.
        if (patch + STAGE_COUNT - 2 > stage.size())
            die("%s: patch area cut short", o.stage);
        put16(stage.data() + patch + STAGE_COUNT - 4, static_cast<uint32_t>(units));
        // Fill the last unit, so that the file holds every byte the count promises.
        image.resize(units * SECTOR);
    }
    stage.resize(stage_size);
    stage.insert(stage.end(), image.begin(), image.end());
    write_whole(o.target, stage);
    return 0;
}

bool pread_all(int fd, unsigned char *buf, size_t len, uint64_t at)
{
    // One call must deliver the whole length: a short read, as at the end of the image, counts as
    // failure just like an error.
    return pread(fd, buf, len, static_cast<off_t>(at)) == static_cast<ssize_t>(len);
}

bool pwrite_all(int fd, const unsigned char *buf, size_t len, uint64_t at)
{
    return pwrite(fd, buf, len, static_cast<off_t>(at)) == static_cast<ssize_t>(len);
}

// Everything is checked before the image is written to.
int make_disk(const options &o)
{
    bytes mbr = read_file(o.stage);
    size_t patch = patch_area(mbr, o.stage);
    // The boot code area of sector 0 is 440 bytes; the disk signature and the partition table
    // follow it. The second test makes sure both patched fields lie inside the stage.
    if (mbr.size() > 440 || patch + STAGE_COUNT - 2 > mbr.size())
        die("%s: larger than 440 bytes", o.stage);
    bytes image = boot_image(o, 0);
    size_t sectors = (image.size() + SECTOR - 1) / SECTOR;
    image.resize(sectors * SECTOR);

    int fd = open(o.target, O_RDWR);
    if (fd < 0)
        die("%s", o.target, strerror(errno));
    unsigned char s0[SECTOR], hdr[SECTOR];
    if (!pread_all(fd, s0, SECTOR, 0) || !pread_all(fd, hdr, SECTOR, SECTOR))
        die("%s: too short for a GPT disk", o.target);
    if (s0[510] != 0x55 || s0[511] != 0xAA || memcmp(hdr, "EFI PART", 8) != 0)
        die("%s: no GPT (protective MBR and header at sector 1)", o.target);
    // The header gives the first sector of the entry array at offset 72, the number of entries at
    // 80 and the size of one at 84.
    uint64_t entries = get64(hdr + 72);
    uint32_t count = get32(hdr + 80), esize = get32(hdr + 84);
    // The lower bound keeps the reads at offsets 32 and 40 of an entry inside the buffer; the
    // upper ones limit the allocation and the loop.
    if (esize < 128 || esize > 4096 || count > 1024)
        die("%s: bad GPT header", o.target);
    uint64_t first = 0, last = 0;
    std::vector<unsigned char> e(esize);
    // first doubles as the found flag, so the first matching partition is used. Sector 0 holds the
    // MBR and cannot start a partition, which leaves 0 free to mean none.
    for (uint32_t i = 0; i < count && !first; ++i) {
        if (!pread_all(fd, e.data(), esize, entries * SECTOR + uint64_t{i} * esize))
            die("%s: partition entries cut short", o.target);
        if (memcmp(e.data(), BIOS_BOOT_GUID, 16) == 0) {
            first = get64(e.data() + 32);
            last = get64(e.data() + 40);
        }
    }
    if (!first)
        die("%s: no BIOS Boot partition (type ef02)", o.target);
    // Both ends are inclusive: sectors 34 to 2047 make 2014. last < first is tested beforehand
    // because the unsigned subtraction would wrap to a huge size.
    if (last < first || last - first + 1 < sectors)
        die("%s: the BIOS Boot partition is smaller than the boot image", o.target);
    // The stage stores the start in 32 bits and the length in 16, so larger values would be cut
    // off by put32 and put16.
    if (first > 0xFFFFFFFFu || sectors > 0xFFFF)
        die("%s: the BIOS Boot partition lies beyond the stage's reach", o.target);

    // Only bytes 0 to 439 are replaced and the unused part of them is cleared. The disk signature,
    // partition table and boot signature read into s0 go back unchanged.
    memcpy(s0, mbr.data(), mbr.size());
    memset(s0 + mbr.size(), 0, 440 - mbr.size());
    put32(s0 + patch + STAGE_LBA - 4, static_cast<uint32_t>(first));
    put16(s0 + patch + STAGE_COUNT - 4, static_cast<uint32_t>(sectors));
    // The image goes first and sector 0 only if that succeeded, so new boot code never points at
    // an image whose write failed.
    bool ok = pwrite_all(fd, image.data(), image.size(), first * SECTOR) && pwrite_all(fd, s0, SECTOR, 0);
    ok = close(fd) == 0 && ok;
    if (!ok)
        die("%s: write error", o.target);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    if (argc < 3)
        return usage();
    o.kind = argv[1];
    o.target = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        unsigned long v = 0;
        // Parses the argument after the option into v and moves i past it. Both are captured by
        // reference, so each caller reads v right after the call.
        auto value = [&](unsigned long max) {
            if (i + 1 >= argc || !parse_number(argv[i + 1], max, &v))
                die("bad or missing value of %s", a.c_str());
            ++i;
        };
        if (a == "--stage" || a == "--monitor" || a == "--loader") {
            if (i + 1 >= argc)
                return usage();
            (a == "--stage" ? o.stage : a == "--monitor" ? o.monitor : o.loader) = argv[++i];
        } else if (a == "--flags") {
            value(0xFFFFFFFFul);
            o.flags = static_cast<uint32_t>(v);
        } else if (a == "--root") {
            value(0xFE);
            o.root = static_cast<unsigned>(v);
        } else if (a == "--exit-port") {
            value(0xFFFF);
            o.exit_port = static_cast<unsigned>(v);
        } else if (a == "--selftest") {
            o.tests |= MON_TEST_UD2;
        } else if (a == "--bench") {
            o.tests |= MON_TEST_BENCH;
        } else {
            return usage();
        }
    }
    if (!o.stage || !o.monitor || !o.loader)
        return usage();
    // The kind is compared only after all options are parsed; an unknown one ends in the usage
    // text before any file is opened.
    std::string kind = o.kind;
    if (kind == "disk")
        return make_disk(o);
    if (kind == "cd")
        return make_file(o, CDSTAGE_SIZE, BOOT_KIND_CD);
    if (kind == "net")
        return make_file(o, NETSTAGE_SIZE, BOOT_KIND_NET);
    return usage();
}
