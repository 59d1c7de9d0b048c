// kqfs: the pseudo file system that holds one inode, dentry and file per queue, and the
// kqueue file's operations.
#include <cstdio>
#include <cstring>

#include "kqueue_internal.h"
#include "linux/cred.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/poll.h"

#define KQFS_MAGIC 0x19690208

struct vfsmount *kq_mnt;

static int kqfs_delete_dentry(const struct dentry *) { return 1; }

static const struct dentry_operations kqfs_dentry_operations = {kqfs_delete_dentry, nullptr, nullptr};
static const struct super_operations kqfs_ops = {nullptr, nullptr, nullptr, nullptr, simple_statfs};

static struct dentry *kqfs_get_sb(struct file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo(fs_type, "kqueue:", &kqfs_ops, &kqfs_dentry_operations, KQFS_MAGIC);
}

static struct file_system_type kq_fs_type = {"kqfs", 0, kqfs_get_sb, kill_anon_super, nullptr, nullptr};

int init_kq_fs(void) {
  int err = register_filesystem(&kq_fs_type);
  if (err) return err;
  kq_mnt = kern_mount(&kq_fs_type);
  if (IS_ERR(kq_mnt)) {
    err = PTR_ERR(kq_mnt);
    kq_mnt = nullptr;
    unregister_filesystem(&kq_fs_type);
    return err;
  }
  return 0;
}

// Built in, so never called; kept for a modular build.
void exit_kq_fs(void) {
  unregister_filesystem(&kq_fs_type);
  kern_unmount(kq_mnt);
  kq_mnt = nullptr;
}

unsigned int kqueue_poll(struct file *fp, struct poll_table_struct *wait) {
  struct kqueue *kq = (struct kqueue *)fp->private_data;
  if (!kq || __atomic_load_n(&kq->kq_dead, __ATOMIC_SEQ_CST)) return 0;
  poll_wait(fp, &kq->kq_sleep, wait);
  return __atomic_load_n(&kq->kq_count, __ATOMIC_SEQ_CST) > 0 ? (POLLIN | POLLRDNORM) : 0;
}

// Every close of a descriptor of the queue tears it down (once).
int kqueue_close(struct file *fp, fl_owner_t) {
  struct kqueue *kq = (struct kqueue *)fp->private_data;
  if (kq) kqueue_teardown(kq);
  return 0;
}

// The object itself goes at the file's last reference: a dup'd descriptor, a kevent still
// running or another queue's knote may hold the file after the teardown.
static int kqueue_release(struct inode *, struct file *fp) {
  struct kqueue *kq = (struct kqueue *)fp->private_data;
  fp->private_data = nullptr;
  if (kq) kqueue_put(kq);
  return 0;
}

const struct file_operations kqueue_fops = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .poll = kqueue_poll,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = kqueue_close,
    .release = kqueue_release,
    .fsync = nullptr,
    .fasync = nullptr,
};

struct file *kqfs_new_file(struct kqueue *kq) {
  struct inode *inode = new_inode(kq_mnt->mnt_sb);
  if (!inode) return (struct file *)ERR_PTR(-ENOMEM);
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IRUSR | S_IWUSR;  // no file-type bits
  inode->i_uid = current_fsuid();
  inode->i_gid = current_fsgid();
  inode->i_atime = inode->i_mtime = inode->i_ctime = CURRENT_TIME;
  inode->i_blkbits = 12;
  mark_inode_dirty(inode);  // never written back

  char name[32];
  snprintf(name, sizeof(name), "[%lu]", inode->i_ino);
  struct qstr q = QSTR_INIT(name, (unsigned int)strlen(name));
  struct dentry *dentry = d_alloc(kq_mnt->mnt_sb->s_root, &q);
  if (!dentry) {
    iput(inode);
    return (struct file *)ERR_PTR(-ENOMEM);
  }
  d_add(dentry, inode);

  struct path path;
  path.mnt = mntget(kq_mnt);
  path.dentry = dentry;
  struct file *fp = alloc_file(&path, FMODE_READ | FMODE_WRITE, &kqueue_fops);
  if (IS_ERR_OR_NULL(fp)) {
    path_put(&path);
    return (struct file *)ERR_PTR(-ENOMEM);
  }
  fp->f_flags = O_RDWR;
  fp->private_data = kq;
  return fp;
}
