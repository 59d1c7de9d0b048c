// Boot flags: the monitor's flags word, the boot_* variables and kernel option letters.
#pragma once

#include "stand/types.h"

namespace ldr {

constexpr u32 RB_ASKNAME = 0x1, RB_SINGLE = 0x2, RB_DFLTROOT = 0x20, RB_KDB = 0x40, RB_VERBOSE = 0x800,
              RB_SERIAL = 0x1000, RB_CDROM = 0x2000, RB_GDB = 0x8000, RB_MUTE = 0x10000,
              RB_PAUSE = 0x100000, RB_MULTIPLE = 0x20000000;

struct boot_flag {
    const char *name;
    u32 bit;
};
extern const boot_flag boot_flags[];  // null-terminated

void flags_to_vars(u32 flags);
u32 flags_from_args(const char *text);

}  // namespace ldr
