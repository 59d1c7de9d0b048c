#pragma once
// Modules: built-in code has THIS_MODULE null; a loadable module's record is its
// __this_module, filled by the loader.
#include "linux/types.h"
#include "linux/atomic.h"
#include "linux/list.h"
#include "linux/init.h"

#define MODULE_NAME_LEN 56
struct module {
  char name[MODULE_NAME_LEN];
  atomic_t refcnt;
  int (*init)(void);
  void (*exit)(void);
  struct list_head list;
  void *handle;  // stand-in: the shared object
  unsigned long taints;
  bool exited;  // exit has run but the unload check kept the module (stand-in)
};

// The record a loadable module carries; the loader checks it before running init. The
// import table lists the module's undefined symbols (their linker names) with the checksum
// of the declaration it was compiled against; the build writes it, ending with a null symbol.
struct khost_import {
  const char *symbol;
  unsigned long crc;
};
extern "C" const struct khost_import khost_imports[];
struct khost_modinfo {
  const char *name;
  const char *vermagic;
  const struct khost_import *imports;
  unsigned int nimports;  // unused: the table ends with a null symbol
  // The module's MODULE_INFO tags (null when absent).
  const char *license;
  const char *description;
  const char *staging;
  const char *intree;
  const char *depends;
};

// The image's export table. A checksum is the CRC-32 of the symbol's declaration as its
// header writes it; the build generates one __crc_<name> per exported name.
struct kernel_symbol {
  const char *name;
  const void *addr;
  const unsigned long *crc;
  bool gpl_only;
  const struct kernel_symbol *next;
};
void khost_export_symbol(struct kernel_symbol *sym);
const struct kernel_symbol *find_symbol_by_addr(const void *addr);

#define KHOST_EXPORT(sym, gpl)                                                                          \
  extern "C" const unsigned long __crc_##sym;                                                           \
  static struct kernel_symbol __ksymtab_##sym = {#sym, (const void *)&sym, &__crc_##sym, gpl, nullptr}; \
  [[maybe_unused]] static const int __ksymreg_##sym = (khost_export_symbol(&__ksymtab_##sym), 0)

#ifdef MODULE
#include "linux/vermagic.h"
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
// MODULE_INFO(tag, text) defines khost_modinfo_<tag>; the module record points to the tags
// the module has (a weak reference stays null).
extern "C" {
extern const char khost_modinfo_license[] __attribute__((weak));
extern const char khost_modinfo_description[] __attribute__((weak));
extern const char khost_modinfo_staging[] __attribute__((weak));
extern const char khost_modinfo_intree[] __attribute__((weak));
extern const char khost_modinfo_depends[] __attribute__((weak));
}
#define MODULE_INFO(tag, info) extern "C" const char khost_modinfo_##tag[] = info
#define KHOST_MODULE_RECORD                                                                          \
  extern "C" {                                                                                       \
  struct module __this_module;                                                                       \
  extern const struct khost_modinfo khost_modinfo;                                                   \
  const struct khost_modinfo khost_modinfo = {                                                       \
      KBUILD_MODNAME,        VERMAGIC_STRING,           khost_imports,         0,                    \
      khost_modinfo_license, khost_modinfo_description, khost_modinfo_staging, khost_modinfo_intree, \
      khost_modinfo_depends};                                                                        \
  }
#undef module_init
#undef module_exit
#define module_init(fn) \
  KHOST_MODULE_RECORD   \
  extern "C" int khost_module_init(void) { return fn(); }
#define module_exit(fn) \
  extern "C" void khost_module_exit(void) { fn(); }
#else
#define THIS_MODULE ((struct module *)0)
#define MODULE_INFO(tag, info)
#endif

// The loader: modules are shared objects "<name>.ko" in the module directory.
int request_module(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int load_module(const char *path);
int delete_module(const char *name);
struct module *find_module(const char *name);

bool try_module_get(struct module *m);
void module_put(struct module *m);
static inline void __module_get(struct module *m) {
  if (m) atomic_inc(&m->refcnt);
}
unsigned long module_refcount(struct module *m);

#define MODULE_LICENSE(x) MODULE_INFO(license, x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x) MODULE_INFO(description, x)
#define MODULE_VERSION(x)
#define MODULE_ALIAS(x)
#define EXPORT_SYMBOL(x) KHOST_EXPORT(x, false)
#define EXPORT_SYMBOL_GPL(x) KHOST_EXPORT(x, true)

// For the tests: how often request_module was asked for a name since boot.
unsigned long khost_request_module_count(const char *name);

// The unload check: before a module's code goes, every registry that holds pointers into
// code (callbacks, operation tables) lists them. A walker visits each pointer it holds with
// the registry's own lock taken; a registry joins with one call (from a static initialiser
// or its init), and the visitor only compares addresses.
typedef void (*khost_unload_visit_fn)(const void *ptr, void *ctx);
typedef void (*khost_unload_walk_fn)(khost_unload_visit_fn visit, void *ctx);
void khost_register_unload_walker(const char *registry, khost_unload_walk_fn walk);
