// /proc entries: a tree of directories and files; opening a file makes an inode on the
// internal proc mount whose i_private is the entry (PDE_DATA gives the entry's data).
#include <new>
#include "kernel/khost_internal.h"
#include "fs/pseudo_internal.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/mutex.h"
#include "linux/proc_fs.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/magic.h"
#include "net/net_namespace.h"

struct proc_dir_entry;
// What an entry does when it is opened: a file opens its file operations; a directory
// cannot be opened for I/O here.
struct proc_entry_ops {
  struct file *(*open)(struct proc_dir_entry *de, int flags, int *err);
};

// The string and vector members need real construction inside kzalloc memory, so proc_register
// builds an entry with placement new and pde_put runs the destructor by hand before kfree.
struct proc_dir_entry {
  std::string name;
  umode_t mode;
  uid_t uid;
  gid_t gid;
  // Null for the root, and for a new entry until proc_register has linked it.
  struct proc_dir_entry *parent;
  // Names are unique within one directory, because proc_register checks and appends under one hold
  // of proc_subdir_mutex.
  std::vector<struct proc_dir_entry *> subdir;
  const struct file_operations *proc_fops;
  const struct proc_entry_ops *ops;
  void *data;
  atomic_t count;  // the tree's reference and one per inode
  bool removed;
};

static DEFINE_MUTEX(proc_subdir_mutex);
// Static storage, so pde_put leaves it alone whatever its count says. Its ops are null, which
// proc_open handles by answering -EISDIR for /proc itself.
static struct proc_dir_entry proc_root = {"",      S_IFDIR | 0555, 0,    0, nullptr, {}, nullptr, nullptr,
                                          nullptr, ATOMIC_INIT(1), false};
static struct vfsmount *proc_mnt;

// The unload check: /proc entries' operations and data.
static void walk_proc_tree(struct proc_dir_entry *de, khost_unload_visit_fn visit, void *ctx) {
  for (struct proc_dir_entry *c : de->subdir) {
    if (c->removed) continue;
    visit(c->proc_fops, ctx);
    visit(c->ops, ctx);
    visit(c->data, ctx);
    walk_proc_tree(c, visit, ctx);
  }
}
static void walk_proc(khost_unload_visit_fn visit, void *ctx) {
  // visit runs with the mutex held, so it must not create, remove or open /proc entries, which
  // would take the same mutex again.
  mutex_lock(&proc_subdir_mutex);
  walk_proc_tree(&proc_root, visit, ctx);
  mutex_unlock(&proc_subdir_mutex);
}
static const int proc_walker = (khost_register_unload_walker("/proc entries", walk_proc), 0);

static void pde_put(struct proc_dir_entry *de) {
  // The last holder frees the entry: removal from the tree or the eviction of its last inode,
  // whichever comes later.
  if (de != &proc_root && atomic_dec_and_test(&de->count)) {
    de->~proc_dir_entry();
    kfree(de);
  }
}

static void proc_evict_inode(struct inode *inode) {
  // The mount's own root inode gets no entry from mount_pseudo, hence the null check.
  if (inode->i_private) pde_put((struct proc_dir_entry *)inode->i_private);
}
static const struct super_operations proc_sops = {nullptr, nullptr, proc_evict_inode, nullptr, simple_statfs};
static struct dentry *proc_mount(struct file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "proc:", &proc_sops, nullptr, PROC_SUPER_MAGIC);
}
static struct file_system_type proc_fs_type = {"proc", 0, proc_mount, kill_anon_super, nullptr, nullptr};

static struct file *proc_file_open(struct proc_dir_entry *de, int flags, int *err) {
  if ((*err = khost::may_open(de->mode, de->uid, de->gid, flags))) return nullptr;
  // This count belongs to the new inode, and proc_evict_inode gives it back. It is taken before
  // the inode exists, so i_private does not point at an uncounted entry; if no file results, it is
  // dropped below.
  atomic_inc(&de->count);
  struct file *f = khost::open_pseudo(proc_mnt, de->name.c_str(), de->mode, de, de->proc_fops, flags, err);
  if (!f) pde_put(de);
  return f;
}
static struct file *proc_dir_open(struct proc_dir_entry *, int, int *err) {
  *err = -EISDIR;
  return nullptr;
}
static const struct proc_entry_ops proc_file_ops = {proc_file_open};
static const struct proc_entry_ops proc_dir_ops = {proc_dir_open};

static struct proc_dir_entry *find_child(struct proc_dir_entry *dir, const std::string &name) {
  for (auto *c : dir->subdir)
    if (c->name == name) return c;
  return nullptr;
}

// The stand-in's own boot-time directories are made with faultable false: injection counts
// only the entries that kernel code asks for.
static struct proc_dir_entry *proc_register(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                            const struct file_operations *fops, void *data, bool faultable = true) {
  // A name is one path component: empty names and ones such as "a/b" are refused, so nested
  // entries need their parent passed in.
  if (!name || !*name || strchr(name, '/')) return nullptr;
  if (faultable && khost_should_fail("proc", 0)) return nullptr;
  void *mem = kzalloc(sizeof(struct proc_dir_entry), GFP_KERNEL);
  if (!mem) return nullptr;
  auto *de = new (mem) proc_dir_entry{
      name, mode, 0, 0, nullptr, {}, fops, S_ISDIR(mode) ? &proc_dir_ops : &proc_file_ops, data, ATOMIC_INIT(1), false};
  if (!parent) parent = &proc_root;
  mutex_lock(&proc_subdir_mutex);
  // Check and append share one hold of the mutex; otherwise two callers could both add the same
  // name. The rejected entry was not linked yet, so pde_put takes its count from 1 to 0 and frees
  // it.
  if (find_child(parent, name)) {
    mutex_unlock(&proc_subdir_mutex);
    printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", parent->name.c_str(), name);
    pde_put(de);
    return nullptr;
  }
  de->parent = parent;
  parent->subdir.push_back(de);
  mutex_unlock(&proc_subdir_mutex);
  return de;
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent) {
  return proc_register(name, S_IFDIR | (mode ? mode : 0555), parent, nullptr, nullptr);
}
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) {
  return proc_mkdir_mode(name, 0, parent);
}
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data) {
  // Defaults fill only the missing half of the mode: 0 becomes S_IFREG | 0444, while 0644 becomes
  // S_IFREG | 0644.
  if (!(mode & S_IFMT)) mode |= S_IFREG;
  if (!(mode & S_IALLUGO)) mode |= S_IRUGO;
  return proc_register(name, mode, parent, proc_fops, data);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {
  if (!parent) parent = &proc_root;
  mutex_lock(&proc_subdir_mutex);
  struct proc_dir_entry *de = find_child(parent, name);
  if (!de) {
    mutex_unlock(&proc_subdir_mutex);
    WARN(1, "name '%s'\n", name);
    printk(KERN_WARNING "remove_proc_entry: %s/%s not found\n", parent->name.c_str(), name);
    return;
  }
  // Unlinking stops new lookups, but inodes already open keep their count, so PDE_DATA still works
  // for them until the last one is evicted.
  std::erase(parent->subdir, de);
  de->removed = true;
  bool busy = !de->subdir.empty();
  mutex_unlock(&proc_subdir_mutex);
  if (busy)
    printk(KERN_WARNING "remove_proc_entry: removing non-empty directory '%s', leaking at least '%s'\n", name,
           de->subdir[0]->name.c_str());
  pde_put(de);
}

void *PDE_DATA(const struct inode *inode) { return ((struct proc_dir_entry *)inode->i_private)->data; }

namespace khost {
struct file *proc_open(const std::vector<std::string> &parts, int flags, int *err) {
  if (!proc_mnt) proc_mnt = internal_mount(&proc_fs_type);
  mutex_lock(&proc_subdir_mutex);
  struct proc_dir_entry *de = &proc_root;
  for (auto &p : parts) {
    // For {"net", "dev"} the walk goes root, net, dev. A missing name, or a file with further
    // parts after it, ends in null and so -ENOENT; an empty list leaves the root.
    de = S_ISDIR(de->mode) ? find_child(de, p) : nullptr;
    if (!de) break;
  }
  // Taken under the mutex, since remove_proc_entry may drop the tree's count as soon as the mutex
  // is released.
  if (de) atomic_inc(&de->count);
  mutex_unlock(&proc_subdir_mutex);
  if (!de) {
    *err = -ENOENT;
    return nullptr;
  }
  struct file *f = de->ops ? de->ops->open(de, flags, err) : proc_dir_open(de, flags, err);
  pde_put(de);
  return f;
}
}  // namespace khost

// /proc/net holds the initial namespace's entries only (no per-namespace view).
static int __init proc_root_init(void) {
  if (!proc_mnt) proc_mnt = khost::internal_mount(&proc_fs_type);
  init_net.proc_net = proc_register("net", S_IFDIR | 0555, nullptr, nullptr, nullptr, false);
  return 0;
}
fs_initcall(proc_root_init);

EXPORT_SYMBOL(proc_mkdir);
EXPORT_SYMBOL(proc_create_data);
EXPORT_SYMBOL(remove_proc_entry);
