#pragma once
// Kernel integer types. Where the host C library has the same name, the same type is used,
// so that back ends may include both.
#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef unsigned long long __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef long long __s64;
typedef u16 __le16;
typedef u32 __le32;
typedef __u64 __le64;
typedef u16 __be16;
typedef u32 __be32;
typedef __u64 __be64;

typedef long loff_t;
typedef long ssize_t;
typedef long off_t;
typedef long time_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int mode_t;
typedef unsigned long dev_t;
typedef unsigned short umode_t;
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef u32 compat_uptr_t;
typedef s32 compat_long_t;
typedef u32 compat_ulong_t;
typedef unsigned long kernel_ulong_t;
typedef unsigned long uintptr_t_k;

#include "linux/compiler.h"
