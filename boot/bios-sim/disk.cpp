// INT 13h disks on image files: CHS and packet transfers, geometry, the EDD check, an
// in-memory write overlay and injected faults. No removable media, change lines,
// formatting or controller state; status 01h for every other function.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "sim_machine.h"

namespace bsim {

namespace {

// Emulates BIOS disks on top of image files. add_disk() collects options into the configuration;
// open_disks() opens the images, works out a geometry where none was given and fills the shared
// list; int13() decodes the registers of a call and answers from that list. CHS and packet
// requests both end in transfer(), which moves data between the machine's RAM and the image or its
// overlay. The helpers for counting and status are also used by the CD code.
struct sim_disk {
    // A private copy: fault counts and a derived geometry change here while m.cfg keeps what was
    // parsed.
    disk_spec spec;
    int fd = -1;
    uint64_t sectors = 0;  // C x H x S, or the image's sectors when more
    // Kept beside sectors because the disk may be larger than its file; reads beyond this size
    // yield zeros.
    uint64_t file_bytes = 0;
    // Maps a sector number to its 512 written bytes. It is filled only for disks that are not
    // writable.
    std::map<uint64_t, std::string> overlay;
};

std::vector<sim_disk> disks;

// The pointer leads into the vector and must not be kept across open_disks() or close_disks().
sim_disk *find_disk(uint32_t unit)
{
    for (auto &d : disks)
        if (d.spec.unit == unit)
            return &d;
    return nullptr;
}

bool read_sector(sim_disk &d, uint64_t lba, uint8_t *out)
{
    // The overlay is asked first, so a sector written earlier reads back as written and not as the
    // file has it.
    auto it = d.overlay.find(lba);
    if (it != d.overlay.end()) {
        std::memcpy(out, it->second.data(), 512);
        return true;
    }
    // Clearing first leaves zeros behind a short read, as in a last sector that the file only
    // partly fills.
    std::memset(out, 0, 512);
    if (lba * 512 >= d.file_bytes)
        return true;  // past the end of a sparse image: zeros
    return pread(d.fd, out, 512, static_cast<off_t>(lba * 512)) >= 0;
}

bool write_sector(sim_disk &d, uint64_t lba, const uint8_t *in)
{
    if (!d.spec.writable) {
        d.overlay[lba] = std::string(reinterpret_cast<const char *>(in), 512);
        return true;
    }
    // A partial write counts as a failure, unlike a partial read.
    return pwrite(d.fd, in, 512, static_cast<off_t>(lba * 512)) == 512;
}

// One transfer of count sectors at lba to or from phys. 0 or a BIOS status.
uint32_t transfer(sim_disk &d, uint64_t lba, uint32_t n, uint32_t phys, bool write)
{
    // n is compared with sectors first, so the subtraction cannot go below zero and a huge lba
    // cannot wrap the sum.
    if (n == 0 || n > d.sectors || lba > d.sectors - n)
        return 0x04;
    // A fault hits reads and writes alike, before any data moves. With fail=100:1, a transfer of 8
    // sectors at 96 covers 96 to 103 and fails once.
    for (auto &[at, left] : d.spec.fails)
        if (left && at >= lba && at < lba + n) {
            --left;
            count("int13.fail");
            return 0x04;
        }
    // A read that the write overlay has no part in is one pread (zeros past the image).
    auto first = d.overlay.lower_bound(lba);
    // first is the lowest overlaid sector at or after lba. With sector 10 overlaid, a read of 4 at
    // 6 ends at 9 and takes the short way; a read of 5 does not.
    if (!write && (first == d.overlay.end() || first->first >= lba + n)) {
        uint8_t *p = m.ram + phys;
        size_t len = size_t{n} * 512;
        ssize_t got = lba * 512 < d.file_bytes ? pread(d.fd, p, len, static_cast<off_t>(lba * 512)) : 0;
        if (got < 0)
            return 0x04;
        std::memset(p + got, 0, len - static_cast<size_t>(got));
        m.counters["int13.sectors"] += n;
        return 0;
    }
    // Goes sector by sector, since each may come from the overlay or the file. A failure midway
    // leaves the earlier sectors transferred, and the sector counter is not raised.
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t *p = m.ram + phys + i * 512;
        bool ok = write ? write_sector(d, lba + i, p) : read_sector(d, lba + i, p);
        if (!ok)
            return 0x04;
    }
    m.counters["int13.sectors"] += n;
    return 0;
}

}  // namespace

void close_disks()
{
    for (auto &d : disks)
        if (d.fd >= 0)
            ::close(d.fd);
    disks.clear();
}

bool open_disks(std::string *err)
{
    for (const auto &spec : m.cfg.disks) {
        sim_disk d;
        d.spec = spec;
        d.fd = ::open(spec.path.c_str(), spec.writable ? O_RDWR : O_RDONLY);
        if (d.fd < 0) {
            if (err)
                *err = "config line " + std::to_string(spec.line) + ": cannot open disk image '" + spec.path +
                       "': " + strerror(errno);
            close_disks();
            return false;
        }
        off_t size = lseek(d.fd, 0, SEEK_END);
        d.file_bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
        uint64_t total = d.file_bytes / 512;
        // A zero sector count means that no geometry was given, as add_disk() refuses a zero in
        // the option.
        if (!d.spec.spt) {
            if (spec.unit < 0x80) {
                uint64_t kib = d.file_bytes / 1024;
                // The size decides the sectors per track: 80 * 2 * 18 * 512 bytes is 1440 KiB.
                // Other sizes give 0 and are refused below.
                uint32_t spt = kib == 1440 ? 18 : kib == 720 ? 9 : kib == 2880 ? 36 : 0;
                if (!spt) {
                    if (err)
                        *err = "config line " + std::to_string(spec.line) + ": floppy image '" + spec.path +
                               "' is not 720, 1440 or 2880 KiB; give geometry=";
                    ::close(d.fd);
                    // This disk is not in the list yet, so its descriptor is closed separately
                    // just before.
                    close_disks();
                    return false;
                }
                d.spec.cyl = 80, d.spec.heads = 2, d.spec.spt = spt;
            } else {
                // LBA-assisted translation: 63 sectors, the fewest heads that keep the
                // cylinders at 1024 or fewer.
                uint32_t heads = 255;
                // A 1 GiB image has 2097152 sectors: 16 heads give 2080 cylinders, 32 give 1040
                // and 64 give 520, so 64 is taken. If even 255 heads are too few, 255 stays.
                for (uint32_t h : {16u, 32u, 64u, 128u, 255u})
                    if (total / (h * 63) <= 1024) {
                        heads = h;
                        break;
                    }
                uint64_t cyl = total / (heads * 63);
                // An image smaller than one cylinder still gets one, and larger disks stop at
                // 1024.
                d.spec.cyl = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(cyl, 1), 1024));
                d.spec.heads = heads;
                d.spec.spt = 63;
            }
        }
        // Packet calls reach every sector of the image, even past the last whole cylinder.
        d.sectors = std::max<uint64_t>(uint64_t{d.spec.cyl} * d.spec.heads * d.spec.spt, total);
        disks.push_back(std::move(d));
    }
    return true;
}

bool add_disk(config_line &l)
{
    disk_spec d;
    uint64_t unit;
    if (l.vals.size() < 2 || !parse_u64(l.vals[0], &unit) || unit > 0xFF)
        return l.refuse(
            "disk takes UNIT path=IMG [edd=none|2.1|3.0] [geometry=C/H/S] [writable] [fail=LBA:N]");
    d.unit = static_cast<uint32_t>(unit);
    // Units from 0x80 up offer EDD 3.0 unless an edd= option says otherwise; lower units offer
    // none.
    d.edd = unit >= 0x80 ? 0x30 : 0;
    d.line = l.lineno;
    for (size_t i = 1; i < l.vals.size(); ++i) {
        const std::string &o = l.vals[i];
        if (o.rfind("path=", 0) == 0) {
            d.path = o.substr(5);
        } else if (o == "edd=none" || o == "edd=2.1" || o == "edd=3.0") {
            d.edd = o == "edd=none" ? 0 : o == "edd=2.1" ? 0x21 : 0x30;
        } else if (o.rfind("geometry=", 0) == 0) {
            unsigned cc, hh, ss;
            char extra;
            // The %c catches text after the third number, which would make the count 4. Zeros are
            // refused because the geometry is used as divisor-like limits and as the mark for "not
            // given".
            if (sscanf(o.c_str() + 9, "%u/%u/%u%c", &cc, &hh, &ss, &extra) != 3 || !cc || cc > 65535 || !hh ||
                hh > 256 || !ss || ss > 63)
                return l.refuse("bad geometry '" + o + "' (C/H/S, H at most 256, S at most 63)");
            d.cyl = cc, d.heads = hh, d.spt = ss;
        } else if (o == "writable") {
            d.writable = true;
        } else if (o.rfind("fail=", 0) == 0) {
            if (!parse_fault(l, o, &d.fails))
                return false;
        } else {
            return l.refuse("unknown disk option '" + o + "'");
        }
    }
    if (d.path.empty())
        return l.refuse("disk needs path=IMG");
    for (const auto &x : l.c.disks)
        if (x.unit == d.unit)
            return l.refuse("disk unit configured twice");
    l.c.disks.push_back(d);
    return true;
}

// Counts a call twice, by function and by unit: AH=42h with DL=80h raises int13.42 and
// int13.unit80.
void int13_count(const ldr::regblock *r)
{
    char name[32];
    snprintf(name, sizeof name, "int13.%02x", (r->eax >> 8) & 0xFF);
    count(name);
    snprintf(name, sizeof name, "int13.unit%02x", r->edx & 0xFF);
    count(name);
}

// Sets AH and the carry flag together, so that carry is set exactly when the status is not 0.
void int13_status(ldr::regblock *r, uint32_t status)
{
    set_ah(r, status);
    set_flag(r, ldr::EFL_CF, status != 0);
}

void int13(ldr::regblock *r)
{
    uint32_t ah = (r->eax >> 8) & 0xFF, dl = r->edx & 0xFF;
    int13_count(r);
    sim_disk *d = find_disk(dl);
    auto done = [&](uint32_t status) { int13_status(r, status); };
    switch (ah) {
    case 0x00:
        tracef("int13 reset dl=%02x", dl);
        done(d ? 0 : 0x01);
        return;
    case 0x08: {
        uint32_t kind = 0;
        // Counts the disks of the caller's class, floppy or fixed. DL returns this number even
        // when the unit itself does not exist.
        for (const auto &x : disks)
            if ((x.spec.unit >= 0x80) == (dl >= 0x80))
                ++kind;
        r->edx = (r->edx & 0xFFFF0000u) | kind;
        if (!d) {
            done(0x01);
            return;
        }
        // Ten bits of cylinder number: larger disks report 1024.
        uint32_t c = std::min<uint32_t>(d->spec.cyl, 1024) - 1;
        // CH takes the low 8 bits of the last cylinder, and the top bits of CL take bits 8 and 9.
        // For 1024 cylinders and 63 sectors c is 1023, giving CH=FFh and CL=FFh.
        r->ecx = (r->ecx & 0xFFFF0000u) | ((c & 0xFF) << 8) | ((c >> 2) & 0xC0) | (d->spec.spt & 0x3F);
        r->edx = (r->edx & 0xFFFF0000u) | ((d->spec.heads - 1) << 8) | kind;
        done(0);
        return;
    }
    case 0x41:
        if (!d || !d->spec.edd || (r->ebx & 0xFFFF) != 0x55AA) {
            done(0x01);
            return;
        }
        r->ebx = (r->ebx & 0xFFFF0000u) | 0xAA55;
        r->ecx = (r->ecx & 0xFFFF0000u) | 0x1;
        done(0);
        // Must follow done(0), which clears AH; in the other order the version would be lost.
        set_ah(r, d->spec.edd);
        return;
    case 0x48: {
        // EDD drive parameters: the 26-byte form (no device path), whatever size is asked.
        uint32_t pk = real_buffer(r->ds, r->esi, 26, "INT 13h parameters");
        uint8_t *p = m.ram + pk;
        // The caller states its buffer size in the first word, and less than 26 bytes is refused
        // before anything is written.
        if (!d || !d->spec.edd || (p[0] | p[1] << 8) < 26) {
            done(0x01);
            return;
        }
        std::memset(p, 0, 26);
        put16(pk, 26);
        put16(pk + 2, 0x0002);  // geometry valid
        put32(pk + 4, d->spec.cyl);
        put32(pk + 8, d->spec.heads);
        put32(pk + 12, d->spec.spt);
        std::memcpy(p + 16, &d->sectors, 8);
        put16(pk + 24, 512);
        tracef("int13 ah=48 dl=%02x sectors=%llu", dl, static_cast<unsigned long long>(d->sectors));
        done(0);
        return;
    }
    case 0x02:
    case 0x03: {
        uint32_t n = r->eax & 0xFF, ch = (r->ecx >> 8) & 0xFF, cl = r->ecx & 0xFF, dh = (r->edx >> 8) & 0xFF;
        // CL carries two cylinder bits above the sector number: CH=2Ch with CL=41h means cylinder
        // 300, sector 1.
        uint32_t cyl = ch | ((cl & 0xC0) << 2), sec = cl & 0x3F;
        uint32_t phys = real_buffer(r->es, r->ebx, n * 512, "INT 13h");
        tracef("int13 ah=%02x dl=%02x chs=%u/%u/%u count=%u buf=%05x", ah, dl, cyl, dh, sec, n, phys);
        if (!d) {
            done(0x01);
            return;
        }
        // A floppy transfer must stay within one 64 KiB page. One sector at 1FE00h ends at 1FFFFh
        // and passes; two end at 201FFh and get status 09h. The test of n keeps a zero count from
        // giving an end before the start.
        if (dl < 0x80 && n && (phys >> 16) != ((phys + n * 512 - 1) >> 16)) {
            count("int13.dma_boundary");
            done(0x09);
            return;
        }
        // Only the starting position is checked against the geometry; the run may cross tracks,
        // and transfer() checks its end.
        if (sec < 1 || sec > d->spec.spt || dh >= d->spec.heads || cyl >= d->spec.cyl) {
            done(0x04);
            return;
        }
        // Sectors count from 1, the rest from 0. With 2 heads and 18 sectors, 1/0/1 becomes (1 * 2
        // + 0) * 18 + 0 = 36.
        uint64_t lba = (uint64_t{cyl} * d->spec.heads + dh) * d->spec.spt + (sec - 1);
        done(transfer(*d, lba, n, phys, ah == 0x03));
        return;
    }
    case 0x42:
    case 0x43: {
        uint32_t pk = real_buffer(r->ds, r->esi, 16, "INT 13h packet");
        const uint8_t *p = m.ram + pk;
        if (!d || !d->spec.edd || p[0] != 16) {
            tracef("int13 ah=%02x dl=%02x bad packet", ah, dl);
            done(0x01);
            return;
        }
        uint32_t n = p[2] | p[3] << 8, off = p[4] | p[5] << 8, seg = p[6] | p[7] << 8;
        uint64_t lba = 0;
        // The sector number is stored with its low byte first, so it is put together from byte 15
        // down to byte 8.
        for (int i = 7; i >= 0; --i)
            lba = (lba << 8) | p[8 + i];
        uint32_t phys = real_buffer(seg, off, n * 512, "INT 13h");
        tracef("int13 ah=%02x dl=%02x lba=%llu count=%u buf=%05x", ah, dl,
               static_cast<unsigned long long>(lba), n, phys);
        done(transfer(*d, lba, n, phys, ah == 0x43));
        return;
    }
    default:
        tracef("int13 ah=%02x dl=%02x unsupported", ah, dl);
        done(0x01);
        return;
    }
}

// Reads one sector by way of the overlay but past transfer(), so configured faults do not apply
// and no counter moves. An unknown unit gives false; a sector beyond the file gives zeros and
// true.
bool disk_sector(uint32_t unit, uint64_t lba, uint8_t out[512])
{
    sim_disk *d = find_disk(unit);
    return d && read_sector(*d, lba, out);
}

}  // namespace bsim
