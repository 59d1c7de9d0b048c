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

#ifdef MODULE
extern struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif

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
