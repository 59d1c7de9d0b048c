// Memory size: E820 map first, then INT 12h, E801h and 88h.
#include "bios/biosmem.h"

#include "bios/platform.h"
#include "stand/stand.h"

namespace ldr {

// Sizes memory with BIOS calls and publishes the result in bios_mem. mem_probe walks the E820 map,
// then fills what is still zero from INT 12h, E801h and 88h in turn. It gathers everything in a
// local and copies it out last, so bios_mem changes in one step. All calls go through the shared
// bios_regs, which both mem_probe and delay overwrite.
mem_results bios_mem;

namespace {

constexpr u32 ONE_MIB = 0x100000;
constexpr u32 UPPER_HEAP_MIN = 0x300000;
constexpr u64 FOUR_GIB = 0x100000000ull;

u32 saturate32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }

u8 *smap_buffer;  // 20 bytes below 1 MiB

}  // namespace

void mem_probe()
{
    if (!smap_buffer)
        smap_buffer = static_cast<u8 *>(lowmem_alloc(20, 16));
    mem_results m{};
    u32 cont = 0;
    do {
        segoff so = real_segoff_of(smap_buffer, 20);
        bios_regs.ctl = V86_FLAGS;
        bios_regs.addr = 0x15;
        bios_regs.eax = 0xE820;
        // Zero starts the map; later passes hand back the value the BIOS left in EBX, and a
        // returned zero marks the last entry.
        bios_regs.ebx = cont;
        bios_regs.ecx = 20;
        bios_regs.edx = SMAP_SIG;
        bios_regs.es = so.seg;
        bios_regs.edi = so.off;
        bios_call(&bios_regs);
        if ((bios_regs.eflags & EFL_CF) || bios_regs.eax != SMAP_SIG)
            break;
        u64 base, len;
        u32 type;
        memcpy(&base, smap_buffer, 8);
        memcpy(&len, smap_buffer + 8, 8);
        memcpy(&type, smap_buffer + 16, 4);
        if (type == 1) {
            if (base == 0 && len >= 0x80000) {
                m.basemem = saturate32(len);
            } else if (base == ONE_MIB) {
                m.extmem = saturate32(len);
            } else if (base > ONE_MIB && base < FOUR_GIB) {
                // Cuts an area at 4 GiB: base 0xC0000000 with length 0x80000000 counts as
                // 0x40000000 bytes.
                u64 size = len < FOUR_GIB - base ? len : FOUR_GIB - base;
                if (size > m.high_heap_size) {
                    m.high_heap_base = static_cast<u32>(base);
                    // base > 1 MiB, so the size cut at 4 GiB fits in 32 bits
                    m.high_heap_size = static_cast<u32>(size);
                }
            }
        }
        cont = bios_regs.ebx;
    } while (cont != 0);

    if (!m.basemem) {
        bios_regs.ctl = 0;
        bios_regs.addr = 0x12;
        bios_call(&bios_regs);
        m.basemem = (bios_regs.eax & 0xFFFF) * 1024;
    }
    if (!m.extmem) {
        bios_regs.ctl = V86_FLAGS;
        bios_regs.addr = 0x15;
        bios_regs.eax = 0xE801;
        bios_call(&bios_regs);
        // CX counts KiB from 1 to 16 MiB, DX 64 KiB blocks above that: 15360 and 256 give 31 MiB.
        if (!(bios_regs.eflags & EFL_CF))
            m.extmem = saturate32((u64{bios_regs.ecx & 0xFFFF} + u64{bios_regs.edx & 0xFFFF} * 64) * 1024);
    }
    if (!m.extmem) {
        bios_regs.ctl = 0;
        bios_regs.addr = 0x15;
        bios_regs.eax = 0x8800;
        bios_call(&bios_regs);
        m.extmem = (bios_regs.eax & 0xFFFF) * 1024;
    }
    m.extmem_top = m.load_ceiling = saturate32(u64{ONE_MIB} + m.extmem);
    // Without a large enough area, the heap takes the top 3 MiB of extended memory: 64 MiB puts
    // its base at 0x3E00000.
    if (m.extmem >= UPPER_HEAP_MIN && m.high_heap_size < UPPER_HEAP_MIN) {
        m.high_heap_base = m.extmem_top - UPPER_HEAP_MIN;
        m.high_heap_size = UPPER_HEAP_MIN;
    }
    bios_mem = m;
}

void delay(u32 microseconds)
{
    bios_regs.ctl = 0;
    bios_regs.addr = 0x15;
    bios_regs.eax = 0x8600;
    // The interval is split over CX:DX, so 1000000 becomes 0xF and 0x4240.
    bios_regs.ecx = microseconds >> 16;
    bios_regs.edx = microseconds & 0xFFFF;
    bios_call(&bios_regs);
}

}  // namespace ldr
