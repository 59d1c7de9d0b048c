// BIOS disks through INT 13h: unit probe, geometry, GPT, MBR with extended slices and
// BSD labels, bounce-buffered transfers with retries, and the listing.
#include "bios/biosdisk.h"

#include "bios/platform.h"
#include "common/bcache.h"
#include "fs/file.h"

namespace ldr {

// Finds the BIOS drives, works out which part of a disk a device names, and moves sectors. bd_init
// fills the table that unit numbers index, so it runs before any open. An open allocates an
// open_disk, reads the geometry, tries a GPT and then an MBR, and leaves the chosen start in boff.
// bd_strategy adds boff and hands the request to the block cache together with bd_do_strategy,
// which reaches the disk through bd_io. All BIOS calls share bios_regs and the low buffers, so
// each is finished before the next is prepared.
bdinfo bdinfo_table[BD_MAX_DISKS];
int nbdinfo;
bd_counters bd_stats;

dev_switch bios_disk = {"disk",   DEV_DISK, bd_init,  bd_strategy, bd_open,
                        bd_close, noioctl,  bd_print, nullptr};

namespace {

constexpr u32 SECTOR = 512;
constexpr u32 BOUNCE_SECTORS = 18;
constexpr u32 ONE_MIB = 0x100000;
constexpr u32 LABEL_MAGIC = 0x82564557;
constexpr u8 MBR_EXT = 5, MBR_GPT = 0xEE, MBR_BSD = 0xA5;

u8 *bounce;      // 18 sectors below 1 MiB, never across a 64 KiB page
u8 *edd_packet;  // the one disk address packet
u8 *edd_params;  // result buffer of the EDD drive-parameters call
constexpr u16 EDD_PARAMS_SIZE = 30;

u64 le64(const u8 *p) { return u64{le32(p)} | u64{le32(p + 4)} << 32; }
void put16(u8 *p, u16 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

// MBR entry accessors.
u8 ent_flag(const u8 *e) { return e[0]; }
u8 ent_type(const u8 *e) { return e[4]; }
// The start is relative to the EBR or the extended slice in an entry fresh from an EBR;
// scan_extended makes it absolute before the entry goes into slicetab.
u32 ent_start(const u8 *e) { return le32(e + 8); }
u32 ent_size(const u8 *e) { return le32(e + 12); }

bool has_signature(const u8 *sec) { return sec[510] == 0x55 && sec[511] == 0xAA; }

struct guid_bytes {
    u8 b[16];
};
// A GUID as it is stored on disk: the first three fields little-endian.
constexpr guid_bytes guid(u32 a, u16 b, u16 c, u16 d, u64 e)
{
    guid_bytes g{};
    for (int i = 0; i < 4; ++i)
        g.b[i] = static_cast<u8>(a >> (8 * i));
    g.b[4] = static_cast<u8>(b), g.b[5] = static_cast<u8>(b >> 8);
    g.b[6] = static_cast<u8>(c), g.b[7] = static_cast<u8>(c >> 8);
    // From here on bytes go most significant first, unlike the three fields above: d = 0xBA4B is
    // stored as BA 4B, while b = 0xF81F is stored as 1F F8.
    g.b[8] = static_cast<u8>(d >> 8), g.b[9] = static_cast<u8>(d);
    for (int i = 0; i < 6; ++i)
        g.b[10 + i] = static_cast<u8>(e >> (8 * (5 - i)));
    return g;
}

constexpr guid_bytes GUID_EFI = guid(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B, 0x00A0C93EC93Bull);
constexpr guid_bytes GUID_BIOS_BOOT = guid(0x21686148, 0x6449, 0x6E6F, 0x744E, 0x656564454649ull);
constexpr guid_bytes GUID_BASIC_DATA = guid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C0, 0x68B6B72699C7ull);
constexpr guid_bytes GUID_TOLVA_BOOT = guid(0x83BD6B9D, 0x7F41, 0x11DC, 0xBE0B, 0x001560B84F0Full);
constexpr guid_bytes GUID_TOLVA_UFS = guid(0x516E7CB6, 0x6ECF, 0x11D6, 0x8FF8, 0x00022D09712Bull);
constexpr guid_bytes GUID_TOLVA_ZFS = guid(0x516E7CBA, 0x6ECF, 0x11D6, 0x8FF8, 0x00022D09712Bull);
constexpr guid_bytes GUID_TOLVA_SWAP = guid(0x516E7CB5, 0x6ECF, 0x11D6, 0x8FF8, 0x00022D09712Bull);

bool guid_is(const u8 *stored, const guid_bytes &g) { return memcmp(stored, g.b, 16) == 0; }

// Leaves ebx, ecx, esi and the segment registers as the last call left them, so callers set those
// they need after this and before bios_call.
void int13(u32 eax, u32 edx)
{
    bios_regs.ctl = V86_FLAGS;
    bios_regs.addr = 0x13;
    bios_regs.eax = eax;
    bios_regs.edx = edx;
}

bool carry() { return bios_regs.eflags & EFL_CF; }

// Floppies count from A and hard disks from C: unit 1 is B, unit 0x80 is C and 0x81 is D.
char drive_letter(int unit) { return static_cast<char>(unit < 0x80 ? 'A' + unit : 'C' + (unit - 0x80)); }

void low_buffers()
{
    // 16 KiB alignment keeps the 9 KiB area inside one 64 KiB page.
    bounce = static_cast<u8 *>(lowmem_alloc(BOUNCE_SECTORS * SECTOR, 0x4000));
    edd_packet = static_cast<u8 *>(lowmem_alloc(16, 16));
    edd_params = static_cast<u8 *>(lowmem_alloc(EDD_PARAMS_SIZE, 16));
}

// Decides whether a unit exists and adds its EDD flags. A unit without the extensions is still
// accepted and is then read by cylinder, head and sector.
bool probe_unit(int unit, int *flags)
{
    int13(0x0800, static_cast<u32>(unit));
    bios_regs.ecx = 0;
    bios_call(&bios_regs);
    // DL is the number of drives of this kind, so unit 0x81 needs a count of at least 2. A sector
    // count of zero is refused because transfers divide by it.
    if (carry() || (bios_regs.edx & 0xFF) <= static_cast<u32>(unit & 0x7F) || (bios_regs.ecx & 0x3F) == 0)
        return false;
    int13(0x4100, static_cast<u32>(unit));
    bios_regs.ebx = 0x55AA;
    bios_call(&bios_regs);
    // The extension check answers with the signature's bytes swapped. Bit 0 of CX says that the
    // packet calls exist, and an AH of 30h or more marks EDD 3.
    if (!carry() && (bios_regs.ebx & 0xFFFF) == 0xAA55 && (bios_regs.ecx & 1)) {
        *flags |= BD_MODEEDD1;
        if (((bios_regs.eax >> 8) & 0xFF) >= 0x30)
            *flags |= BD_MODEEDD3;
    }
    return true;
}

int get_geometry(open_disk *od)
{
    int13(0x0800, static_cast<u32>(od->unit));
    bios_regs.ecx = 0;
    bios_call(&bios_regs);
    if (carry() || (bios_regs.edx & 0xFF) <= static_cast<u32>(od->unit & 0x7F))
        return -1;
    u32 cl = bios_regs.ecx & 0xFF, ch = (bios_regs.ecx >> 8) & 0xFF, dh = (bios_regs.edx >> 8) & 0xFF;
    // The BIOS reports highest numbers, not counts, for cylinders and heads, and puts cylinder
    // bits 8 and 9 in the top of CL. CH = FFh, CL = FFh and DH = FEh give 1024 cylinders, 255
    // heads and 63 sectors, 16450560 sectors in all.
    od->cyl = static_cast<int>(((cl & 0xC0) << 2) + ch + 1);
    od->hds = static_cast<int>(dh + 1);
    od->sec = static_cast<int>(cl & 0x3F);
    od->sectors = u64(od->cyl) * u64(od->hds) * u64(od->sec);
    // Units with packet calls reach past the last cylinder AH=08h can report; their size
    // comes from the EDD drive parameters.
    if (od->flags & BD_MODEEDD1) {
        // The first word tells the BIOS how large the buffer is. The rest is cleared so that a
        // total it does not fill in reads as 0 and cannot replace the size computed above.
        memset(edd_params, 0, EDD_PARAMS_SIZE);
        put16(edd_params, EDD_PARAMS_SIZE);
        segoff p = real_segoff_of(edd_params, EDD_PARAMS_SIZE);
        int13(0x4800, static_cast<u32>(od->unit));
        bios_regs.ds = p.seg;
        bios_regs.esi = p.off;
        bios_call(&bios_regs);
        u64 total = le64(edd_params + 16);
        if (!carry() && total > od->sectors)
            od->sectors = total;
    }
    // Block numbers are signed 64-bit on the way to the cache.
    if (od->sectors > u64(INT64_MAX))
        od->sectors = u64(INT64_MAX);
    return 0;
}

// True when sectors first .. last lie on the disk (and not past `limit`, the last usable).
bool range_ok(const open_disk *od, u64 first, u64 last, u64 limit = ~u64{0})
{
    // The last sector is inclusive: a disk of 1000 sectors accepts 0 to 999. Requiring first <=
    // last also rejects an end that wrapped around.
    return first <= last && last < od->sectors && last <= limit;
}
bool slice_ok(const open_disk *od, const u8 *e)
{
    // Size 0 is tested first because start + 0 - 1 would put the end before the start. The sum is
    // 64-bit, so a start near 0xFFFFFFFF cannot wrap to a low sector.
    return ent_size(e) != 0 && range_ok(od, ent_start(e), u64{ent_start(e)} + ent_size(e) - 1);
}

// Transfers one piece by disk address packet. The buffer must already be reachable from real mode;
// bd_io chooses between the caller's buffer and the bounce area.
bool io_edd(open_disk *od, u64 sector, u32 count, void *buf, bool write)
{
    segoff b = real_segoff_of(buf, count * SECTOR);
    memset(edd_packet, 0, 16);
    edd_packet[0] = 16;
    put16(edd_packet + 2, static_cast<u16>(count));
    put16(edd_packet + 4, b.off);
    put16(edd_packet + 6, b.seg);
    for (int i = 0; i < 8; ++i)
        edd_packet[8 + i] = static_cast<u8>(sector >> (8 * i));
    segoff p = real_segoff_of(edd_packet, 16);
    int13(write ? 0x4300 : 0x4200, static_cast<u32>(od->unit));
    bios_regs.ds = p.seg;
    bios_regs.esi = p.off;
    bios_call(&bios_regs);
    return !carry();
}

bool io_chs(open_disk *od, u64 sector, u32 count, void *buf, bool write)
{
    // The cylinder check sees the whole sector number: a high sector never wraps low.
    u64 bpc = u64(od->sec) * u64(od->hds);
    // The call has 10 bits for the cylinder, so 1023 is the highest it can name.
    if (sector / bpc > 1023)
        return false;
    // With 18 sectors and 2 heads a cylinder holds 36 sectors: sector 100 is cylinder 2 with 28
    // left over, hence head 1 and sector 11, as sectors count from 1.
    u32 cyl = static_cast<u32>(sector / bpc);
    u32 head = static_cast<u32>((sector % bpc) / u64(od->sec));
    u32 sec = static_cast<u32>((sector % bpc) % u64(od->sec) + 1);
    segoff b = real_segoff_of(buf, count * SECTOR);
    int13((write ? 0x0300u : 0x0200u) | (count & 0xFF), (head << 8) | static_cast<u32>(od->unit));
    // CH takes the low 8 cylinder bits, and CL the top 2 above the 6-bit sector: cylinder 0x234
    // with sector 11 gives CX = 348Bh.
    bios_regs.ecx = ((cyl & 0xFF) << 8) | ((cyl & 0x300) >> 2) | sec;
    bios_regs.es = b.seg;
    bios_regs.ebx = b.off;
    bios_call(&bios_regs);
    return !carry();
}

// Takes an absolute sector and passes by both boff and the cache. MBR, EBR and label reads go this
// way; the GPT is read through the cache.
int bd_read(open_disk *od, s64 sector, int count, void *buf) { return bd_io(od, sector, count, buf, false); }

// A sector through the block cache, keyed by the BIOS unit and the absolute sector.
int bd_read_cached(dev_desc *dev, s64 sector, void *buf)
{
    // dev->data must already point to the open disk. The cache is given bd_do_strategy, not
    // bd_strategy, which would add the partition offset and enter the cache again.
    auto *od = static_cast<open_disk *>(dev->data);
    return bcache_strategy(bd_do_strategy, dev, od->unit, F_READ, sector, SECTOR, buf, nullptr);
}

// Records whose range a partition cannot have are listed but never opened or chosen.
bool gpt_part_ok(const open_disk *od, const gpt_part &p, u64 last_usable)
{
    return range_ok(od, p.start, p.end, last_usable);
}

// Picks the lowest rank, and the first of equals since the comparison is strict. Starting at 7
// means that types ranked 7 are not chosen at all. The result is the partition's number in the
// GPT, not its place in od->parts.
int best_gpt_part(open_disk *od, u64 last_usable)
{
    int best = -1, best_rank = 7;
    for (int i = 0; i < od->nparts; ++i) {
        if (!gpt_part_ok(od, od->parts[i], last_usable))
            continue;
        const u8 *t = od->parts[i].type;
        int rank = guid_is(t, GUID_TOLVA_UFS) || guid_is(t, GUID_TOLVA_ZFS) ? 2
                   : guid_is(t, GUID_BASIC_DATA)                            ? 6
                                                                            : 7;
        if (rank < best_rank) {
            best_rank = rank;
            best = od->parts[i].index;
        }
    }
    return best;
}

constexpr u32 GPT_MAX_ENTRIES = 4096;

int read_gpt_table(open_disk *od, dev_desc *dev, u64 *last_usable)
{
    u8 sec[SECTOR];
    if (bd_read_cached(dev, 0, sec))
        return E_IO;
    if (!has_signature(sec))
        return E_NXIO;
    // Exactly one protective entry is required, and no other used entry may come before it: types
    // EE, 83, 0, 0 pass, while 83, EE, 0, 0 do not.
    int protective = 0;
    for (int i = 0; i < 4; ++i) {
        u8 type = ent_type(sec + 446 + i * 16);
        if (type == MBR_GPT)
            ++protective;
        else if (type != 0 && protective != 1)
            return E_INVAL;
    }
    if (protective != 1)
        return E_INVAL;
    if (bd_read_cached(dev, 1, sec))
        return E_IO;
    u32 entsz = le32(sec + 84), nent = le32(sec + 80);
    // The header must name itself as sector 1. An entry size that divides 512 (128, 256 or 512)
    // means that no entry straddles two sectors.
    if (memcmp(sec, "EFI PART", 8) != 0 || le64(sec + 24) != 1 || le32(sec + 8) < 0x00010000 || entsz < 128 ||
        SECTOR % entsz != 0)
        return E_INVAL;
    // A header announcing an absurd table is corrupt; scanning it would read for ages.
    if (nent > GPT_MAX_ENTRIES)
        return E_INVAL;
    u64 table = le64(sec + 72);
    // The usual 128 entries of 128 bytes make 4 per sector and a table of 32 sectors.
    u32 per_sec = SECTOR / entsz;
    // A table that would run past the last block number is corrupt.
    if (table > u64(INT64_MAX) - nent / per_sec)
        return E_INVAL;
    u64 table_end = table + nent / per_sec;
    *last_usable = le64(sec + 48);
    int count = 0;
    // The first pass counts the usable entries so that the array can be allocated to fit; the
    // second fills it.
    for (int pass = 0; pass < 2; ++pass) {
        int n = 0;
        for (u64 s = table; s < table_end; ++s) {
            if (bd_read_cached(dev, static_cast<s64>(s), sec))
                return E_IO;
            for (u32 j = 0; j < per_sec; ++j) {
                const u8 *e = sec + j * entsz;
                static constexpr u8 zero[16] = {};
                u64 first = le64(e + 32), last = le64(e + 40);
                // Unused and reversed entries are skipped. Both passes must apply the same test,
                // since the first sizes the array that the second writes.
                if (memcmp(e, zero, 16) == 0 || first == 0 || last < first)
                    continue;
                if (pass == 1) {
                    gpt_part &p = od->parts[n];
                    // The number is the place in the on-disk table, counted from 1 with skipped
                    // entries included: at 4 per sector, the third entry of the second sector is
                    // 7.
                    p.index = static_cast<int>((s - table) * per_sec + j + 1);
                    memcpy(p.type, e, 16);
                    p.start = first;
                    p.end = last;
                }
                ++n;
            }
        }
        if (pass == 0) {
            count = n;
            if (count) {
                od->parts = static_cast<gpt_part *>(mem_alloc(sizeof(gpt_part) * usize(count)));
                if (!od->parts)
                    return E_NOMEM;
            }
            od->nparts = count;
        }
    }
    return 0;
}

// Sets boff from the GPT. A negative slice means the whole disk, 0 the best partition, and a
// positive one that partition number. On any error bd_open_disk goes on to open_mbr, so od must be
// left as if no GPT had been read.
int open_gpt(open_disk *od, dev_desc *dev)
{
    u64 last_usable = 0;
    int err = read_gpt_table(od, dev, &last_usable);
    if (err == 0) {
        od->flags |= BD_GPTOK;
        // The partition list is kept for a whole-disk open too, because bd_print opens the disk
        // this way and then walks it.
        if (dev->slice < 0) {
            od->boff = 0;
            return 0;
        }
        if (dev->partition != PART_GPT) {
            err = E_NOENT;
        } else {
            if (dev->slice == 0) {
                int best = best_gpt_part(od, last_usable);
                if (best < 0)
                    err = E_NOENT;
                else
                    dev->slice = best;
            }
            if (!err) {
                err = E_NOENT;
                for (int i = 0; i < od->nparts; ++i)
                    if (od->parts[i].index == dev->slice && gpt_part_ok(od, od->parts[i], last_usable)) {
                        // The cast cannot go negative: range_ok keeps the start below od->sectors,
                        // which get_geometry caps at INT64_MAX.
                        od->boff = static_cast<s64>(od->parts[i].start);
                        return 0;
                    }
            }
        }
    }
    // Clearing the pointer matters as much as freeing it: when the MBR open then succeeds,
    // bd_close_disk passes od->parts to mem_free again.
    mem_free(od->parts);
    od->parts = nullptr;
    od->nparts = 0;
    od->flags &= ~BD_GPTOK;
    return err;
}

// Appends the entries of one EBR to slicetab and then scans each of them in turn, so a chain is
// followed by recursion. Each table entry is scanned once and the table is bounded, so EBRs that
// link in a circle still come to an end.
void scan_extended(open_disk *od, int slice, u32 ext_base)
{
    const u8 *ent = od->slicetab + slice * 16;
    if (ent_size(ent) == 0 || ent_type(ent) != MBR_EXT)
        return;
    u32 ebr = ent_start(ent);
    // Links to the next EBR count from the start of the primary extended slice;
    // everything else from the EBR that holds it.
    if (ext_base == 0)
        ext_base = ebr;
    u8 sec[SECTOR];
    if (bd_read(od, ebr, 1, sec) || !has_signature(sec))
        return;
    int first = od->nslices;
    for (int i = 0; i < 4; ++i) {
        const u8 *e = sec + 446 + i * 16;
        if (ent_size(e) == 0)
            continue;
        if (od->nslices >= BD_MAX_SLICES)
            return;
        // The table keeps 32-bit starts: an entry that would start at or past 2 TiB is
        // left out rather than cut to its low bits.
        u64 start64 = u64{ent_start(e)} + (ent_type(e) == MBR_EXT ? ext_base : ebr);
        if (start64 > 0xFFFFFFFFu)
            continue;
        u32 start = static_cast<u32>(start64);
        // For an extended slice at 1000, a logical entry with start 63 becomes 1063 and a link
        // with start 5000 becomes 6000; in the EBR at 6000, start 63 then becomes 6063.
        u8 *dst = od->slicetab + od->nslices * 16;
        memcpy(dst, e, 16);
        for (int b = 0; b < 4; ++b)
            dst[8 + b] = static_cast<u8>(start >> (8 * b));
        ++od->nslices;
    }
    int last = od->nslices;
    // Recursing after the whole EBR is stored sets the slice numbers. Links take numbers too: a
    // first EBR with one logical slice and one link fills s5 and s6, and the next logical slice is
    // s7.
    for (int i = first; i < last; ++i)
        scan_extended(od, i, ext_base);
}

bool fat_family(u8 t) { return t == 1 || t == 4 || t == 6 || t == 11 || t == 12 || t == 14; }

// Type outweighs the active flag: an inactive BSD slice (2) beats an active 0x83 slice (3). Within
// a type the active one wins, then the lower number. The result counts from 1, or is -1 when
// nothing suits.
int best_slice(open_disk *od)
{
    int best = -1, best_rank = 7;
    for (int i = 0; i < od->nslices; ++i) {
        const u8 *e = od->slicetab + i * 16;
        if (!slice_ok(od, e))
            continue;
        bool active = ent_flag(e) & 0x80;
        u8 t = ent_type(e);
        int rank = t == MBR_BSD    ? (active ? 1 : 2)
                   : t == 0x83     ? (active ? 3 : 4)
                   : fat_family(t) ? (active ? 5 : 6)
                                   : 7;
        if (rank < best_rank) {
            best_rank = rank;
            best = i + 1;
        }
    }
    return best;
}

// A fourth entry of exactly this form marks a disk without real slices, whose label is then looked
// for from sector 0. slicetab must be loaded first.
bool unsliced_marker(const open_disk *od)
{
    const u8 *e = od->slicetab + 3 * 16;
    return ent_type(e) == MBR_BSD && ent_start(e) == 0 && ent_size(e) == 50000;
}

// Finds the start of the slice, then of the partition inside its BSD label, and stores the sum in
// boff. Defaults it settles on are written back to dev->slice and dev->partition.
int open_mbr(open_disk *od, dev_desc *dev)
{
    od->nslices = 0;
    u8 sec[SECTOR];
    if (bd_read(od, 0, 1, sec))
        return E_IO;
    u32 start = 0;
    if (has_signature(sec)) {
        memcpy(od->slicetab, sec + 446, 64);
        // All four primary places count even when empty, so logical slices start at s5.
        od->nslices = 4;
        for (int i = 0; i < 4; ++i)
            scan_extended(od, i, 0);
        od->flags |= BD_PARTTABOK;
        if (dev->slice == -1) {
            start = 0;
        } else if (dev->slice > od->nslices) {
            return E_NOENT;
        } else if (unsliced_marker(od)) {
            start = 0;
        } else {
            if (dev->slice == 0) {
                int best = best_slice(od);
                if (best < 0)
                    return E_NOENT;
                dev->slice = best;
            }
            // Slice 0 has been replaced by now, so this turns away values below -1, which would
            // index before the table.
            if (dev->slice < 1)
                return E_NOENT;
            const u8 *e = od->slicetab + (dev->slice - 1) * 16;
            if (!slice_ok(od, e))
                return E_NOENT;
            start = ent_start(e);
            // A BSD slice named without a partition means its partition a, so its label is read
            // below. Other types open at the start of the slice.
            if (ent_type(e) == MBR_BSD && dev->partition < 0)
                dev->partition = 0;
        }
    } else if (dev->slice > 0) {
        // Without a boot signature no slice can be named. Slice 0 or -1 goes on with start 0, so
        // such a disk opens whole or by a label in its sector 1.
        return E_NOENT;
    }
    if (dev->partition < 0) {
        od->boff = start;
        return 0;
    }
    // The label is in the second sector of the slice.
    if (bd_read(od, s64{start} + 1, 1, sec))
        return E_IO;
    memcpy(od->label, sec, BD_LABEL_COPY);
    od->flags |= BD_LABELOK;
    if (le32(sec) != LABEL_MAGIC)
        return E_NOENT;
    // Only the first 8 entries are kept with the disk (and a name can only say a-h).
    if (dev->partition >= le16(sec + 138) || dev->partition >= 8)
        return E_BADPART;
    // Label offsets count from the disk's start; the partition must lie at or after the
    // slice's (partition c's) and end on the disk.
    const u8 *lp = od->label + 148;
    u32 size = le32(lp + dev->partition * 16), off = le32(lp + dev->partition * 16 + 4);
    u32 slice_off = le32(lp + 2 * 16 + 4);
    // Testing the offset first keeps the subtraction below from wrapping.
    if (size == 0 || off < slice_off)
        return E_NOENT;
    // Subtracting partition c's offset suits both kinds of label. In a slice at 63, c at 63 and a
    // partition at 1087 give 1087; c at 0 and a partition at 1024 give 1087 as well.
    u64 first = u64{off} - slice_off + start;
    if (!range_ok(od, first, first + size - 1))
        return E_NOENT;
    od->boff = static_cast<s64>(first);
    return 0;
}

// ---- listing ----

bool print_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool print_line(const char *fmt, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return more_text(line) != 0;
}

// Reads the label itself instead of using od->label, because the listing opens the whole disk and
// loads no label.
void print_label(open_disk *od, const char *prefix, u32 start, int verbose)
{
    u8 sec[SECTOR];
    if (bd_read(od, s64{start} + 1, 1, sec))
        return;
    if (le32(sec) != LABEL_MAGIC) {
        print_line("%s: FFS  bad disklabel\n", prefix);
        return;
    }
    int n = le16(sec + 138);
    // The second condition stops after 22 entries, the last that fits in the sector, whatever
    // count the label gives.
    for (int i = 0; i < n && 148 + (i + 1) * 16 <= static_cast<int>(SECTOR); ++i) {
        const u8 *e = sec + 148 + i * 16;
        u8 t = e[12];
        if (!(t == 7 || t == 1 || t == 14 || (t == 0 && i == 0 && (od->flags & BD_FLOPPY))))
            continue;
        u32 size = le32(e), off = le32(e + 4);
        if (verbose)
            print_line("  %s%c: %s %s (%d - %d)\n", prefix, 'a' + i,
                       t == 1    ? "swap "
                       : t == 14 ? "vinum"
                                 : "FFS  ",
                       format_size(size), static_cast<int>(off), static_cast<int>(off + size));
        else
            print_line("  %s%c: %s\n", prefix, 'a' + i, t == 1 ? "swap" : t == 14 ? "vinum" : "FFS");
    }
}

void print_slice(open_disk *od, const char *prefix, const u8 *e, int verbose)
{
    char stats[80] = "";
    u32 start = ent_start(e), size = ent_size(e);
    if (verbose)
        snprintf(stats, sizeof stats, " %s (%d - %d)", format_size(size), static_cast<int>(start),
                 static_cast<int>(start + size));
    switch (ent_type(e)) {
    // An extended slice prints nothing itself; the slices inside it have table entries of their
    // own.
    case 0:
    case MBR_EXT: break;
    case MBR_BSD: print_label(od, prefix, start, verbose); break;
    case 0x82: print_line("%s: Linux swap%s\n", prefix, stats); break;
    case 0x83: print_line("%s: ext2fs%s\n", prefix, stats); break;
    case 1: print_line("%s: FAT-12%s\n", prefix, stats); break;
    case 4:
    case 6:
    case 14: print_line("%s: FAT-16%s\n", prefix, stats); break;
    case 7: print_line("%s: NTFS/HPFS%s\n", prefix, stats); break;
    case 11:
    case 12: print_line("%s: FAT-32%s\n", prefix, stats); break;
    default: print_line("%s: Unknown fs: 0x%x %s\n", prefix, ent_type(e), stats); break;
    }
}

void print_gpt_part(const char *prefix, const gpt_part &p, int verbose)
{
    char stats[40] = "";
    // The end sector is inclusive, hence the + 1: sectors 2048 to 4095 make 2048 sectors.
    if (verbose)
        snprintf(stats, sizeof stats, " %s", format_size(p.end + 1 - p.start));
    // The known types, in the order the listing tests them; names padded to 12 columns.
    static constexpr struct {
        const guid_bytes *guid;
        const char *name;
    } known[] = {{&GUID_EFI, "EFI"},
                 {&GUID_BIOS_BOOT, "BIOS Boot"},
                 {&GUID_BASIC_DATA, "FAT/NTFS"},
                 {&GUID_TOLVA_BOOT, "Tolva boot"},
                 {&GUID_TOLVA_UFS, "Tolva UFS"},
                 {&GUID_TOLVA_ZFS, "Tolva ZFS"},
                 {&GUID_TOLVA_SWAP, "Tolva swap"}};
    const u8 *t = p.type;
    for (const auto &k : known)
        if (guid_is(t, *k.guid)) {
            print_line("%s: %-12s%s\n", prefix, k.name, stats);
            return;
        }
    // Prints an unknown type in the usual GUID form, undoing the mixed byte order that guid()
    // describes: three little-endian fields, then single bytes.
    print_line("%s: %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s\n", prefix, le32(t), le16(t + 4),
               le16(t + 6), t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15], stats);
}

}  // namespace

int bd_init()
{
    low_buffers();
    nbdinfo = 0;
    // The BIOS data area keeps the number of hard disks at 0475h. Floppies have no such bound and
    // are probed until one fails.
    u8 fixed_limit = *static_cast<const u8 *>(ptr_of(0x475));
    static constexpr int bases[] = {0x00, 0x80};
    for (int base : bases) {
        int accepted = 0;
        // Floppies are numbered first, so with one floppy present drive 0x80 becomes disk1. The
        // table limit covers both kinds together.
        for (int unit = base; nbdinfo < BD_MAX_DISKS; ++unit) {
            if (base == 0x80 && accepted >= fixed_limit)
                break;
            int flags = base < 0x80 ? BD_FLOPPY : 0;
            if (!probe_unit(unit, &flags))
                break;
            printf("BIOS drive %c: is disk%d\n", drive_letter(unit), nbdinfo);
            bdinfo_table[nbdinfo++] = bdinfo{unit, flags};
            ++accepted;
        }
    }
    return 0;
}

int bd_bios_to_unit(int biosdev)
{
    for (int i = 0; i < nbdinfo; ++i)
        if (bdinfo_table[i].unit == biosdev)
            return i;
    return -1;
}

// On success dev->data owns the open_disk until bd_close_disk frees it; on failure it has already
// been freed here.
int bd_open_disk(dev_desc *dev)
{
    if (dev->unit < 0 || dev->unit >= nbdinfo)
        return E_NXIO;
    auto *od = static_cast<open_disk *>(mem_alloc(sizeof(open_disk)));
    if (!od)
        return E_NOMEM;
    // open_gpt frees od->parts on its error path even when no table was allocated, so the pointer
    // must start as null.
    memset(od, 0, sizeof *od);
    od->disk = dev->unit;
    od->unit = bdinfo_table[dev->unit].unit;
    od->flags = bdinfo_table[dev->unit].flags;
    if (get_geometry(od)) {
        mem_free(od);
        return E_NXIO;
    }
    // This must come before the tables are read, because the cached reads find the open disk
    // through dev->data.
    dev->data = od;
    // The GPT goes first because such a disk also carries a protective MBR, which open_mbr would
    // take for an ordinary table.
    if (open_gpt(od, dev) == 0)
        return 0;
    int err = open_mbr(od, dev);
    if (err) {
        mem_free(od);
        dev->data = nullptr;
    }
    return err;
}

void bd_close_disk(open_disk *od)
{
    if (!od)
        return;
    mem_free(od->parts);
    mem_free(od);
}

int bd_open(file_slot *, dev_desc *dev) { return bd_open_disk(dev); }

int bd_close(file_slot *f)
{
    auto *dev = static_cast<dev_desc *>(f->devdata);
    if (dev) {
        bd_close_disk(static_cast<open_disk *>(dev->data));
        // A second close then finds null and frees nothing.
        dev->data = nullptr;
    }
    return 0;
}

int bd_strategy(void *devdata, int rw, s64 blk, usize size, void *buf, usize *rsize)
{
    auto *dev = static_cast<dev_desc *>(devdata);
    auto *od = static_cast<open_disk *>(dev->data);
    // No block number that the partition's offset would carry past the largest one.
    if (blk < 0 || blk > INT64_MAX - od->boff) {
        if (rsize)
            *rsize = 0;
        return E_IO;
    }
    // The cache works in absolute sectors: with boff 2048, block 10 goes in as 2058. The offset is
    // added here and nowhere below.
    return bcache_strategy(bd_do_strategy, dev, od->unit, rw, blk + od->boff, size, buf, rsize);
}

// The block number is already absolute here. Success reports the full size and failure 0, with no
// partial count in between.
int bd_do_strategy(void *devdata, int rw, s64 blk, usize size, void *buf, usize *rsize)
{
    if (size % SECTOR)
        loader_panic("bd_strategy: %d bytes I/O not multiple of block size", static_cast<int>(size));
    auto *od = static_cast<open_disk *>(static_cast<dev_desc *>(devdata)->data);
    if (rsize)
        *rsize = 0;
    int blks = static_cast<int>(size / SECTOR);
    if (rw != F_READ && rw != F_WRITE)
        return E_ROFS;
    if (blks && bd_io(od, blk, blks, buf, rw == F_WRITE))
        return E_IO;
    if (rsize)
        *rsize = size;
    return 0;
}

// Moves absolute sectors in pieces that stay within one track, each tried up to three times. On
// failure it returns -1 although earlier pieces may already have been transferred.
int bd_io(open_disk *od, s64 sector, int count, void *buf, bool write)
{
    if (count < 0 || sector < 0 || sector > INT64_MAX - count)
        return -1;
    if (!bounce)
        low_buffers();
    usize len = usize(count) * SECTOR;
    // A floppy buffer ending exactly on a 64 KiB line counts as crossing it: 512 bytes at 0x1FE00
    // end at 0x20000 and are bounced, at the cost of one copy.
    u32 phys = 0;
    // Buffers outside base memory (or outside the machine's memory altogether, as on
    // the host) go through the bounce area; so do floppy buffers across a DMA page.
    bool use_bounce = !phys_range(buf, len, &phys) || phys >= ONE_MIB || len > ONE_MIB - phys ||
                      (od->unit < 0x80 && (phys >> 16) != ((phys + len) >> 16));
    u32 limit = use_bounce ? (count < int(BOUNCE_SECTORS) ? u32(count) : BOUNCE_SECTORS) : 0;
    auto *p = static_cast<u8 *>(buf);
    u32 remaining = static_cast<u32>(count);
    while (remaining) {
        u32 spt = static_cast<u32>(od->sec);
        // With 18 sectors per track, 20 sectors from sector 10 go as 8, up to the track's end, and
        // then 12. On a 63-sector track the bounce area cuts a full track into 18, 18, 18 and 9.
        u32 piece = spt - static_cast<u32>(static_cast<u64>(sector) % spt);
        if (piece > remaining)
            piece = remaining;
        if (use_bounce && piece > limit)
            piece = limit;
        u8 *xfer = use_bounce ? bounce : p;
        if (write && use_bounce) {
            // The copy is made once, before the attempts; retries send the same bounce contents
            // again.
            memcpy(bounce, p, piece * SECTOR);
            ++bd_stats.bounce_copies;
        }
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            // The drive is reset (AH = 00h) before the second and third attempts.
            if (attempt > 0) {
                int13(0x0000, static_cast<u32>(od->unit));
                bios_call(&bios_regs);
            }
            ok = (od->flags & BD_MODEEDD1) ? io_edd(od, static_cast<u64>(sector), piece, xfer, write)
                                           : io_chs(od, static_cast<u64>(sector), piece, xfer, write);
        }
        if (!ok)
            return -1;
        // Data leaves the bounce area only after a successful read, and before the next piece
        // overwrites it.
        if (!write && use_bounce) {
            memcpy(p, bounce, piece * SECTOR);
            ++bd_stats.bounce_copies;
        }
        p += piece * SECTOR;
        sector += piece;
        remaining -= piece;
    }
    return 0;
}

// Returns a static buffer that the next call overwrites, so use or copy the result first. Sizes
// are rounded down, and the unit changes late to keep digits: 19998 sectors are 9999 K, and 20000
// sectors become 9 M.
const char *format_size(u64 sectors)
{
    static char buf[24];
    u64 k = sectors / 2;
    long v;
    char unit;
    if (k >= 10485760000ull) {
        v = static_cast<long>(k >> 30);
        unit = 'T';
    } else if (k >= 10240000) {
        v = static_cast<long>(k >> 20);
        unit = 'G';
    } else if (k >= 10000) {
        v = static_cast<long>(k >> 10);
        unit = 'M';
    } else {
        v = static_cast<long>(k);
        unit = 'K';
    }
    snprintf(buf, sizeof buf, "%.6ld%cB", v, unit);
    return buf;
}

void bd_print(int verbose)
{
    char prefix[32];
    for (int i = 0; i < nbdinfo; ++i) {
        snprintf(prefix, sizeof prefix, "    disk%d:   BIOS drive %c:\n", i,
                 drive_letter(bdinfo_table[i].unit));
        more_text(prefix);
        // Slice and partition -1 open the whole disk, so the listing does not depend on finding a
        // default. A disk that cannot be opened keeps its heading line and nothing more.
        dev_desc d{&bios_disk, DEV_DISK, i, nullptr, -1, -1};
        if (bd_open_disk(&d))
            continue;
        auto *od = static_cast<open_disk *>(d.data);
        if (od->flags & BD_GPTOK) {
            for (int j = 0; j < od->nparts; ++j) {
                snprintf(prefix, sizeof prefix, "      disk%dp%d", i, od->parts[j].index);
                print_gpt_part(prefix, od->parts[j], verbose);
            }
        } else if (od->flags & BD_PARTTABOK) {
            if (unsliced_marker(od)) {
                snprintf(prefix, sizeof prefix, "      disk%d", i);
                print_label(od, prefix, 0, verbose);
            } else {
                for (int j = 0; j < od->nslices; ++j) {
                    // Numbering from 1 in table order gives the same slice numbers that open_mbr
                    // accepts.
                    snprintf(prefix, sizeof prefix, "      disk%ds%d", i, j + 1);
                    print_slice(od, prefix, od->slicetab + j * 16, verbose);
                }
            }
        }
        bd_close_disk(od);
    }
}

}  // namespace ldr
