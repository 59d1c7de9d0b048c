// Raw access to heap bookkeeping words. In the host build the heap's free chunks and
// guard bytes are poisoned for AddressSanitizer; the allocator (and tests that inspect
// it) reach them through these uninstrumented accessors.
#pragma once

#include "stand/types.h"

#if defined(__SANITIZE_ADDRESS__)
#define LDR_RAW inline __attribute__((no_sanitize_address, noinline))
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#else
#define LDR_RAW inline
#endif

namespace ldr {

LDR_RAW u32 raw_load32(const void *p) { return *static_cast<const volatile u32 *>(p); }
LDR_RAW void raw_store32(void *p, u32 v) { *static_cast<volatile u32 *>(p) = v; }
LDR_RAW u8 raw_load8(const void *p) { return *static_cast<const volatile u8 *>(p); }
LDR_RAW void raw_store8(void *p, u8 v) { *static_cast<volatile u8 *>(p) = v; }

inline void heap_poison([[maybe_unused]] const void *p, [[maybe_unused]] usize n)
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_poison_memory_region(p, n);
#endif
}

inline void heap_unpoison([[maybe_unused]] const void *p, [[maybe_unused]] usize n)
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(p, n);
#endif
}

}  // namespace ldr
