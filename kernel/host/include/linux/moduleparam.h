/*
 * Each use of module_param or core_param places a constant kernel_param record in the khost_param
 * section, so the parameters form a table with no registration call at run time. A record pairs a
 * name and a variable's address with the set and get functions for its type.
 */
#pragma once
// Module parameters; for built-in code they are set from the command line as
// "<module>.<param>=<value>" (the module name is KBUILD_MODNAME).
#include "linux/types.h"

struct kernel_param;
struct kernel_param_ops {
  int (*set)(const char *val, const struct kernel_param *kp);
  int (*get)(char *buffer, const struct kernel_param *kp);
};
struct kernel_param {
  const char *name;
  const struct kernel_param_ops *ops;
  u16 perm;
  void *arg;
};

extern const struct kernel_param_ops param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_short,
    param_ops_ushort, param_ops_bool, param_ops_charp, param_ops_byte;

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "kernel"
#endif

#define __khost_param_id2(a, b) a##b
// The extra level lets macro arguments expand before ## joins them.
#define __khost_param_id(a, b) __khost_param_id2(a, b)
// With KBUILD_MODNAME left at "kernel", module_param(debug, int, 0644) yields the name
// "kernel.debug", param_ops_int and &debug.
#define module_param_named(name, value, type, perm)                                 \
  static const struct kernel_param __khost_param_id(__param_, name) __attribute__(( \
      used, section("khost_param"), aligned(8))) = {KBUILD_MODNAME "." #name, &param_ops_##type, (perm), &(value)}
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define core_param(name, var, type, perm)                           \
  static const struct kernel_param __khost_param_id(__param_, name) \
      __attribute__((used, section("khost_param"), aligned(8))) = {#name, &param_ops_##type, (perm), &(var)}
#define MODULE_PARM_DESC(p, d)
