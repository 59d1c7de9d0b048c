// Path lookup for open(2), over the pseudo trees only: /proc, /proc/sys and /dev.
#include "kernel/khost_internal.h"
#include "fs/pseudo_internal.h"
#include "linux/module.h"
#include "linux/slab.h"

namespace khost {

// Resolves an absolute path by its leading components and opens the result as a file on an
// internal mount. path_open splits the path and hands the remainder to the misc, sysctl or proc
// opener. open_pseudo builds a fresh inode, dentry and file for each call, so opens share state
// only through i_private and the operations.
fmode_t open_fmode(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return FMODE_READ;
    case O_WRONLY:
      return FMODE_WRITE;
    default:
      return FMODE_READ | FMODE_WRITE;
  }
}

// Owner, group or other bits against the caller's filesystem ids; CAP_DAC_OVERRIDE passes.
int may_open(umode_t mode, uid_t uid, gid_t gid, int flags) {
  if (capable(CAP_DAC_OVERRIDE)) return 0;
  // Just one class applies, with no fallback to a wider one. For mode 0640 and a matching group
  // the bits are 4: reading passes, writing gets -EACCES.
  unsigned bits = mode & 0007;
  if (current_fsuid() == uid)
    bits = (mode >> 6) & 7;
  else if (current_fsgid() == gid)
    bits = (mode >> 3) & 7;
  fmode_t want = open_fmode(flags);
  if ((want & FMODE_READ) && !(bits & 4)) return -EACCES;
  if ((want & FMODE_WRITE) && !(bits & 2)) return -EACCES;
  return 0;
}

struct vfsmount *internal_mount(struct file_system_type *type) {
  register_filesystem(type);
  struct vfsmount *m = kern_mount(type);
  BUG_ON(IS_ERR(m));
  return m;
}

struct file *open_pseudo(struct vfsmount *mnt, const char *name, umode_t mode, void *i_private,
                         const struct file_operations *fops, int flags, int *err) {
  *err = -ENOMEM;
  struct inode *inode = new_inode(mnt->mnt_sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  inode->i_mode = mode;
  inode->i_private = i_private;
  inode->i_fop = fops;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(mnt->mnt_sb);
  struct dentry *d = d_alloc_name(mnt->mnt_root, name);
  if (!d) {
    iput(inode);
    return nullptr;
  }
  d_instantiate(d, inode);
  // The path needs its own mount reference because path_put drops one. From here the dentry owns
  // the inode, so putting the path releases everything.
  struct path path = {mntget(mnt), d};
  struct file *f = alloc_file(&path, open_fmode(flags), fops);
  if (!f) {
    path_put(&path);
    return nullptr;
  }
  // Close-on-exec is kept per descriptor, so it is not stored in the file.
  f->f_flags = flags & ~O_CLOEXEC;
  if (fops && fops->open) {
    int ret = fops->open(inode, f);
    if (ret) {
      // Not opened: no release for it.
      module_put(fops->owner);
      // With f_op cleared, __fput skips both release and module_put, which is why the module
      // reference is dropped by hand first.
      f->f_op = nullptr;
      fput(f);
      *err = ret;
      return nullptr;
    }
  }
  *err = 0;
  return f;
}

struct file *path_open(const char *path, int flags, umode_t, int *err) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char *p = path;; p++) {
    if (*p == '/' || !*p) {
      // Empty and "." components vanish, so "/proc//./sys/" becomes proc, sys; ".." is kept as an
      // ordinary name.
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  *err = -ENOENT;
  if (path[0] != '/' || parts.empty()) return nullptr;
  if (flags & (O_CREAT | O_TRUNC)) {
    *err = -EACCES;  // nothing here can be created
    return nullptr;
  }
  if (parts[0] == "dev" && parts.size() == 2) return misc_open_name(parts[1], flags, err);
  if (parts[0] != "proc") return nullptr;
  parts.erase(parts.begin());
  if (!parts.empty() && parts[0] == "sys") {
    // For /proc/sys/kernel/x, sysctl_open receives kernel, x; plain /proc gives proc_open an empty
    // list.
    parts.erase(parts.begin());
    return sysctl_open(parts, flags, err);
  }
  return proc_open(parts, flags, err);
}

}  // namespace khost
