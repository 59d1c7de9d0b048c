#pragma once
// Test translation units include both the stand-in's kernel headers and host headers (gtest
// pulls in the host's <linux/types.h>). The stand-in gives __u64 and __s64 the types of
// uint64_t and int64_t; the host's asm-generic header would make them long long. Declare
// them the stand-in's way first and keep the host's version out, so the two headers agree.
// Include this before any other header.
#include <cstdint>
#ifndef _ASM_GENERIC_INT_LL64_H
#define _ASM_GENERIC_INT_LL64_H
typedef int8_t __s8;
typedef uint8_t __u8;
typedef int16_t __s16;
typedef uint16_t __u16;
typedef int32_t __s32;
typedef uint32_t __u32;
typedef int64_t __s64;
typedef uint64_t __u64;
#endif
