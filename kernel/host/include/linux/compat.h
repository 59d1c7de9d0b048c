/*
 * Converts user pointers to and from 32 bits; ptr_to_compat drops the upper half.
 */
#pragma once
#include "linux/types.h"
static inline void __user *compat_ptr(compat_uptr_t uptr) { return (void __user *)(unsigned long)uptr; }
static inline compat_uptr_t ptr_to_compat(void __user *uptr) { return (u32)(unsigned long)uptr; }
