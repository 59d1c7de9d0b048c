// The access driver's user interface: command numbers and the allocation
// record exchanged by CMD_ALLOC and CMD_FREE (native 64-bit layout).
#pragma once

#include <cstdint>

namespace fw {

inline constexpr unsigned long CMD_ALLOC = 0x4160;
inline constexpr unsigned long CMD_FREE = 0x4161;
inline constexpr unsigned long CMD_LOCK_KB = 0x4162;
inline constexpr unsigned long CMD_UNLOCK_KB = 0x4163;

inline constexpr int kDrvMaxBuffers = 128;
inline constexpr long kDrvMaxSize = 131072;

struct tagVEDURIRU_ALLOC {
  int64_t size;         // requested size (in)
  uint64_t kvirtlen;    // page-rounded length (driver's table)
  uint64_t kmallocptr;  // start of the kernel allocation (driver's table)
  uint64_t kvirtadd;    // kernel virtual address of the buffer (out)
  uint64_t kphysadd;    // physical address of the buffer (out; key of CMD_FREE)
};
using VEDURIRU_ALLOC = tagVEDURIRU_ALLOC;
static_assert(sizeof(VEDURIRU_ALLOC) == 40);

}  // namespace fw
