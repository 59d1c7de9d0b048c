// Modules: references, the image's export table, and the loader for "<name>.ko" shared
// objects from the module directory, which checks a module's imports against the export
// table. Left out: sysfs, parameters of loadable modules.
#include <cstdarg>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "kernel/khost_internal.h"
#include "linux/module.h"
#include "linux/vermagic.h"
#include "linux/slab.h"
#include "linux/mutex.h"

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
// module was compiled against. GPL-only exports are out of reach of a module whose licence
// is not GPL-compatible.
static int check_imports(const struct khost_modinfo *info, bool proprietary) {
  for (const struct khost_import *imp = info->imports; imp && imp->symbol; imp++) {
    void *addr = dlsym(RTLD_DEFAULT, imp->symbol);
    const struct kernel_symbol *sym = addr ? find_symbol_by_addr(addr) : nullptr;
    if (sym && sym->gpl_only && proprietary) sym = nullptr;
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

static bool license_is_gpl_compatible(const char *license) {
  for (const char *ok : {"GPL", "GPL v2", "GPL and additional rights", "Dual BSD/GPL", "Dual MIT/GPL", "Dual MPL/GPL"})
    if (!strcmp(license, ok)) return true;
  return false;
}

// The module's tags: the staging warning and the taints of its origin and licence. Returns
// whether the licence keeps GPL-only exports out of reach.
static bool check_modinfo(const struct khost_modinfo *info, unsigned long *taints) {
  if (!info->intree) {
    add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
    *taints |= 1UL << TAINT_OOT_MODULE;
  }
  if (info->staging) {
    add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
    *taints |= 1UL << TAINT_CRAP;
    printk(KERN_WARNING "%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
           info->name);
  }
  const char *license = info->license ? info->license : "unspecified";
  if (license_is_gpl_compatible(license)) return false;
  if (!test_taint(TAINT_PROPRIETARY_MODULE))
    printk(KERN_WARNING "%s: module license '%s' taints kernel.\n", info->name, license);
  add_taint(TAINT_PROPRIETARY_MODULE, LOCKDEP_NOW_UNRELIABLE);
  *taints |= 1UL << TAINT_PROPRIETARY_MODULE;
  return true;
}

// ---- the unload check ----
namespace {
struct unload_walker {
  const char *registry;
  khost_unload_walk_fn walk;
};
std::mutex walkers_mutex;
std::vector<unload_walker> &walkers() {
  static std::vector<unload_walker> w;  // registered from static initialisers too
  return w;
}

struct segment {
  uintptr_t start, end;
};
struct unload_scan {
  std::vector<segment> segments;
  const char *registry;
  int hits;
  const char *module;
};

// The loaded segments of the shared object behind a dlopen handle.
std::vector<segment> module_segments(void *handle) {
  struct link_map *lm = nullptr;
  std::vector<segment> segs;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return segs;
  struct ctx_t {
    const struct link_map *lm;
    std::vector<segment> *segs;
  } ctx{lm, &segs};
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        auto *c = (ctx_t *)data;
        if (info->dlpi_addr != c->lm->l_addr || strcmp(info->dlpi_name, c->lm->l_name) != 0) return 0;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          c->segs->push_back({start, start + ph.p_memsz});
        }
        return 1;
      },
      &ctx);
  return segs;
}

void unload_visit(const void *ptr, void *data) {
  auto *scan = (unload_scan *)data;
  auto p = (uintptr_t)ptr;
  bool inside = false;
  for (const segment &s : scan->segments) inside |= p >= s.start && p < s.end;
  if (!inside) return;
  scan->hits++;
  Dl_info dli{};
  char where[160];
  if (dladdr(ptr, &dli) && dli.dli_sname)
    snprintf(where, sizeof(where), "%s+0x%lx", source_name(dli.dli_sname).c_str(),
             (unsigned long)(p - (uintptr_t)dli.dli_saddr));
  else
    snprintf(where, sizeof(where), "%p", ptr);
  printk(KERN_ERR "BUG: unloading %s: %s still holds %s\n", scan->module, scan->registry, where);
}

// Whether any registry still points into the module; each hit is reported.
int unload_check(struct module *m) {
  unload_scan scan{module_segments(m->handle), nullptr, 0, m->name};
  std::vector<unload_walker> list;
  {
    std::lock_guard lk(walkers_mutex);
    list = walkers();
  }
  for (const unload_walker &w : list) {
    scan.registry = w.registry;
    w.walk(unload_visit, &scan);
  }
  return scan.hits;
}
}  // namespace

void khost_register_unload_walker(const char *registry, khost_unload_walk_fn walk) {
  std::lock_guard lk(walkers_mutex);
  walkers().push_back({registry, walk});
}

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
  unsigned long taints = 0;
  bool proprietary = check_modinfo(info, &taints);
  if (int err = check_imports(info, proprietary)) {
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
    mod->taints = taints;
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

static DEFINE_MUTEX(unload_mutex);

// Exit runs once; the module's code goes only when no registry points into it any more. A
// module kept by the check stays listed, and a later call repeats only the check.
int delete_module(const char *name) {
  might_sleep();
  mutex_guard unloading(&unload_mutex);  // one unload at a time
  struct module *m;
  bool run_exit;
  {
    std::lock_guard lk(module_mutex);
    m = find_module_locked(name);
    if (!m) return -ENOENT;
    if (atomic_read(&m->refcnt) != 0) return -EBUSY;
    if (!m->exit) return -EBUSY;  // no exit function: cannot be removed
    run_exit = !m->exited;
    m->exited = true;
  }
  if (run_exit) m->exit();
  if (unload_check(m)) return -EBUSY;
  {
    std::lock_guard lk(module_mutex);
    list_del(&m->list);
  }
  void *h = m->handle;
  dlclose(h);
  return 0;
}
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
