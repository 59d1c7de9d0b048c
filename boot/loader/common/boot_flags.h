// Boot flags: the monitor's flags word, the boot_* variables and kernel option letters.
#pragma once

#include "stand/types.h"

namespace ldr {

constexpr u32 BF_ASKNAME = 0x1, BF_SINGLE = 0x2, BF_DFLTROOT = 0x20, BF_KDB = 0x40, BF_VERBOSE = 0x800,
              BF_SERIAL = 0x1000, BF_CDROM = 0x2000, BF_GDB = 0x8000, BF_MUTE = 0x10000, BF_PAUSE = 0x100000,
              BF_MULTIPLE = 0x20000000;

struct boot_flag {
    const char *name;
    u32 bit;
};
extern const boot_flag boot_flags[];  // null-terminated

void flags_to_vars(u32 flags);
u32 flags_from_args(const char *text);

}  // namespace ldr
