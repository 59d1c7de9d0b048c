// The `cd` device: the boot CD of a no-emulation CD boot, read-only in 2048-byte
// sectors through the INT 13h extended read. Only the boot CD is known; its reads do
// not pass through the block cache.
#include "bios/bioscd.h"

#include "bios/platform.h"
#include "common/bootstrap.h"
#include "fs/file.h"

namespace ldr {

namespace {

// Keeps a small table of CD drives and reads them with BIOS calls, whose buffers must lie where
// real-mode code can address them. bc_add queries a drive and enters it; bc_strategy turns a
// request in 512-byte blocks into CD sectors for bc_read, which sends each piece through
// read_piece and uses the bounce area when the caller's buffer is out of reach. They share
// bios_regs, one packet and one bounce area, so one transfer must end before another begins.
constexpr int BC_MAX = 1;
constexpr u32 CD_SECTOR = 2048;
constexpr u32 BOUNCE_SECTORS = 8;
constexpr u32 ONE_MIB = 0x100000;

struct bc_entry {
    int bios_drive;
    u8 *spec;  // the El Torito specification packet (19 bytes in a 20-byte low area)
};

bc_entry bc_table[BC_MAX];
int bc_count;
u8 *edd_packet;
u8 *bounce;  // 8 sectors, taken once

// Whichever of bc_add and bc_read runs first takes the areas; a non-null bounce marks all of them
// as taken.
void low_buffers()
{
    if (bounce)
        return;
    bounce = static_cast<u8 *>(lowmem_alloc(BOUNCE_SECTORS * CD_SECTOR, 16));
    edd_packet = static_cast<u8 *>(lowmem_alloc(16, 16));
    for (bc_entry &e : bc_table)
        e.spec = static_cast<u8 *>(lowmem_alloc(20, 4));
}

// Sets only the registers common to these calls. The others keep what the last BIOS call left, so
// callers load ds and esi afterwards.
void int13(u32 eax, int drive)
{
    bios_regs.ctl = V86_FLAGS;
    bios_regs.addr = 0x13;
    bios_regs.eax = eax;
    bios_regs.edx = static_cast<u32>(drive);
}

bool carry() { return bios_regs.eflags & EFL_CF; }

// Fills the packet little-endian: its size at 0, the sector count at 2, the buffer's offset and
// segment at 4 and 6, the sector at 8. Sector 0x12345 is stored as 45 23 01 and five zero bytes.
bool read_piece(int drive, u64 sector, u32 count, void *buf)
{
    segoff b = real_segoff_of(buf, usize{count} * CD_SECTOR);
    memset(edd_packet, 0, 16);
    edd_packet[0] = 16;
    edd_packet[2] = static_cast<u8>(count), edd_packet[3] = static_cast<u8>(count >> 8);
    edd_packet[4] = static_cast<u8>(b.off), edd_packet[5] = static_cast<u8>(b.off >> 8);
    edd_packet[6] = static_cast<u8>(b.seg), edd_packet[7] = static_cast<u8>(b.seg >> 8);
    for (int i = 0; i < 8; ++i)
        edd_packet[8 + i] = static_cast<u8>(sector >> (8 * i));
    segoff p = real_segoff_of(edd_packet, 16);
    int13(0x4200, drive);
    bios_regs.ds = p.seg;
    bios_regs.esi = p.off;
    bios_call(&bios_regs);
    return !carry();
}

int bc_init() { return 0; }

int bc_open(file_slot *, dev_desc *dev) { return dev->unit < 0 || dev->unit >= bc_count ? E_NXIO : 0; }

int bc_close(file_slot *) { return 0; }

int bc_strategy(void *devdata, int rw, s64 blk, usize size, void *buf, usize *rsize)
{
    if (size % CD_SECTOR)
        return E_INVAL;
    if (rw != F_READ)
        return E_ROFS;
    // Block numbers count 512 bytes, four to a CD sector: block 64 is sector 16, and block 66 is
    // refused because it starts inside one.
    if (blk % 4)
        return E_INVAL;
    if (rsize)
        *rsize = 0;
    auto *dev = static_cast<dev_desc *>(devdata);
    int count = static_cast<int>(size / CD_SECTOR);
    if (count && bc_read(dev->unit, static_cast<u64>(blk / 4), count, buf))
        return E_IO;
    // The full size is reported only after the whole read succeeds; a failure leaves 0 even if
    // some pieces arrived.
    if (rsize)
        *rsize = size;
    return 0;
}

void bc_print(int)
{
    char line[48];
    for (int i = 0; i < bc_count; ++i) {
        snprintf(line, sizeof line, "    cd%d: Device 0x%x\n", i,
                 static_cast<unsigned>(bc_table[i].spec[8] | bc_table[i].spec[9] << 8));
        more_text(line);
    }
}

}  // namespace

bc_counters bc_stats;

dev_switch cd_dev = {"cd", DEV_CD, bc_init, bc_strategy, bc_open, bc_close, noioctl, bc_print, nullptr};

int bc_add(int bios_drive)
{
    low_buffers();
    if (bc_count >= BC_MAX)
        return -1;
    bc_entry *e = &bc_table[bc_count];
    e->bios_drive = bios_drive;
    segoff p = real_segoff_of(e->spec, 20);
    // With AL = 01h the call only returns the emulation status in the specification packet and
    // does not end the emulation. The count is raised after it succeeds, so a refused drive leaves
    // its entry free.
    int13(0x4B01, bios_drive);
    bios_regs.ds = p.seg;
    bios_regs.esi = p.off;
    bios_call(&bios_regs);
    if ((bios_regs.eax >> 8) & 0xFF)
        return -1;
    printf("BIOS CD is cd%d\n", bc_count);
    ++bc_count;
    return 0;
}

int bc_bios_to_unit(int bios_drive)
{
    for (int i = 0; i < bc_count; ++i)
        if (bc_table[i].bios_drive == bios_drive)
            return i;
    return -1;
}

// The unit indexes the table directly, so it must be one that bc_open accepts.
int bc_read(int unit, u64 sector, int count, void *buf)
{
    if (count < 0)
        return -1;
    if (count == 0)
        return 0;
    low_buffers();
    int drive = bc_table[unit].bios_drive;
    usize len = usize(count) * CD_SECTOR;
    u32 phys = 0;
    // Buffers outside machine memory, or ending past 1 MiB, go through the bounce area.
    bool use_bounce = !phys_range(buf, len, &phys) || phys >= ONE_MIB || len > ONE_MIB - phys;
    auto *p = static_cast<u8 *>(buf);
    u32 remaining = static_cast<u32>(count);
    while (remaining) {
        // Through the bounce area 20 sectors go as 8, 8 and 4; a buffer the BIOS can reach takes
        // the request in one piece.
        u32 piece = use_bounce && remaining > BOUNCE_SECTORS ? BOUNCE_SECTORS : remaining;
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            // Each retry is preceded by a drive reset (AH = 00h); the third failure ends the read.
            if (attempt > 0) {
                int13(0x0000, drive);
                bios_call(&bios_regs);
            }
            ok = read_piece(drive, sector, piece, use_bounce ? bounce : p);
        }
        if (!ok)
            return -1;
        if (use_bounce) {
            memcpy(p, bounce, usize{piece} * CD_SECTOR);
            ++bc_stats.bounce_copies;
        }
        p += usize{piece} * CD_SECTOR;
        sector += piece;
        remaining -= piece;
    }
    return 0;
}

#ifndef LDR_FREESTANDING
void bc_reset_for_tests()
{
    bounce = edd_packet = nullptr;
    bc_count = 0;
    bc_stats = {};
}
#endif

}  // namespace ldr
