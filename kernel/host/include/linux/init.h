#pragma once
// Initcalls: function pointers in one linker section per level; the linker orders them by
// link order within a level.
#include "linux/types.h"

typedef int (*initcall_t)(void);
struct khost_initcall {
  initcall_t fn;
  const char *name;
};

#define __khost_initcall(fn, level)                         \
  static const struct khost_initcall __initcall_##fn##level \
      __attribute__((used, section("khost_initcall" #level), aligned(8))) = {fn, #fn}

#define core_initcall(fn) __khost_initcall(fn, 1)
#define postcore_initcall(fn) __khost_initcall(fn, 2)
#define arch_initcall(fn) __khost_initcall(fn, 3)
#define subsys_initcall(fn) __khost_initcall(fn, 4)
#define fs_initcall(fn) __khost_initcall(fn, 5)
#define device_initcall(fn) __khost_initcall(fn, 6)
#define late_initcall(fn) __khost_initcall(fn, 7)
#define __initcall(fn) device_initcall(fn)
#define module_init(fn) device_initcall(fn)
// A built-in driver's exit never runs at halt; tests reach it by name (khost_run_exitcall).
struct khost_exitcall {
  void (*fn)(void);
  const char *name;
};
#define module_exit(fn)                              \
  static const struct khost_exitcall __exitcall_##fn \
      __attribute__((used, section("khost_exitcall"), aligned(8))) = {fn, #fn}

// Boot options. __setup("name=", fn) and early_param("name", fn) take the text after the
// name; fn returns 1 when it consumed the option (__setup) or 0 on success (early_param).
struct obs_kernel_param {
  const char *str;
  int (*setup_func)(char *);
  int early;
};
#define __setup_param(str, unique_id, fn, early)           \
  static const char __setup_str_##unique_id[] = str;       \
  static const struct obs_kernel_param __setup_##unique_id \
      __attribute__((used, section("khost_setup"), aligned(8))) = {__setup_str_##unique_id, fn, early}
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)
