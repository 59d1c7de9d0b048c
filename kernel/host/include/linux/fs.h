/*
 * Declares the objects behind an open descriptor and the calls that create, share and release
 * them. A struct file leads through f_path to a mount and a dentry, and through f_inode straight
 * to the inode; mount, dentry and inode each point to their superblock, which points to its
 * file_system_type. Behaviour is plugged in through tables of function pointers. Files, inodes,
 * dentries and mounts carry reference counts, so a pointer kept for later use needs a reference of
 * its own.
 */
#pragma once
// VFS-lite: files, inodes, dentries, superblocks and pseudo file systems, as deep as the
// kernel code here needs them. Left out: the dcache hash, page cache, writeback, locks on
// files, real path walking (only the pseudo trees /proc and /dev resolve).
#include "linux/types.h"
#include "linux/kernel.h"
#include "linux/atomic.h"
#include "linux/list.h"
#include "linux/spinlock.h"
#include "linux/time.h"
#include "linux/wait.h"
#include "linux/cred.h"

struct file;
struct inode;
struct dentry;
struct super_block;
struct vfsmount;
struct module;
struct poll_table_struct;
struct vm_area_struct;
struct kstatfs;
struct files_struct;
typedef void *fl_owner_t;

// Independent bits, unlike the O_ access modes below: read plus write is 1 | 2 = 3 here, while
// O_RDWR is 2.
#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_LSEEK 0x4u
#define FMODE_PREAD 0x8u
#define FMODE_PWRITE 0x10u

#ifndef O_ACCMODE
// The access mode is a two-bit field, not a set of flags. O_RDONLY is 0 and can't be tested with
// &, so mask with O_ACCMODE and compare the result.
#define O_ACCMODE 00000003
#endif
#ifndef O_RDONLY
#define O_RDONLY 00000000
#endif
#ifndef O_WRONLY
#define O_WRONLY 00000001
#endif
#ifndef O_RDWR
#define O_RDWR 00000002
#endif
#ifndef O_CREAT
#define O_CREAT 00000100
#endif
#ifndef O_EXCL
#define O_EXCL 00000200
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 00000400
#endif
#ifndef O_TRUNC
#define O_TRUNC 00001000
#endif
#ifndef O_APPEND
#define O_APPEND 00002000
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 00004000
#endif
#ifndef O_NDELAY
#define O_NDELAY O_NONBLOCK
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 00200000
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 02000000
#endif

#ifndef S_IFMT
// The file type is a number in these bits, not one bit per type. S_IFSOCK (0140000) contains the
// bit of S_IFREG (0100000), so a plain & would take a socket for a regular file; the S_IS macros
// mask first and then compare.
#define S_IFMT 00170000
#endif
#ifndef S_IFSOCK
#define S_IFSOCK 0140000
#endif
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_IFREG
#define S_IFREG 0100000
#endif
#ifndef S_IFBLK
#define S_IFBLK 0060000
#endif
#ifndef S_IFDIR
#define S_IFDIR 0040000
#endif
#ifndef S_IFCHR
#define S_IFCHR 0020000
#endif
#ifndef S_IFIFO
#define S_IFIFO 0010000
#endif
#ifndef S_ISDIR
#define S_ISDIR(m) (((m)&S_IFMT) == S_IFDIR)
#endif
#ifndef S_ISREG
#define S_ISREG(m) (((m)&S_IFMT) == S_IFREG)
#endif
#ifndef S_ISCHR
#define S_ISCHR(m) (((m)&S_IFMT) == S_IFCHR)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) (((m)&S_IFMT) == S_IFSOCK)
#endif
#ifndef S_IRWXU
#define S_IRWXU 00700
#endif
#ifndef S_IRUSR
#define S_IRUSR 00400
#endif
#ifndef S_IWUSR
#define S_IWUSR 00200
#endif
#ifndef S_IXUSR
#define S_IXUSR 00100
#endif
#ifndef S_IRWXG
#define S_IRWXG 00070
#endif
#ifndef S_IRGRP
#define S_IRGRP 00040
#endif
#ifndef S_IWGRP
#define S_IWGRP 00020
#endif
#ifndef S_IROTH
#define S_IROTH 00004
#endif
#ifndef S_IWOTH
#define S_IWOTH 00002
#endif
#ifndef S_IRUGO
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#endif
#ifndef S_IWUGO
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#endif
#ifndef S_IXUGO
// The group and other execute bits are written as literals; the whole is 0111.
#define S_IXUGO (S_IXUSR | 00010 | 00001)
#endif
#ifndef S_IALLUGO
// The nine permission bits plus setuid, setgid and sticky, without the file type.
#define S_IALLUGO 07777
#endif

#ifndef SEEK_SET
#define SEEK_SET 0
#endif
#ifndef SEEK_CUR
#define SEEK_CUR 1
#endif
#ifndef SEEK_END
#define SEEK_END 2
#endif

// The behaviour of an open file. Both file.f_op and inode.i_fop point to such a table, and through
// const pointers, so one table can serve many files and state for a single file belongs in
// private_data.
struct file_operations {
  struct module *owner;
  loff_t (*llseek)(struct file *, loff_t, int);
  ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
  ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
  unsigned int (*poll)(struct file *, struct poll_table_struct *);
  long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
  long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
  int (*mmap)(struct file *, struct vm_area_struct *);
  int (*open)(struct inode *, struct file *);
  int (*flush)(struct file *, fl_owner_t id);
  int (*release)(struct inode *, struct file *);
  int (*fsync)(struct file *, loff_t, loff_t, int datasync);
  int (*fasync)(int, struct file *, int);
};

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};

struct file {
  const struct file_operations *f_op;
  atomic_long_t f_count;
  unsigned int f_flags;
  fmode_t f_mode;
  loff_t f_pos;
  void *private_data;
  struct path f_path;
  // Lets file_inode reach the inode in one step, without going through the dentry in f_path.
  struct inode *f_inode;
  const struct cred *f_cred;
  spinlock_t f_lock;
};
// A macro, not a member: wherever this header is included, the word f_dentry turns into
// f_path.dentry, so no other struct can have a separate field of that name.
#define f_dentry f_path.dentry
static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

struct inode {
  umode_t i_mode;
  uid_t i_uid;
  gid_t i_gid;
  unsigned long i_ino;
  atomic_t i_count;
  struct timespec i_atime, i_mtime, i_ctime;
  struct super_block *i_sb;
  const struct file_operations *i_fop;
  void *i_private;
  unsigned int i_blkbits;
  loff_t i_size;
  // mark_inode_dirty changes this with a plain |=, which is not atomic; two unlocked writers could
  // lose an update.
  unsigned long i_state;
  dev_t i_rdev;
  struct list_head i_sb_list;
};
// Three bits at once, so test with & for any of them, or compare the masked value with 7 for all.
#define I_DIRTY 7

struct qstr {
  const unsigned char *name;
  unsigned int len;
  unsigned int hash;
};
// Keeps the caller's pointer without copying the text, so the string must outlive the qstr. l is
// the length without the terminator, 3 for "foo", and the hash starts at 0.
#define QSTR_INIT(n, l) \
  { (const unsigned char *)(n), (l), 0 }

struct dentry_operations {
  int (*d_delete)(const struct dentry *);
  void (*d_release)(struct dentry *);
  char *(*d_dname)(struct dentry *, char *, int);
};

#define DNAME_INLINE_LEN 32
struct dentry {
  struct qstr d_name;
  struct inode *d_inode;
  struct dentry *d_parent;
  const struct dentry_operations *d_op;
  unsigned int d_count;  // under d_lock
  spinlock_t d_lock;
  struct super_block *d_sb;
  // This dentry's own link in its parent's d_subdirs list; d_subdirs is the head for its children.
  struct list_head d_child;
  struct list_head d_subdirs;
  unsigned int d_flags;
  void *d_fsdata;
  // Room for short names inside the dentry: 31 characters and a terminator.
  unsigned char d_iname[DNAME_INLINE_LEN];
};

struct kstatfs {
  long f_type;
  long f_bsize;
  u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
  long f_namelen;
  long f_frsize;
  long f_flags;
};

struct super_operations {
  // Lets a file system embed the inode in a larger object of its own; destroy_inode must then free
  // that same object.
  struct inode *(*alloc_inode)(struct super_block *sb);
  void (*destroy_inode)(struct inode *);
  void (*evict_inode)(struct inode *);
  void (*put_super)(struct super_block *);
  int (*statfs)(struct dentry *, struct kstatfs *);
};

struct file_system_type;
struct super_block {
  unsigned long s_magic;
  const struct super_operations *s_op;
  struct dentry *s_root;
  struct file_system_type *s_type;
  const struct dentry_operations *s_d_op;
  unsigned long s_blocksize;
  // The base-2 logarithm of s_blocksize, 12 for 4096 bytes, so the two must change together.
  unsigned char s_blocksize_bits;
  void *s_fs_info;
  atomic_t s_active;
  spinlock_t s_inode_lock;
  struct list_head s_inodes;
};

#define FS_REQUIRES_DEV 1
struct file_system_type {
  const char *name;
  int fs_flags;
  struct dentry *(*mount)(struct file_system_type *, int, const char *, void *);
  void (*kill_sb)(struct super_block *);
  struct module *owner;
  // The chain runs through the object itself, so a type can be on one list at a time and must stay
  // in memory while registered.
  struct file_system_type *next;
};

struct vfsmount {
  struct dentry *mnt_root;
  struct super_block *mnt_sb;
  atomic_t mnt_count;
};

int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
struct vfsmount *kern_mount(struct file_system_type *type);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
void kern_unmount(struct vfsmount *mnt);
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
struct dentry *mount_pseudo(struct file_system_type *type, const char *name, const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void deactivate_super(struct super_block *sb);

struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
unsigned int get_next_ino(void);
void iput(struct inode *inode);
void ihold(struct inode *inode);
// Only sets the flags; with no writeback, nothing is queued here.
static inline void mark_inode_dirty(struct inode *inode) { inode->i_state |= I_DIRTY; }
struct timespec current_fs_time(struct super_block *sb);

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
void d_instantiate(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
struct dentry *dget(struct dentry *dentry);
void dput(struct dentry *dentry);
struct dentry *d_make_root(struct inode *root_inode);
// A path stands for two references, one on the mount and one on the dentry. Copying the struct
// takes neither, so a copy that is to live on needs path_get, balanced by path_put.
static inline void path_get(const struct path *p) {
  mntget(p->mnt);
  dget(p->dentry);
}
void path_put(const struct path *p);

struct file *alloc_file(struct path *path, fmode_t mode, const struct file_operations *fop);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *filp);
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);

struct file *fget(unsigned int fd);
void fput(struct file *file);
// The caller must already hold a reference, since the count is raised without checking whether it
// had dropped to zero. f must not be null. Each call needs its own fput.
static inline struct file *get_file(struct file *f) {
  atomic_long_inc(&f->f_count);
  return f;
}
// A snapshot only; other holders can change the count right after the read.
#define file_count(x) atomic_long_read(&(x)->f_count)
int filp_close(struct file *filp, fl_owner_t id);

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
