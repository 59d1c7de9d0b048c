// Helpers the disk file systems share: little-endian field reads (on-disk records are
// read byte by byte, never through misaligned loads) and the device read call.
#pragma once

#include "fs/file.h"

namespace ldr {

inline u16 le16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 le32(const u8 *p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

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
