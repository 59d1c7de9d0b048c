/*
 * Puts a test's own object behind a descriptor and records what the kernel does with the file.
 * After mount(), open_fd() builds a file whose private_data points to the object, where the file
 * operations find the wait queue, mask and counters. The object needs init() before its first use
 * and must outlive its files, which have to be closed before unmount(). The mount and the event
 * list are shared by the whole program.
 */
#pragma once
// A small pseudo file system for tests: files with poll, flush and release that record
// what happened to them.
#include <string>
#include <vector>
#include "linux/fdtable.h"
#include "linux/fs.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/slab.h"

namespace testfs {

struct object {
  wait_queue_head_t wq;
  unsigned int mask;  // what poll reports
  int flushes;
  int releases;
};

// init() does not clear this list, so it keeps growing from one test to the next.
inline std::vector<std::string> &events() {
  static std::vector<std::string> ev;
  return ev;
}

inline unsigned int t_poll(struct file *f, poll_table *pt) {
  auto *o = (object *)f->private_data;
  // The poller joins the queue before the mask is read, so a change between the two steps still
  // wakes it.
  poll_wait(f, &o->wq, pt);
  return __atomic_load_n(&o->mask, __ATOMIC_SEQ_CST);
}
inline int t_flush(struct file *f, fl_owner_t) {
  auto *o = (object *)f->private_data;
  o->flushes++;
  events().push_back("flush");
  return 0;
}
inline int t_release(struct inode *, struct file *f) {
  auto *o = (object *)f->private_data;
  o->releases++;
  events().push_back("release file");
  return 0;
}

inline const struct file_operations fops = {nullptr, nullptr, nullptr, nullptr,   t_poll,  nullptr, nullptr,
                                            nullptr, nullptr, t_flush, t_release, nullptr, nullptr};

inline struct dentry *t_mount(struct file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "testfs:", nullptr, nullptr, 0x7e57f5);
}
inline struct file_system_type fs_type = {"testfs", 0, t_mount, kill_anon_super, nullptr, nullptr};
inline struct vfsmount *mnt;

inline void mount() {
  register_filesystem(&fs_type);
  mnt = kern_mount(&fs_type);
}
inline void unmount() {
  kern_unmount(mnt);
  unregister_filesystem(&fs_type);
}

// A new file on the mount (call in task context).
inline struct file *new_file(object *o, const struct file_operations *f_ops = &fops) {
  struct inode *inode = new_inode(mnt->mnt_sb);
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IRUSR | S_IWUSR;
  char name[32];
  snprintf(name, sizeof(name), "[%lu]", inode->i_ino);
  struct dentry *d = d_alloc_name(mnt->mnt_root, name);
  d_instantiate(d, inode);
  // The file takes its own reference to the mount, given back when the file is released.
  struct path path = {mntget(mnt), d};
  struct file *f = alloc_file(&path, FMODE_READ | FMODE_WRITE, f_ops);
  f->private_data = o;
  return f;
}

// Opens a new file as a descriptor of the calling task.
inline int open_fd(object *o, unsigned flags = 0, const struct file_operations *f_ops = &fops) {
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) return fd;
  // The file is complete before it is installed, as other threads of the task can use the
  // descriptor from then on.
  fd_install(fd, new_file(o, f_ops));
  return fd;
}

inline void init(object *o) {
  init_waitqueue_head(&o->wq);
  o->mask = 0;
  o->flushes = o->releases = 0;
}

}  // namespace testfs
