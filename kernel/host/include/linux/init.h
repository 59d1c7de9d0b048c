#pragma once
// Initcalls: function pointers in one linker section per level; the linker orders them by
// link order within a level.
#include "linux/types.h"

typedef int (*initcall_t)(void);
struct khost_initcall {
  initcall_t fn;
  const char *name;
};

#define __khost_initcall(fn, level)                                                            \
  static const struct khost_initcall __initcall_##fn##level __attribute__((used, section("khost_initcall" #level), aligned(8))) = \
      {fn, #fn}

#define core_initcall(fn) __khost_initcall(fn, 1)
#define postcore_initcall(fn) __khost_initcall(fn, 2)
#define arch_initcall(fn) __khost_initcall(fn, 3)
#define subsys_initcall(fn) __khost_initcall(fn, 4)
#define fs_initcall(fn) __khost_initcall(fn, 5)
#define device_initcall(fn) __khost_initcall(fn, 6)
#define late_initcall(fn) __khost_initcall(fn, 7)
#define __initcall(fn) device_initcall(fn)
#define module_init(fn) device_initcall(fn)
#define module_exit(fn) static void (*__exitcall_##fn)(void) __attribute__((used)) = fn
