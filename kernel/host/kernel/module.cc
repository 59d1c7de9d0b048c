// Modules: references, the image's export table, and the loader for "<name>.ko" shared
// objects from the module directory, which checks a module's imports against the export
// table. Left out: sysfs, parameters of loadable modules.
#include <cstdarg>
#include <cxxabi.h>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include "kernel/khost_internal.h"
#include "linux/module.h"
#include "linux/vermagic.h"
#include "linux/slab.h"

namespace {
std::mutex module_mutex;
LIST_HEAD(modules);
std::map<std::string, unsigned long> requests;  // under module_mutex
// Filled by static initialisers before boot, read only afterwards.
const struct kernel_symbol *ksymtab;
}  // namespace

void khost_export_symbol(struct kernel_symbol *sym) {
  sym->next = ksymtab;
  ksymtab = sym;
}

const struct kernel_symbol *find_symbol_by_addr(const void *addr) {
  for (const struct kernel_symbol *s = ksymtab; s; s = s->next)
    if (s->addr == addr) return s;
  return nullptr;
}

// A linker name as the source writes it: "iil2ioctl_set" for "_Z13iil2ioctl_setPFijPvE".
static std::string source_name(const char *linker_name) {
  int status = 0;
  char *d = abi::__cxa_demangle(linker_name, nullptr, nullptr, &status);
  if (status != 0 || !d) return linker_name;
  std::string s(d);
  free(d);
  size_t paren = s.find('(');
  return paren == std::string::npos ? s : s.substr(0, paren);
}

// Every import must be an exported symbol whose checksum matches the declaration the
// module was compiled against.
static int check_imports(const struct khost_modinfo *info) {
  for (const struct khost_import *imp = info->imports; imp && imp->symbol; imp++) {
    void *addr = dlsym(RTLD_DEFAULT, imp->symbol);
    const struct kernel_symbol *sym = addr ? find_symbol_by_addr(addr) : nullptr;
    if (!sym) {
      printk(KERN_WARNING "%s: Unknown symbol %s\n", info->name, source_name(imp->symbol).c_str());
      return -ENOENT;
    }
    if (*sym->crc != imp->crc) {
      printk(KERN_WARNING "%s: disagrees about version of symbol %s\n", info->name, sym->name);
      return -EINVAL;
    }
  }
  return 0;
}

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
  // Lazy binding: the imports are checked before the module's functions are bound.
  void *h = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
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
  if (int err = check_imports(info)) {
    dlclose(h);
    return err;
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
  {
    std::lock_guard lk(module_mutex);
    requests[name]++;
  }
  if (strchr(name, '/') || !strcmp(name, "..") || !name[0]) return -EINVAL;  // a name, never a path
  if (find_module(name)) return 0;
  if (khost::module_dir.empty()) return -ENOENT;
  std::string path = khost::module_dir + "/" + name + ".ko";
  return load_module(path.c_str());
}

unsigned long khost_request_module_count(const char *name) {
  std::lock_guard lk(module_mutex);
  auto it = requests.find(name);
  return it == requests.end() ? 0 : it->second;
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
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
