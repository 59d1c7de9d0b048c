// Machine memory: RAM behind a guard, the BIOS data area, the start-up argument block, and
// the size calls (INT 12h, INT 15h E820h, E801h, 88h). No memory holes, ROM shadows or A20.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

#include "bios/biosmem.h"
#include "sim_machine.h"

#if defined(__SANITIZE_ADDRESS__)
// Provides the simulated PC's memory and answers the loader's questions about its size. On a
// rebuild ram_top derives the size from the configuration, release_ram drops the old contents,
// map_ram opens the new range and write_low_memory fills the BIOS data area and argument block.
// The size calls then answer from m.cfg rather than from the mapped size, so a configuration can
// make them disagree with each other.
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#endif

namespace bsim {

machine m;

namespace {

// RAM lives in one reservation made once per process, so a rebuilt machine keeps the
// same host addresses (the loader keeps static pointers into its low memory).
constexpr uint64_t RESERVATION = 0x100000000ull + 0x10000;
uint8_t *reservation;

// Counts a usable entry that starts at exactly 1 MiB; a map without one gives 0. With default_e820
// the result is 0xFEE0000 / 1024 = 260992.
uint64_t extended_kib()
{
    for (const auto &e : m.cfg.e820)
        if (e.type == 1 && e.base == 0x100000)
            return e.len / 1024;
    return 0;
}

}  // namespace

std::vector<e820_entry> default_e820()
{
    return {
        {0x0, 0x9FC00, 1},
        {0x9FC00, 0x400, 2},
        {0xF0000, 0x10000, 2},
        {0x100000, 0xFEE0000, 1},
        {0xFFE0000, 0x20000, 2},
        {0xFFFC0000, 0x40000, 2},
        {0xFD00000000ull, 0x300000000ull, 2},
    };
}

// Host memory needed to back the configured map below 4 GiB, at least 1 MiB. The default map ends
// its usable RAM at 0xFFE0000, which rounds up to 0x10000000, or 256 MiB.
uint64_t ram_top(const config &c)
{
    uint64_t top = 0x100000;
    for (const auto &e : c.e820)
        if (e.type == 1 && e.base < 0x100000000ull) {
            uint64_t end = e.base + e.len;
            if (end > 0x100000000ull)
                end = 0x100000000ull;
            top = std::max(top, end);
        }
    // With no E820 map to go by, the larger of the two older answers decides. E801 values of 15360
    // and 256 give 15360 + 256 * 64 = 31744 KiB above the first MiB, so 32 MiB in all.
    if (c.e820.empty() || c.e820_none) {
        uint64_t kib = c.mem88_kib >= 0 ? static_cast<uint64_t>(c.mem88_kib) : 0;
        if (!c.e801_none && c.e801_cx >= 0)
            kib = std::max<uint64_t>(kib, static_cast<uint64_t>(c.e801_cx + c.e801_dx * 64));
        top = std::max<uint64_t>(top, 0x100000 + kib * 1024);
    }
    top = (top + 0xFFFFF) & ~uint64_t{0xFFFFF};
    // Keeps the size within 32 bits and page aligned, and leaves part of the reservation beyond it
    // as guard.
    if (top > 0xFFFFF000ull)
        top = 0xFFFFF000ull;
    return top;
}

// Must run while m still holds the old address and size, so reset calls it before replacing m.
// Disks and CDs are closed even when no RAM is mapped. The reservation itself is kept for the next
// map_ram.
void release_ram()
{
    close_disks();
    close_cds();
    if (!m.ram)
        return;
#if defined(__SANITIZE_ADDRESS__)
    // The loader's heap poisons parts of RAM; clear that before the pages are reused.
    __asan_unpoison_memory_region(m.ram, m.ram_size);
#endif
    madvise(m.ram, m.ram_size, MADV_DONTNEED);  // zero-filled on the next touch
    mprotect(m.ram, m.ram_size, PROT_NONE);
    m.ram = nullptr;
}

bool map_ram(uint64_t top, std::string *err)
{
    m.ram_size = top;
    if (!reservation) {
        void *p = mmap(nullptr, RESERVATION, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            if (err)
                *err = std::string("cannot reserve simulated RAM: ") + strerror(errno);
            return false;
        }
        reservation = static_cast<uint8_t *>(p);
    }
    // Everything past the configured RAM stays PROT_NONE: the guard after the last byte.
    if (mprotect(reservation, top, PROT_READ | PROT_WRITE) != 0) {
        if (err)
            *err = std::string("cannot map simulated RAM: ") + strerror(errno);
        return false;
    }
    m.ram = reservation;
    return true;
}

// Also writes derived defaults back into m.cfg, where int12 finds them later. The base memory size
// comes first because the BDA value falls back to it.
void write_low_memory()
{
    // Base memory size for INT 12h and the BDA: from the map when not configured.
    if (m.cfg.int12_kib < 0) {
        m.cfg.int12_kib = 639;
        for (const auto &e : m.cfg.e820)
            if (e.type == 1 && e.base == 0)
                m.cfg.int12_kib = static_cast<int64_t>(std::min<uint64_t>(e.len / 1024, 640));
    }
    if (m.cfg.bda_base_kib < 0)
        m.cfg.bda_base_kib = m.cfg.int12_kib;
    int64_t fixed = m.cfg.bda_fixed_disks;
    if (fixed < 0) {
        fixed = 0;
        // Units from 0x80 up are fixed disks; each adds 1.
        for (const auto &d : m.cfg.disks)
            fixed += d.unit >= 0x80;
    }
    m.ram[0x475] = static_cast<uint8_t>(fixed);
    put16(0x40E, static_cast<uint16_t>(m.cfg.ebda_seg));
    put16(0x413, static_cast<uint16_t>(m.cfg.bda_base_kib));

    // Start-up argument block and boot-information record.
    put32(ARGS_PHYS + 0, m.cfg.flags);
    put32(ARGS_PHYS + 4, m.cfg.bootdev);
    put32(ARGS_PHYS + 8, m.cfg.bootkind);
    put32(ARGS_PHYS + 12, m.cfg.pxe);
    put32(ARGS_PHYS + 16, 0);
    put32(ARGS_PHYS + 20, m.cfg.bootinfo);
    if (m.cfg.bootinfo)
        m.ram[m.cfg.bootinfo + 53] = static_cast<uint8_t>(m.cfg.bios_drive);
}

uint8_t *ram() { return m.ram; }
uint64_t ram_size() { return m.ram_size; }

// Turns a real-mode address into an offset in RAM: 9000:0010 becomes 0x90010. The sum with len is
// done in 64 bits so that a huge length cannot wrap past the check. Callers use the result
// unchecked, since a violation ends the run.
uint32_t real_buffer(uint32_t seg, uint32_t off, uint32_t len, const char *what)
{
    uint32_t phys = ((seg & 0xFFFF) << 4) + (off & 0xFFFF);
    if (phys + uint64_t{len} > m.ram_size || phys + uint64_t{len} > 0x110000)
        seam_violation("%s buffer %04x:%04x (+%u) outside RAM", what, seg & 0xFFFF, off & 0xFFFF, len);
    return phys;
}

void int12(ldr::regblock *r) { set_ax(r, static_cast<uint32_t>(m.cfg.int12_kib)); }

// EBX is the index of the entry wanted, and the reply carries the next index, or 0 after the last
// entry. A wrong signature, a buffer under 20 bytes or an index past the map is refused with
// AH=86h and carry set.
void int15_e820(ldr::regblock *r)
{
    uint32_t want = r->ecx;
    if (m.cfg.e820_none || m.cfg.e820.empty() || r->edx != ldr::SMAP_SIG || want < 20 ||
        r->ebx >= m.cfg.e820.size()) {
        set_ah(r, 0x86);
        set_flag(r, ldr::EFL_CF, true);
        return;
    }
    uint32_t len = want >= 24 ? 24 : 20;
    // A configured reply length wins over the mixed mode, which gives even entries 24 bytes and
    // odd ones 20. ECX reports this length, but no more than the caller's size is copied.
    if (m.cfg.e820_reply)
        len = m.cfg.e820_reply;
    else if (m.cfg.e820_mixed)
        len = (r->ebx % 2) ? 20 : 24;
    uint32_t phys = real_buffer(r->es, r->edi, std::min<uint32_t>(len, want), "E820");
    const e820_entry &e = m.cfg.e820[r->ebx];
    uint8_t reply[32] = {};
    std::memcpy(reply, &e.base, 8);
    std::memcpy(reply + 8, &e.len, 8);
    std::memcpy(reply + 16, &e.type, 4);
    reply[20] = 1;  // attributes: enabled
    std::memcpy(m.ram + phys, reply, std::min<uint32_t>(len, want));
    r->eax = ldr::SMAP_SIG;
    r->ecx = len;
    r->ebx = (r->ebx + 1 < m.cfg.e820.size()) ? r->ebx + 1 : 0;
    set_flag(r, ldr::EFL_CF, false);
}

void int15_e801(ldr::regblock *r)
{
    if (m.cfg.e801_none) {
        set_ah(r, 0x86);
        set_flag(r, ldr::EFL_CF, true);
        return;
    }
    uint64_t ext = extended_kib();
    // CX counts KiB from 1 MiB up to 16 MiB, hence the cap of 15360, and DX counts 64 KiB blocks
    // above that. For 260992 KiB the pair is 15360 and (260992 - 15360) / 64 = 3838.
    uint32_t cx = m.cfg.e801_cx >= 0 ? static_cast<uint32_t>(m.cfg.e801_cx)
                                     : static_cast<uint32_t>(ext < 15360 ? ext : 15360);
    uint32_t dx = m.cfg.e801_dx >= 0 ? static_cast<uint32_t>(m.cfg.e801_dx)
                                     : static_cast<uint32_t>(ext > 15360 ? (ext - 15360) / 64 : 0);
    r->eax = r->ecx = cx & 0xFFFF;
    r->ebx = r->edx = dx & 0xFFFF;
    set_flag(r, ldr::EFL_CF, false);
}

void int15_88(ldr::regblock *r)
{
    uint64_t kib = m.cfg.mem88_kib >= 0 ? static_cast<uint64_t>(m.cfg.mem88_kib) : extended_kib();
    // AX holds 16 bits, so larger sizes are reported as 65535 KiB instead of wrapping.
    set_ax(r, static_cast<uint32_t>(kib > 0xFFFF ? 0xFFFF : kib));
    set_flag(r, ldr::EFL_CF, false);
}

}  // namespace bsim
