#pragma once
// Descriptor tables. The table grows under file_lock; readers take the lock too (no RCU
// walk here). Left out: the lock-free fget path, fd sharing with clone flags other than
// "threads share one table".
#include "linux/types.h"
#include "linux/fs.h"
#include "linux/bitops.h"
#include "linux/spinlock.h"
#include "linux/rcupdate.h"

#define NR_OPEN_DEFAULT BITS_PER_LONG
#define NR_OPEN_MAX (1024 * 1024)

struct knote_table;

struct fdtable {
  unsigned int max_fds;
  struct file **fd;
  unsigned long *close_on_exec;
  unsigned long *open_fds;
  struct rcu_head rcu;
};

struct files_struct {
  atomic_t count;
  struct fdtable *fdt;
  struct fdtable fdtab;
  spinlock_t file_lock;
  int next_fd;
  unsigned long close_on_exec_init[1];
  unsigned long open_fds_init[1];
  struct file *fd_array[NR_OPEN_DEFAULT];
  /* zent: the process's knote table */
  struct knote_table *knote_table;  // the process's kqueue knotes, or null
};

static inline struct fdtable *files_fdtable(struct files_struct *f) { return f->fdt; }
static inline struct file *fcheck_files(struct files_struct *files, unsigned int fd) {
  struct fdtable *fdt = files->fdt;
  return fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
}
#define fcheck(fd) fcheck_files(current->files, fd)
static inline bool fd_is_open(int fd, const struct fdtable *fdt) { return test_bit(fd, fdt->open_fds); }

struct files_struct *files_alloc(void);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
void get_files_struct(struct files_struct *files);
void put_files_struct(struct files_struct *files);
void do_close_on_exec(struct files_struct *files);
int expand_files(struct files_struct *files, int nr);
int __close_fd(struct files_struct *files, unsigned int fd);
int get_unused_fd_flags(unsigned int flags);
#define get_unused_fd() get_unused_fd_flags(0)
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int replace_fd_dup2(unsigned int oldfd, unsigned int newfd, int flags);
