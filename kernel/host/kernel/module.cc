// Modules: references, and the loader for "<name>.ko" shared objects from the module
// directory. Left out: symbol checksums (the record has room for them), sysfs, parameters
// of loadable modules.
#include <cstdarg>
#include <dlfcn.h>
#include <mutex>
#include "kernel/khost_internal.h"
#include "linux/module.h"
#include "linux/vermagic.h"
#include "linux/slab.h"

namespace {
std::mutex module_mutex;
LIST_HEAD(modules);
}  // namespace

bool try_module_get(struct module *m) {
  if (!m) return true;
  atomic_inc(&m->refcnt);
  return true;
}

void module_put(struct module *m) {
  if (m) atomic_dec(&m->refcnt);
}

unsigned long module_refcount(struct module *m) { return m ? atomic_read(&m->refcnt) : 0; }

static struct module *find_module_locked(const char *name) {
  struct module *m;
  list_for_each_entry(m, &modules, list) if (!strcmp(m->name, name)) return m;
  return nullptr;
}

struct module *find_module(const char *name) {
  std::lock_guard lk(module_mutex);
  return find_module_locked(name);
}

int load_module(const char *path) {
  might_sleep();
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    printk(KERN_ERR "module: cannot load %s: %s\n", path, dlerror());
    return -ENOENT;
  }
  auto *info = (const struct khost_modinfo *)dlsym(h, "khost_modinfo");
  auto *mod = (struct module *)dlsym(h, "__this_module");
  if (!info || !mod) {
    printk(KERN_ERR "module: %s carries no module record\n", path);
    dlclose(h);
    return -ENOEXEC;
  }
  if (strcmp(info->vermagic, VERMAGIC_STRING) != 0) {
    printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", info->name, info->vermagic, VERMAGIC_STRING);
    dlclose(h);
    return -ENOEXEC;
  }
  auto init = (int (*)(void))dlsym(h, "khost_module_init");
  auto exit = (void (*)(void))dlsym(h, "khost_module_exit");
  {
    std::lock_guard lk(module_mutex);
    if (find_module_locked(info->name)) {
      dlclose(h);
      return -EEXIST;
    }
    memset(mod, 0, sizeof(*mod));
    strncpy(mod->name, info->name, MODULE_NAME_LEN - 1);
    atomic_set(&mod->refcnt, 0);
    mod->init = init;
    mod->exit = exit;
    mod->handle = h;
    list_add_tail(&mod->list, &modules);
  }
  int ret = init ? init() : 0;
  if (ret) {
    {
      std::lock_guard lk(module_mutex);
      list_del(&mod->list);
    }
    dlclose(h);
    return ret < 0 ? ret : -EINVAL;
  }
  return 0;
}

int request_module(const char *fmt, ...) {
  char name[MODULE_NAME_LEN];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof(name), fmt, ap);
  va_end(ap);
  if (strchr(name, '/') || !strcmp(name, "..") || !name[0]) return -EINVAL;  // a name, never a path
  if (find_module(name)) return 0;
  if (khost::module_dir.empty()) return -ENOENT;
  std::string path = khost::module_dir + "/" + name + ".ko";
  return load_module(path.c_str());
}

int delete_module(const char *name) {
  might_sleep();
  struct module *m;
  {
    std::lock_guard lk(module_mutex);
    m = find_module_locked(name);
    if (!m) return -ENOENT;
    if (atomic_read(&m->refcnt) != 0) return -EBUSY;
    if (!m->exit) return -EBUSY;  // no exit function: cannot be removed
    list_del(&m->list);
  }
  m->exit();
  void *h = m->handle;
  dlclose(h);
  return 0;
}
