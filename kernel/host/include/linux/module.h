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
};

// The record a loadable module carries; the loader checks it before running init.
struct khost_import {
  const char *symbol;
  unsigned long crc;
};
struct khost_modinfo {
  const char *name;
  const char *vermagic;
  const struct khost_import *imports;  // checked once the image carries symbol checksums
  unsigned int nimports;
};

#ifdef MODULE
#include "linux/vermagic.h"
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#define KHOST_MODULE_RECORD                                                                        \
  extern "C" {                                                                                     \
  struct module __this_module;                                                                     \
  extern const struct khost_modinfo khost_modinfo;                                                 \
  const struct khost_modinfo khost_modinfo = {KBUILD_MODNAME, VERMAGIC_STRING, nullptr, 0};        \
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

#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_VERSION(x)
#define MODULE_ALIAS(x)
#define EXPORT_SYMBOL(x)
#define EXPORT_SYMBOL_GPL(x)
