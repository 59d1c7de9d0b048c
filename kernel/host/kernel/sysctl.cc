// The sysctl tree: directories shared between registrations, leaves pointing at their
// ctl_table entries; /proc/sys/... opens a leaf. Reads and writes go to the entry's
// proc_handler after a permission check (-EPERM), as upstream's sysctl does.
#include <new>
#include "kernel/khost_internal.h"
#include "fs/pseudo_internal.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/module.h"
#include "linux/mutex.h"
#include "linux/slab.h"
#include "linux/sysrq.h"
#include "linux/sysctl.h"
#include "linux/uaccess.h"
#include "net/net_namespace.h"

namespace {
struct node {
  std::string name;
  struct ctl_table *table;  // leaf entry, or null for a directory
  std::map<std::string, node *> children;
  int users;       // registrations that use this directory
  atomic_t count;  // the tree's reference and one per open inode
  node *parent;
};

DEFINE_MUTEX(sysctl_mutex);
node *root;
struct vfsmount *sys_mnt;

node *node_new(const std::string &name, node *parent, struct ctl_table *table) {
  void *mem = kzalloc(sizeof(node), GFP_KERNEL);
  if (!mem) return nullptr;
  return new (mem) node{name, table, {}, 0, ATOMIC_INIT(1), parent};
}

void node_put(node *n) {
  if (atomic_dec_and_test(&n->count)) {
    n->~node();
    kfree(n);
  }
}

void sys_evict_inode(struct inode *inode) {
  if (inode->i_private) node_put((node *)inode->i_private);
}
const struct super_operations sys_sops = {nullptr, nullptr, sys_evict_inode, nullptr, simple_statfs};
struct dentry *sys_mount(struct file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "sysctl:", &sys_sops, nullptr, 0x9fa1);
}
struct file_system_type sys_fs_type = {"proc_sys", 0, sys_mount, kill_anon_super, nullptr, nullptr};

// sysctl_perm: the entry's mode bits for the caller (root uses the owner bits).
int sysctl_perm(struct ctl_table *t, int write) {
  unsigned mode = t->mode;
  if (current_euid() == 0)
    mode >>= 6;
  else if (current_egid() == 0)
    mode >>= 3;
  unsigned want = write ? 2 : 4;
  return (mode & want) == want ? 0 : -EACCES;
}

ssize_t proc_sys_call(struct file *file, char __user *buf, size_t count, loff_t *ppos, int write) {
  node *n = (node *)file_inode(file)->i_private;
  mutex_lock(&sysctl_mutex);
  struct ctl_table *t = n->table;
  mutex_unlock(&sysctl_mutex);
  if (!t) return -ENOENT;  // unregistered while open
  if (sysctl_perm(t, write)) return -EPERM;
  if (!t->proc_handler) return -EINVAL;
  size_t len = count;
  int err = t->proc_handler(t, write, buf, &len, ppos);
  return err ? err : (ssize_t)len;
}

ssize_t proc_sys_read(struct file *f, char __user *buf, size_t count, loff_t *ppos) {
  return proc_sys_call(f, buf, count, ppos, 0);
}
ssize_t proc_sys_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos) {
  return proc_sys_call(f, const_cast<char __user *>(buf), count, ppos, 1);
}
const struct file_operations proc_sys_file_operations = {nullptr, nullptr, proc_sys_read, proc_sys_write, nullptr,
                                                         nullptr, nullptr, nullptr,       nullptr,        nullptr,
                                                         nullptr, nullptr, nullptr};

// Drops one registration's use of dir (children are dropped first, ancestors after).
void unregister_dir(node *dir) {
  if (--dir->users == 0 && dir->children.empty()) {
    dir->parent->children.erase(dir->name);
    node_put(dir);
  }
}
}  // namespace

// The unload check: sysctl entries' tables, handlers and data.
namespace {
void walk_sysctl_node(node *n, khost_unload_visit_fn visit, void *ctx) {
  if (n->table) {
    visit(n->table, ctx);
    visit((const void *)n->table->proc_handler, ctx);
    visit(n->table->data, ctx);
  }
  for (auto &[name, c] : n->children) walk_sysctl_node(c, visit, ctx);
}
void walk_sysctl(khost_unload_visit_fn visit, void *ctx) {
  mutex_lock(&sysctl_mutex);
  if (root) walk_sysctl_node(root, visit, ctx);
  mutex_unlock(&sysctl_mutex);
}
const int sysctl_walker = (khost_register_unload_walker("sysctl entries", walk_sysctl), 0);
}  // namespace

struct ctl_table_header {
  std::vector<node *> leaves;
  std::vector<node *> dirs;  // each counted once in its users
};

namespace {
// Adds table below dir; false (after logging) on a duplicate or no memory.
bool add_table(ctl_table_header *h, node *dir, struct ctl_table *table, const std::string &where) {
  for (struct ctl_table *t = table; t->procname; t++) {
    auto it = dir->children.find(t->procname);
    if (t->child) {
      node *d = it != dir->children.end() ? it->second : nullptr;
      if (d && d->table) {
        printk(KERN_ERR "sysctl duplicate entry: %s/%s\n", where.c_str(), t->procname);
        return false;
      }
      if (!d) {
        d = node_new(t->procname, dir, nullptr);
        if (!d) return false;
        dir->children[t->procname] = d;
      }
      d->users++;
      h->dirs.push_back(d);
      if (!add_table(h, d, t->child, where + "/" + t->procname)) return false;
      continue;
    }
    if (it != dir->children.end()) {
      printk(KERN_ERR "sysctl duplicate entry: %s/%s\n", where.c_str(), t->procname);
      return false;
    }
    node *leaf = node_new(t->procname, dir, t);
    if (!leaf) return false;
    dir->children[t->procname] = leaf;
    h->leaves.push_back(leaf);
  }
  return true;
}

void remove_header_locked(ctl_table_header *h) {
  for (auto *leaf : h->leaves) {
    leaf->parent->children.erase(leaf->name);
    leaf->table = nullptr;
    node_put(leaf);
  }
  for (auto it = h->dirs.rbegin(); it != h->dirs.rend(); ++it) unregister_dir(*it);
  h->leaves.clear();
  h->dirs.clear();
}
}  // namespace

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table) {
  if (khost_should_fail("sysctl", 0)) return nullptr;
  void *mem = kzalloc(sizeof(ctl_table_header), GFP_KERNEL);
  if (!mem) return nullptr;
  auto *h = new (mem) ctl_table_header;
  mutex_lock(&sysctl_mutex);
  if (!root) root = node_new("", nullptr, nullptr);
  node *dir = root;
  std::string where = "/proc/sys";
  bool ok = dir != nullptr;
  for (const struct ctl_path *p = path; ok && p && p->procname; p++) {
    auto it = dir->children.find(p->procname);
    node *d = it != dir->children.end() ? it->second : nullptr;
    if (d && d->table) {
      printk(KERN_ERR "sysctl duplicate entry: %s/%s\n", where.c_str(), p->procname);
      ok = false;
      break;
    }
    if (!d) {
      d = node_new(p->procname, dir, nullptr);
      if (!d) {
        ok = false;
        break;
      }
      dir->children[p->procname] = d;
    }
    d->users++;
    h->dirs.push_back(d);
    dir = d;
    where += std::string("/") + p->procname;
  }
  if (ok) ok = add_table(h, dir, table, where);
  if (!ok) remove_header_locked(h);
  mutex_unlock(&sysctl_mutex);
  if (!ok) {
    h->~ctl_table_header();
    kfree(h);
    return nullptr;
  }
  return h;
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table) {
  static const struct ctl_path none[] = {{nullptr}};
  return register_sysctl_paths(none, table);
}

void unregister_sysctl_table(struct ctl_table_header *h) {
  if (!h) return;
  mutex_lock(&sysctl_mutex);
  remove_header_locked(h);
  mutex_unlock(&sysctl_mutex);
  h->~ctl_table_header();
  kfree(h);
}

// Per-namespace tables. Processes here all live in the initial namespace, so its tables are
// the ones /proc/sys shows; another namespace's registration is kept for its owner and shown
// nowhere.
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table) {
  if (net != &init_net) {
    if (khost_should_fail("sysctl", 0)) return nullptr;
    void *mem = kzalloc(sizeof(ctl_table_header), GFP_KERNEL);
    return mem ? new (mem) ctl_table_header : nullptr;
  }
  std::vector<std::string> parts;
  std::string p(path);
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    if (slash > start) parts.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  std::vector<struct ctl_path> cpath;
  for (auto &s : parts) cpath.push_back({s.c_str()});
  cpath.push_back({nullptr});
  return register_sysctl_paths(cpath.data(), table);
}

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }

namespace khost {
struct file *sysctl_open(const std::vector<std::string> &parts, int flags, int *err) {
  if (!sys_mnt) sys_mnt = internal_mount(&sys_fs_type);
  mutex_lock(&sysctl_mutex);
  node *n = root;
  for (auto &p : parts) {
    if (!n) break;
    auto it = n->children.find(p);
    n = it == n->children.end() ? nullptr : it->second;
  }
  if (n && !n->table) {
    mutex_unlock(&sysctl_mutex);
    *err = n ? -EISDIR : -ENOENT;
    return nullptr;
  }
  if (n) atomic_inc(&n->count);
  umode_t mode = n ? (S_IFREG | n->table->mode) : 0;
  mutex_unlock(&sysctl_mutex);
  if (!n) {
    *err = -ENOENT;
    return nullptr;
  }
  struct file *f = open_pseudo(sys_mnt, n->name.c_str(), mode, n, &proc_sys_file_operations, flags, err);
  if (!f) node_put(n);
  return f;
}
}  // namespace khost

// A read of an entry's text from the file position.
static int read_out(const std::string &s, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (*ppos < 0 || (size_t)*ppos >= s.size()) {
    *lenp = 0;
    return 0;
  }
  size_t len = min(*lenp, s.size() - (size_t)*ppos);
  if (copy_to_user(buffer, s.data() + *ppos, len)) return -EFAULT;
  *lenp = len;
  *ppos += len;
  return 0;
}

// Integer vectors: read as the values separated by tabs with a newline, served from the
// file position; a write parses whitespace-separated values and stores them only if all
// of them are good.
static int do_proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
                            const int *lo, const int *hi) {
  int *vals = (int *)table->data;
  size_t n = table->maxlen / sizeof(int);
  if (!vals || !n || !*lenp) {
    *lenp = 0;
    return 0;
  }
  if (!write) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
      if (i) s += '\t';
      s += std::to_string(__atomic_load_n(&vals[i], __ATOMIC_RELAXED));
    }
    s += '\n';
    return read_out(s, buffer, lenp, ppos);
  }
  size_t left = min(*lenp, (size_t)4095);
  char kbuf[4096];
  if (copy_from_user(kbuf, buffer, left)) return -EFAULT;
  kbuf[left] = 0;
  std::vector<int> parsed;
  char *p = kbuf;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    if (!*p || parsed.size() == n) break;
    char *end;
    errno = 0;
    long v = strtol(p, &end, 0);
    if (end == p || errno || v < INT_MIN || v > INT_MAX) return -EINVAL;
    if (*end && *end != ' ' && *end != '\t' && *end != '\n') return -EINVAL;
    if ((lo && v < *lo) || (hi && v > *hi)) return -EINVAL;
    parsed.push_back((int)v);
    p = end;
  }
  if (parsed.empty()) return -EINVAL;
  for (size_t i = 0; i < parsed.size(); i++) __atomic_store_n(&vals[i], parsed[i], __ATOMIC_RELAXED);
  *ppos += *lenp;
  return 0;
}

int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, (const int *)table->extra1, (const int *)table->extra2);
}

// A string: a read gives the text and a newline from the file position; a write replaces
// the text from its start, up to a newline or NUL and at most maxlen-1 bytes.
int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  char *data = (char *)table->data;
  size_t maxlen = table->maxlen > 0 ? (size_t)table->maxlen : 0;
  if (!data || !maxlen || !*lenp) {
    *lenp = 0;
    return 0;
  }
  if (write) {
    size_t take = min(*lenp, maxlen - 1);
    char kbuf[4096];
    take = min(take, sizeof(kbuf) - 1);
    if (copy_from_user(kbuf, buffer, take)) return -EFAULT;
    size_t len = 0;
    while (len < take && kbuf[len] && kbuf[len] != '\n') len++;
    mutex_guard guard(&sysctl_mutex);
    memcpy(data, kbuf, len);
    data[len] = 0;
    *ppos += *lenp;
    return 0;
  }
  std::string s;
  {
    mutex_guard guard(&sysctl_mutex);
    s.assign(data, strnlen(data, maxlen));
  }
  s += '\n';
  return read_out(s, buffer, lenp, ppos);
}

/* zent: the appliance's entries of /proc/sys/kernel, only stored and shown */
char zent_version[64] = "6.0.0";
int pf_eth0;
int pf_eth1;
int pf_eth2;
EXPORT_SYMBOL(zent_version);
EXPORT_SYMBOL(pf_eth0);
EXPORT_SYMBOL(pf_eth1);
EXPORT_SYMBOL(pf_eth2);
/* zent end */

// /proc/sys/kernel.
static struct ctl_table kern_table[] = {
    {"sysrq", &sysrq_enabled, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    /* zent: zent_version and pf_eth0..pf_eth2 */
    {"zent_version", zent_version, sizeof(zent_version), 0644, nullptr, proc_dostring, nullptr, nullptr},
    {"pf_eth0", &pf_eth0, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"pf_eth1", &pf_eth1, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"pf_eth2", &pf_eth2, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    /* zent end */
    {}};
static struct ctl_table sysctl_base_table[] = {{"kernel", nullptr, 0, 0555, kern_table, nullptr, nullptr, nullptr}, {}};

static int __init sysctl_init(void) {
  if (!sys_mnt) sys_mnt = khost::internal_mount(&sys_fs_type);
  mutex_lock(&sysctl_mutex);
  if (!root) root = node_new("", nullptr, nullptr);
  mutex_unlock(&sysctl_mutex);
  // Kept for the life of the kernel.
  return register_sysctl_table(sysctl_base_table) ? 0 : -ENOMEM;
}
fs_initcall(sysctl_init);
