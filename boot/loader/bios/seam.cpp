// Back-end independent parts of the seam.
#include "bios/platform.h"
#include "common/loader.h"

namespace ldr {

regblock bios_regs;

segoff real_segoff(u32 phys, usize len)
{
    if (phys >= 0x100000 || len > 0x100000 - phys)
        loader_panic("real-mode buffer 0x%x+%u passes 1 MiB", phys, static_cast<unsigned>(len));
    return segoff{static_cast<u16>(phys >> 4), static_cast<u16>(phys & 0xF)};
}

}  // namespace ldr
