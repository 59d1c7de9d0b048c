/*
 * Hands out mapped physical memory, driver-allocated buffers and zeroed heap blocks, reporting
 * through the session's printer. AllocPhyMem and FreePhyMem need the descriptor that
 * FLASH_LoadDriver stores and share VirtualAddr, which remembers one mapping, so a buffer should
 * be freed before the next is allocated.
 */
#include "memmgr.h"

#include <sys/mman.h>

#include <cstdlib>

#include "alloc_counter.h"

namespace fw {

int InitMemMgr(FwSession& s) {
  if (s.os.openDevMem(s.prof.memForm) != 0) {
    s.print(" error opening /dev/mem!\n");
    return 0;
  }
  return 1;
}

void* MapPhyMem(FwSession& s, uint64_t phys, uint32_t size) {
  if (s.prof.unalignedWarnings) {
    // The warnings do not stop the request. A size of 0x1800 leaves 0x800 over and is reported,
    // then mapped as asked.
    if (size % kPageSize != 0)
      s.print(Format("WARNING : Try to map unaligned size 0x%08X...(0x%08X)\n", size, kPageSize));
    if (phys % kPageSize != 0)
      s.print(
          Format("WARNING : Try to map unaligned address 0x%08X...(0x%08X)\n", static_cast<uint32_t>(phys), kPageSize));
  }
  return s.os.mapPhys(phys, size);
}

int AllocPhyMem(FwSession& s, uint32_t size, uint64_t* phys, void** user) {
  VEDURIRU_ALLOC rec{};
  rec.size = size;
  int rc = s.os.ioctl(s.fd, CMD_ALLOC, &rec);
  if (rc != 0) {
    // The text shows ioctl()'s own result, which is -1 on every refusal.
    if (s.prof.tool == Tool::Tavlnx) s.print(Format("retval %d", -1));
    return 0;
  }
  // The driver must have allocated the buffer before its node can be mapped; a failed mapping
  // leaves both outputs untouched.
  void* p = s.os.mmapNode(s.fd, size, 0, PROT_READ | PROT_WRITE, MAP_SHARED);
  if (p == nullptr) return 0;
  s.VirtualAddr = p;
  *phys = s.prof.tool == Tool::Qtvlnx ? (rec.kphysadd & 0xFFFFFFFFu) : rec.kphysadd;
  *user = p;
  return 1;
}

int FreePhyMem(FwSession& s, uint64_t phys, uint32_t size) {
  if (s.VirtualAddr != nullptr) s.os.munmap(s.VirtualAddr, size);
  // The mapping is gone either way; a stale pointer would be unmapped twice.
  s.VirtualAddr = nullptr;
  VEDURIRU_ALLOC rec{};
  rec.kphysadd = static_cast<uint32_t>(phys);
  rec.size = size;
  int rc = s.os.ioctl(s.fd, CMD_FREE, &rec);
  if (s.prof.freeChecksResult && rc != 0) {
    s.print(Format("retval %d\n", -1));
    return 0;
  }
  return 1;
}

void* AllocMem(FwSession&, size_t size) {
  if (Allocations().next()) return nullptr;
  // A request for zero bytes becomes one byte, so that null means only failure.
  return std::calloc(1, size == 0 ? 1 : size);
}

int FreeMem(FwSession&, void* block) {
  if (block != nullptr) std::free(block);
  return 1;
}

int CleanMemMgr(FwSession& s) {
  s.os.forgetDevMem();
  return 1;
}

}  // namespace fw
