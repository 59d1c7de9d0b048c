// File system types, internal mounts and pseudo superblocks. Left out: user-visible mounts,
// mount namespaces, superblock sharing between mounts.
#include <mutex>
#include "kernel/khost_internal.h"
#include "linux/fs.h"
#include "linux/slab.h"
#include "linux/magic.h"

#define MS_KERNMOUNT (1 << 22)

static std::mutex fs_mutex;
static struct file_system_type *file_systems;

int register_filesystem(struct file_system_type *fs) {
  // The duplicate check and the insertion need one hold of the lock, or two types of the same name
  // could both pass.
  std::lock_guard lk(fs_mutex);
  for (auto *p = file_systems; p; p = p->next)
    if (!strcmp(p->name, fs->name) || p == fs) return -EBUSY;
  fs->next = file_systems;
  file_systems = fs;
  return 0;
}

int unregister_filesystem(struct file_system_type *fs) {
  std::lock_guard lk(fs_mutex);
  // p points at the link itself, so removing the head needs no special case.
  for (auto **p = &file_systems; *p; p = &(*p)->next)
    if (*p == fs) {
      *p = fs->next;
      fs->next = nullptr;
      return 0;
    }
  return -EINVAL;
}

struct file_system_type *get_fs_type(const char *name) {
  std::lock_guard lk(fs_mutex);
  for (auto *p = file_systems; p; p = p->next)
    if (!strcmp(p->name, name)) return p;
  return nullptr;
}

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data) {
  struct dentry *root = type->mount(type, MS_KERNMOUNT, type->name, data);
  if (IS_ERR(root)) return (struct vfsmount *)root;
  struct vfsmount *mnt = (struct vfsmount *)kzalloc(sizeof(*mnt), GFP_KERNEL);
  if (!mnt) {
    // Read before dput, which may free the dentry. deactivate_super then gives back the superblock
    // count that the mount call handed over.
    struct super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
    return (struct vfsmount *)ERR_PTR(-ENOMEM);
  }
  mnt->mnt_root = root;
  mnt->mnt_sb = root->d_sb;
  atomic_set(&mnt->mnt_count, 1);
  return mnt;
}

struct vfsmount *kern_mount(struct file_system_type *type) {
  return kern_mount_data(type, nullptr);
}

struct vfsmount *mntget(struct vfsmount *mnt) {
  if (mnt) atomic_inc(&mnt->mnt_count);
  return mnt;
}

void mntput(struct vfsmount *mnt) {
  if (!mnt || !atomic_dec_and_test(&mnt->mnt_count)) return;
  // Saved because mnt is freed first. The superblock goes last: its kill_sb may drop the remaining
  // root reference and free it.
  struct super_block *sb = mnt->mnt_sb;
  dput(mnt->mnt_root);
  kfree(mnt);
  deactivate_super(sb);
}

void kern_unmount(struct vfsmount *mnt) {
  // kern_mount_data reports failure as an error pointer, so its result can be passed here
  // unchecked.
  if (mnt && !IS_ERR(mnt)) mntput(mnt);
}

void deactivate_super(struct super_block *sb) {
  if (atomic_dec_and_test(&sb->s_active)) sb->s_type->kill_sb(sb);
}

static const struct super_operations simple_super_operations = {nullptr, nullptr, nullptr, nullptr, simple_statfs};

// Builds a superblock around a single root directory. The returned dentry carries two references:
// one kept in s_root, dropped by kill_anon_super, and one for the caller, which kern_mount_data
// stores in mnt_root and mntput drops. The s_active count of 1 also passes to the caller.
struct dentry *mount_pseudo(struct file_system_type *type, const char *name, const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic) {
  struct super_block *s = (struct super_block *)kzalloc(sizeof(*s), GFP_KERNEL);
  if (!s) return (struct dentry *)ERR_PTR(-ENOMEM);
  s->s_type = type;
  s->s_magic = magic;
  s->s_op = ops ? ops : &simple_super_operations;
  s->s_d_op = dops;
  s->s_blocksize = 4096;
  // Must stay the log2 of s_blocksize: 1 << 12 is 4096.
  s->s_blocksize_bits = 12;
  atomic_set(&s->s_active, 1);
  spin_lock_init(&s->s_inode_lock);
  INIT_LIST_HEAD(&s->s_inodes);
  struct inode *root = new_inode(s);
  if (!root) {
    kfree(s);
    return (struct dentry *)ERR_PTR(-ENOMEM);
  }
  root->i_ino = 1;
  root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
  root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
  struct qstr d_name = QSTR_INIT(name, (unsigned int)strlen(name));
  struct dentry *dentry = d_alloc_pseudo(s, &d_name);
  if (!dentry) {
    // The inode belongs to s, so it has to go before s is freed.
    iput(root);
    kfree(s);
    return (struct dentry *)ERR_PTR(-ENOMEM);
  }
  // From here the dentry owns the inode reference, so no iput follows on success.
  d_instantiate(dentry, root);
  s->s_root = dentry;
  return dget(s->s_root);
}

void kill_anon_super(struct super_block *sb) {
  // The root is released while sb is still allocated, because evicting its inode goes through
  // sb->s_op.
  struct dentry *root = sb->s_root;
  sb->s_root = nullptr;
  if (root) dput(root);
  if (sb->s_op && sb->s_op->put_super) sb->s_op->put_super(sb);
  kfree(sb);
}

void kill_litter_super(struct super_block *sb) { kill_anon_super(sb); }

int simple_statfs(struct dentry *dentry, struct kstatfs *buf) {
  buf->f_type = dentry->d_sb->s_magic;
  buf->f_bsize = 4096;
  buf->f_namelen = 255;
  return 0;
}
