// One fuzz run of a file system over an in-memory device: mount, list every directory
// down to depth 3, open up to 20 of the names found, read them whole and in odd-sized
// pieces with seeks, and close everything. A leak aborts the run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/file.h"

namespace ldrfuzz {

// Runs `fs` over `data` (the device's contents; zeros past its end).
void fuzz_run(ldr::fs_switch *fs, const uint8_t *data, size_t size);

}  // namespace ldrfuzz
