// Firmware tables (ACPI root pointer, SMBIOS), the BIOS memory map copy and the clock.
#pragma once

#include "stand/types.h"

namespace ldr {

void acpi_probe();
void smbios_probe();

struct smap_entry {
    u64 base;
    u64 length;
    u32 type;
};
struct smap_copy {
    int count;
    smap_entry *entries;  // none until the map is kept
    u32 *attrs;           // only when every reply carried an attribute word
};
extern smap_copy smap;
void smap_probe();
int command_smap(int argc, char *argv[]);

struct clock_state {
    int last_of_day;  // last RTC reading, seconds of the day; -1 before the first
    int days;         // midnights seen since
};
extern clock_state loader_clock;
int loader_time(int *out);

}  // namespace ldr
