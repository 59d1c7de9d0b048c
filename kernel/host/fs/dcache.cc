// Dentries without a cache: each is freed at its last dput (after asking d_delete, which
// upstream uses to decide whether to keep an unused dentry; here none is kept).
#include "kernel/khost_internal.h"
#include "linux/fs.h"
#include "linux/slab.h"

// Builds and tears down a tree of reference-counted dentries. Each child made by d_alloc holds one
// reference on its parent, so a parent outlives its children, and dput hands that reference back
// when the child goes. A dentry also owns the inode reference given to d_instantiate and drops it
// when freed.
static struct kmem_cache *dentry_cachep;

static struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name) {
  if (!dentry_cachep)
    dentry_cachep = kmem_cache_create("dentry", sizeof(struct dentry), alignof(struct dentry), SLAB_PANIC, nullptr);
  struct dentry *d = (struct dentry *)kmem_cache_zalloc(dentry_cachep, GFP_KERNEL);
  if (!d) return nullptr;
  unsigned char *dname = d->d_iname;
  // A name of exactly DNAME_INLINE_LEN bytes already goes to the heap, because the inline buffer
  // must also hold the terminating NUL.
  if (name->len >= DNAME_INLINE_LEN) {
    dname = (unsigned char *)kmalloc(name->len + 1, GFP_KERNEL);
    if (!dname) {
      kmem_cache_free(dentry_cachep, d);
      return nullptr;
    }
  }
  memcpy(dname, name->name, name->len);
  dname[name->len] = 0;
  d->d_name.name = dname;
  d->d_name.len = name->len;
  d->d_name.hash = name->hash;
  d->d_count = 1;
  spin_lock_init(&d->d_lock);
  d->d_sb = sb;
  // Being its own parent marks a dentry as having no parent; dput tests for this to know where to
  // stop.
  d->d_parent = d;
  d->d_op = sb ? sb->s_d_op : nullptr;
  INIT_LIST_HEAD(&d->d_child);
  INIT_LIST_HEAD(&d->d_subdirs);
  return d;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name) {
  struct dentry *d = __d_alloc(parent->d_sb, name);
  if (!d) return nullptr;
  // The parent's d_lock covers both its count and its d_subdirs list, which dput edits under the
  // same lock.
  spin_lock(&parent->d_lock);
  parent->d_count++;
  d->d_parent = parent;
  list_add(&d->d_child, &parent->d_subdirs);
  spin_unlock(&parent->d_lock);
  return d;
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name) {
  return __d_alloc(sb, name);
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name) {
  struct qstr q = QSTR_INIT(name, (unsigned int)strlen(name));
  return d_alloc(parent, &q);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op) { dentry->d_op = op; }

void d_instantiate(struct dentry *dentry, struct inode *inode) { dentry->d_inode = inode; }

void d_add(struct dentry *dentry, struct inode *inode) { d_instantiate(dentry, inode); }

// Consumes the caller's inode reference in either case: the dentry takes it over, or iput drops it
// on failure.
struct dentry *d_make_root(struct inode *root_inode) {
  if (!root_inode) return nullptr;
  struct qstr q = QSTR_INIT("/", 1);
  struct dentry *d = __d_alloc(root_inode->i_sb, &q);
  if (!d) {
    iput(root_inode);
    return nullptr;
  }
  d_instantiate(d, root_inode);
  return d;
}

struct dentry *dget(struct dentry *dentry) {
  if (!dentry) return nullptr;
  spin_lock(&dentry->d_lock);
  dentry->d_count++;
  spin_unlock(&dentry->d_lock);
  return dentry;
}

void dput(struct dentry *dentry) {
  // Walks up in a loop instead of recursing. With a root at count 2 (its own reference plus one
  // child), the child's last dput frees the child, then lowers the root to 1 and stops.
  while (dentry) {
    spin_lock(&dentry->d_lock);
    if (--dentry->d_count) {
      spin_unlock(&dentry->d_lock);
      return;
    }
    spin_unlock(&dentry->d_lock);
    if (dentry->d_op && dentry->d_op->d_delete) dentry->d_op->d_delete(dentry);
    struct dentry *parent = dentry->d_parent;
    if (parent != dentry) {
      spin_lock(&parent->d_lock);
      list_del(&dentry->d_child);
      spin_unlock(&parent->d_lock);
    }
    // d_release runs before iput and the frees, so the hook still sees the inode and the name.
    if (dentry->d_op && dentry->d_op->d_release) dentry->d_op->d_release(dentry);
    iput(dentry->d_inode);
    if (dentry->d_name.name != dentry->d_iname) kfree(dentry->d_name.name);
    kmem_cache_free(dentry_cachep, dentry);
    dentry = parent != dentry ? parent : nullptr;
  }
}

void path_put(const struct path *p) {
  dput(p->dentry);
  mntput(p->mnt);
}
