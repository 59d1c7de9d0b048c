// Helpers the disk file systems share: the device read call and the progress spinner.
#pragma once

#include "fs/file.h"

namespace ldr {

// Reads `bytes` at 512-byte sector `sector` of the file's device; `got` (may be none)
// receives the bytes transferred.
inline int fs_dev_read(file_slot *f, u64 sector, usize bytes, void *buf, usize *got)
{
    return f->dev->strategy(f->devdata, F_READ, static_cast<s64>(sector), bytes, buf, got);
}

// A progress spinner with a counter of its own: a character of |/-\ and a backspace.
inline void spinner_turn(u32 *counter)
{
    putchar("|/-\\"[*counter % 4]);
    ++*counter;
    putchar('\b');
}

}  // namespace ldr
