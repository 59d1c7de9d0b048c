// Memory size from the BIOS and the microsecond delay.
#pragma once

#include "stand/types.h"

namespace ldr {

constexpr u32 SMAP_SIG = 0x534D4150;  // "SMAP"

struct mem_results {
    u32 basemem;         // bytes of base memory
    u32 extmem;          // bytes of memory from 1 MiB on
    u32 high_heap_base;  // largest usable area above 1 MiB (or the 3 MiB fallback)
    u32 high_heap_size;
    u32 extmem_top;  // 1 MiB + extended memory, saturated at 4 GiB - 1
    u32 load_ceiling;
};
extern mem_results bios_mem;

void mem_probe();
void delay(u32 microseconds);

}  // namespace ldr
