#pragma once
// User memory access from kernel code; every access is bounds-checked against the current
// task's address space and gives -EFAULT (or a short count) outside it.
#include <type_traits>
#include "linux/types.h"
#include "linux/errno.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1
bool khost_access_ok(const void __user *addr, unsigned long size);
#define access_ok(type, addr, size) khost_access_ok((const void __user *)(addr), (size))
// Return the number of bytes that could not be copied.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *src, long n);
#define __copy_from_user copy_from_user
#define __copy_to_user copy_to_user

#define get_user(x, ptr)                                                       \
  ({                                                                           \
    std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>> __gu_v{};      \
    int __gu_e = copy_from_user(&__gu_v, (ptr), sizeof(__gu_v)) ? -EFAULT : 0; \
    (x) = (__typeof__(x))__gu_v;                                               \
    __gu_e;                                                                    \
  })
#define put_user(x, ptr)                                                  \
  ({                                                                      \
    std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>> __pu_v =  \
        (std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>>)(x); \
    copy_to_user((ptr), &__pu_v, sizeof(__pu_v)) ? -EFAULT : 0;           \
  })
#define __get_user get_user
#define __put_user put_user
