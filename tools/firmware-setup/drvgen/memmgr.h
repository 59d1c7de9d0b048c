// The memory manager: /dev/mem mappings, driver buffers and heap blocks.
// Status 1 = success, 0 = failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session.h"

namespace fw {

inline constexpr uint32_t kPageSize = 4096;

int InitMemMgr(FwSession& s);
void* MapPhyMem(FwSession& s, uint64_t phys, uint32_t size);
int AllocPhyMem(FwSession& s, uint32_t size, uint64_t* phys, void** user);
int FreePhyMem(FwSession& s, uint64_t phys, uint32_t size);
void* AllocMem(FwSession& s, size_t size);
int FreeMem(FwSession& s, void* block);
int CleanMemMgr(FwSession& s);

}  // namespace fw
