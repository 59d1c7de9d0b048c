// Fixed-width types shared by every part of the loader, in both builds.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace ldr {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;
using usize = size_t;
using ssize = ptrdiff_t;

}  // namespace ldr
