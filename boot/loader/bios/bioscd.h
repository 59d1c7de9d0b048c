// The BIOS CD device: its reads and counters for tests and the benchmark.
#pragma once

#include "common/devopen.h"

namespace ldr {

// Reads `count` 2048-byte sectors of CD unit `unit`; 0 or -1.
int bc_read(int unit, u64 sector, int count, void *buf);

struct bc_counters {
    u64 bounce_copies;
};
extern bc_counters bc_stats;

#ifndef LDR_FREESTANDING
// Host build: forget the table and the low-arena areas when the machine is rebuilt.
void bc_reset_for_tests();
#endif

}  // namespace ldr
