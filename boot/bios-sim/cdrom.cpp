// INT 13h on a no-emulation boot CD backed by an ISO image: the El Torito status call
// (4B01h), the extended read in 2048-byte sectors, reset, and injected faults. No other
// CD functions, no media change, no emulation modes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim_machine.h"

namespace bsim {

namespace {

// Serves BIOS CD calls out of image files opened at start. add_cd() puts parsed options into the
// configuration, open_cds() turns those entries into open descriptors with a size and a boot image
// address, and int13_cd() then answers calls from that list. Reads go through cd_transfer(), which
// copies straight from the file into the machine's RAM. The list is shared by the whole file and
// stays as it is between open_cds() and close_cds().
constexpr uint32_t CD_SECTOR = 2048;

struct sim_cd {
    // A copy of the configured entry; the remaining fault counts run down here and leave m.cfg as
    // parsed.
    cd_spec spec;
    int fd = -1;
    uint64_t sectors = 0;
    uint32_t boot_lba = 0;  // the boot image, from the El Torito catalog
};

std::vector<sim_cd> cds;

// The pointer leads into the vector, so it holds only until cds grows or is cleared.
sim_cd *find_cd(uint32_t unit)
{
    for (auto &c : cds)
        if (c.spec.unit == unit)
            return &c;
    return nullptr;
}

// The top byte is widened to unsigned before the shift, because shifting a promoted int by 24
// could reach its sign bit.
uint32_t le32_at(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// The boot record at sector 17 names the catalog; its initial entry the boot image.
uint32_t find_boot_lba(int fd)
{
    uint8_t br[CD_SECTOR], cat[CD_SECTOR];
    if (pread(fd, br, CD_SECTOR, 17 * CD_SECTOR) != CD_SECTOR || br[0] != 0 ||
        memcmp(br + 1, "CD001", 5) != 0 || memcmp(br + 7, "EL TORITO SPECIFICATION", 23) != 0)
        return 0;
    uint32_t catalog = le32_at(br + 0x47);
    // The catalog must start with header ID 1, and its initial entry at byte 32 must be marked
    // bootable (88h). That entry keeps its start sector at offset 8, hence byte 40. A result of 0
    // means no boot image was found.
    if (pread(fd, cat, CD_SECTOR, static_cast<off_t>(uint64_t{catalog} * CD_SECTOR)) != CD_SECTOR ||
        cat[0] != 1 || cat[32] != 0x88)
        return 0;
    return le32_at(cat + 40);
}

// One read of n sectors at lba into phys: a single pread, zeros past the image's end.
uint32_t cd_transfer(sim_cd &c, uint64_t lba, uint32_t n, uint32_t phys)
{
    // An empty read or one that runs past the last sector fails before RAM is touched.
    if (n == 0 || lba + n > c.sectors)
        return 0x04;
    // With fail=100:2, a read of 4 sectors at 98 covers 98 to 101 and fails twice; the third try
    // goes through. An entry whose count has reached 0 no longer matters.
    for (auto &[at, left] : c.spec.fails)
        if (left && at >= lba && at < lba + n) {
            --left;
            count("int13.fail");
            return 0x04;
        }
    uint8_t *p = m.ram + phys;
    ssize_t got = pread(c.fd, p, size_t{n} * CD_SECTOR, static_cast<off_t>(lba * CD_SECTOR));
    if (got < 0)
        return 0x04;
    // A short read is normal in the last sector. A 5000-byte image has 3 sectors; reading sector 2
    // gets 904 bytes and the other 1144 are cleared here.
    memset(p + got, 0, size_t{n} * CD_SECTOR - static_cast<size_t>(got));
    m.counters["int13.cd_sectors"] += n;
    return 0;
}

}  // namespace

bool open_cds(std::string *err)
{
    for (const auto &spec : m.cfg.cds) {
        sim_cd c;
        c.spec = spec;
        c.fd = ::open(spec.path.c_str(), O_RDONLY);
        if (c.fd < 0) {
            if (err)
                *err = "config line " + std::to_string(spec.line) + ": cannot open CD image '" + spec.path +
                       "': " + strerror(errno);
            // Images opened by earlier rounds are already in cds, so a failure leaves no
            // descriptor open.
            close_cds();
            return false;
        }
        off_t size = lseek(c.fd, 0, SEEK_END);
        // Rounded up, so that a partial last sector can still be read.
        c.sectors = size > 0 ? (static_cast<uint64_t>(size) + CD_SECTOR - 1) / CD_SECTOR : 0;
        c.boot_lba = find_boot_lba(c.fd);
        cds.push_back(std::move(c));
    }
    return true;
}

void close_cds()
{
    for (auto &c : cds)
        if (c.fd >= 0)
            ::close(c.fd);
    cds.clear();
}

bool is_cd_unit(uint32_t unit) { return find_cd(unit) != nullptr; }

// Options are gathered in a local entry, which joins the configuration only after all checks have
// passed.
bool add_cd(config_line &l)
{
    cd_spec c;
    uint64_t unit;
    if (l.vals.size() < 2 || !parse_u64(l.vals[0], &unit) || unit > 0xFF)
        return l.refuse("cd takes UNIT path=IMG [fail=LBA:TIMES] [nospec]");
    c.unit = static_cast<uint32_t>(unit);
    c.line = l.lineno;
    for (size_t i = 1; i < l.vals.size(); ++i) {
        const std::string &o = l.vals[i];
        if (o.rfind("path=", 0) == 0) {
            c.path = o.substr(5);
        } else if (o == "nospec") {
            c.nospec = true;
        } else if (o.rfind("fail=", 0) == 0) {
            if (!parse_fault(l, o, &c.fails))
                return false;
        } else {
            return l.refuse("unknown cd option '" + o + "'");
        }
    }
    if (c.path.empty())
        return l.refuse("cd needs path=IMG");
    // Units must be unique because lookup stops at the first match.
    for (const auto &x : l.c.cds)
        if (x.unit == c.unit)
            return l.refuse("cd unit configured twice");
    for (const auto &x : l.c.disks)
        if (x.unit == c.unit)
            return l.refuse("cd unit is also a disk");
    l.c.cds.push_back(c);
    return true;
}

void int13_cd(ldr::regblock *r)
{
    uint32_t ah = (r->eax >> 8) & 0xFF, dl = r->edx & 0xFF;
    int13_count(r);
    // The lookup result is used without a null test, so the caller must have made sure that DL is
    // a CD unit, as is_cd_unit() tells.
    sim_cd &c = *find_cd(dl);
    auto done = [&](uint32_t status) { int13_status(r, status); };
    // All of AX is compared here, ahead of the switch on AH; AH=4Bh with another AL ends in the
    // default case.
    if ((r->eax & 0xFFFF) == 0x4B01) {
        tracef("int13 ax=4b01 dl=%02x", dl);
        if (c.spec.nospec) {
            done(0x01);
            return;
        }
        // As SeaBIOS lays the packet out for a no-emulation CD.
        uint32_t at = real_buffer(r->ds, r->esi, 19, "INT 13h specification packet");
        uint8_t *p = m.ram + at;
        memset(p, 0, 19);
        p[0] = 0x13, p[1] = 0x00, p[2] = static_cast<uint8_t>(dl), p[3] = 0x01;
        // The boot image address goes in with its low byte first, and stays 0 when no catalog was
        // recognised.
        for (int i = 0; i < 4; ++i)
            p[4 + i] = static_cast<uint8_t>(c.boot_lba >> (8 * i));
        p[12] = 0xC0, p[13] = 0x07;  // load segment 07C0
        p[14] = 0x04;                // sector count 4
        done(0);
        return;
    }
    switch (ah) {
    case 0x00:
        tracef("int13 reset dl=%02x", dl);
        done(0);
        return;
    case 0x42: {
        uint32_t pk = real_buffer(r->ds, r->esi, 16, "INT 13h packet");
        const uint8_t *p = m.ram + pk;
        if (p[0] != 16) {
            tracef("int13 ah=42 dl=%02x bad packet", dl);
            done(0x01);
            return;
        }
        uint32_t n = p[2] | p[3] << 8, off = p[4] | p[5] << 8, seg = p[6] | p[7] << 8;
        uint64_t lba = 0;
        // Bytes 8 to 15 hold the sector number with the low byte first, so the loop starts at the
        // highest one.
        for (int i = 7; i >= 0; --i)
            lba = (lba << 8) | p[8 + i];
        // The count has 16 bits, so the product stays below 2^27 and fits in 32 bits.
        uint32_t phys = real_buffer(seg, off, n * CD_SECTOR, "INT 13h");
        tracef("int13 ah=42 dl=%02x lba=%llu count=%u buf=%05x", dl, static_cast<unsigned long long>(lba), n,
               phys);
        done(cd_transfer(c, lba, n, phys));
        return;
    }
    default:
        tracef("int13 ah=%02x dl=%02x unsupported on the CD", ah, dl);
        done(0x01);
        return;
    }
}

}  // namespace bsim
