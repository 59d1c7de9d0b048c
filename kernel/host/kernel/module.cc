// Module references (the loader comes with the module directory).
#include "linux/module.h"

bool try_module_get(struct module *m) {
  if (!m) return true;
  atomic_inc(&m->refcnt);
  return true;
}

void module_put(struct module *m) {
  if (m) atomic_dec(&m->refcnt);
}

unsigned long module_refcount(struct module *m) { return m ? atomic_read(&m->refcnt) : 0; }
