// i386 back end of the seam: segments have base B, so loader address x is physical
// x + B. The monitor calls themselves are in start.S.
#include <stdint.h>

#include "bios/platform.h"
#include "common/loader.h"

namespace ldr {

u32 loader_phys;  // B, kept by the start code

namespace {
constexpr usize LOWMEM_SIZE = 0x10000;
alignas(16) u8 lowmem_arena[LOWMEM_SIZE];
usize lowmem_used;
}  // namespace

void *ptr_of(u32 phys) { return reinterpret_cast<void *>(static_cast<uintptr_t>(phys - loader_phys)); }

u32 phys_of(const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)) + loader_phys; }

bool phys_range(const void *p, usize len, u32 *phys)
{
    u64 start = u64{static_cast<u32>(reinterpret_cast<uintptr_t>(p))} + loader_phys;
    if (start + len > 0x100000000ull)
        return false;
    *phys = static_cast<u32>(start);
    return true;
}

usize ptr_value(const void *p) { return reinterpret_cast<uintptr_t>(p); }

u8 port_in8(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void port_out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void *lowmem_alloc(usize size, usize align)
{
    if (align == 0)
        align = 1;
    // Alignment holds for the physical address the BIOS sees; the arena itself is only
    // 16-aligned in the image.
    u32 base = phys_of(lowmem_arena);
    usize at = (base + lowmem_used + align - 1) / align * align - base;
    if (at > LOWMEM_SIZE || size > LOWMEM_SIZE - at)
        loader_panic("low memory exhausted (%u bytes wanted)", static_cast<unsigned>(size));
    lowmem_used = at + size;
    return lowmem_arena + at;
}

void *image_end() { return ptr_of(FALLBACK_HEAP_PHYS); }
u32 loader_base() { return loader_phys; }

}  // namespace ldr
