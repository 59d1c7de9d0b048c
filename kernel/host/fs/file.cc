// Descriptor tables: allocation, install, close, growth, fork's copy and the last release.
// The event queue's hook calls are made here, in __close_fd, dup_fd, do_dup2 and
// put_files_struct.
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/tolva_hooks.h"

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define FD_CLOEXEC 1

static void __set_open_fd(unsigned int fd, struct fdtable *fdt) { __set_bit(fd, fdt->open_fds); }
static void __clear_open_fd(unsigned int fd, struct fdtable *fdt) { __clear_bit(fd, fdt->open_fds); }
static void __set_close_on_exec(unsigned int fd, struct fdtable *fdt) { __set_bit(fd, fdt->close_on_exec); }
static void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt) { __clear_bit(fd, fdt->close_on_exec); }

static void __put_unused_fd(struct files_struct *files, unsigned int fd) {
  struct fdtable *fdt = files_fdtable(files);
  __clear_open_fd(fd, fdt);
  if ((int)fd < files->next_fd) files->next_fd = fd;
}

static bool fdtable_embedded(struct files_struct *files, struct fdtable *fdt) { return fdt == &files->fdtab; }

static void free_fdtable(struct fdtable *fdt) {
  kfree(fdt->fd);
  kfree(fdt->open_fds);
  kfree(fdt->close_on_exec);
  kfree(fdt);
}

static void free_fdtable_rcu(struct rcu_head *rcu) { free_fdtable(container_of(rcu, struct fdtable, rcu)); }

static struct fdtable *alloc_fdtable(unsigned int nr) {
  // Grow in powers of two, as upstream does, at least to nr + 1 slots.
  unsigned int size = NR_OPEN_DEFAULT;
  while (size <= nr) size *= 2;
  struct fdtable *fdt = (struct fdtable *)kzalloc(sizeof(*fdt), GFP_KERNEL);
  if (!fdt) return nullptr;
  fdt->max_fds = size;
  fdt->fd = (struct file **)kcalloc(size, sizeof(struct file *), GFP_KERNEL);
  fdt->open_fds = (unsigned long *)kcalloc(BITS_TO_LONGS(size), sizeof(long), GFP_KERNEL);
  fdt->close_on_exec = (unsigned long *)kcalloc(BITS_TO_LONGS(size), sizeof(long), GFP_KERNEL);
  if (!fdt->fd || !fdt->open_fds || !fdt->close_on_exec) {
    free_fdtable(fdt);
    return nullptr;
  }
  return fdt;
}

static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt) {
  memcpy(nfdt->fd, ofdt->fd, ofdt->max_fds * sizeof(struct file *));
  memcpy(nfdt->open_fds, ofdt->open_fds, BITS_TO_LONGS(ofdt->max_fds) * sizeof(long));
  memcpy(nfdt->close_on_exec, ofdt->close_on_exec, BITS_TO_LONGS(ofdt->max_fds) * sizeof(long));
}

// Makes room for descriptor nr. Called and returns with file_lock held, dropping it to
// allocate: 1 if the table was replaced, 0 if it was big enough, or a negative errno.
int expand_files(struct files_struct *files, int nr) {
  struct fdtable *fdt = files_fdtable(files);
  if (nr < (int)fdt->max_fds) return 0;
  if (nr >= NR_OPEN_MAX) return -EMFILE;
  spin_unlock(&files->file_lock);
  struct fdtable *n = alloc_fdtable(nr);
  spin_lock(&files->file_lock);
  if (!n) return -ENOMEM;
  fdt = files_fdtable(files);
  if (nr < (int)fdt->max_fds) {  // someone else grew it meanwhile
    free_fdtable(n);
    return 1;
  }
  copy_fdtable(n, fdt);
  rcu_assign_pointer(files->fdt, n);
  if (!fdtable_embedded(files, fdt)) call_rcu(&fdt->rcu, free_fdtable_rcu);
  return 1;
}

static unsigned long nofile_limit(void) { return current->rlim_nofile; }

static int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags) {
  int error;
  unsigned int fd;
  spin_lock(&files->file_lock);
repeat:
  struct fdtable *fdt = files_fdtable(files);
  fd = start;
  if ((int)fd < files->next_fd) fd = files->next_fd;
  if (fd < fdt->max_fds) fd = find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
  error = -EMFILE;
  if (fd >= end) goto out;
  error = expand_files(files, fd);
  if (error < 0) goto out;
  if (error) goto repeat;
  if ((int)start <= files->next_fd) files->next_fd = fd + 1;
  __set_open_fd(fd, fdt);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  error = fd;
out:
  spin_unlock(&files->file_lock);
  return error;
}

int get_unused_fd_flags(unsigned int flags) { return __alloc_fd(current->files, 0, nofile_limit(), flags); }

void put_unused_fd(unsigned int fd) {
  struct files_struct *files = current->files;
  spin_lock(&files->file_lock);
  __put_unused_fd(files, fd);
  spin_unlock(&files->file_lock);
}

void fd_install(unsigned int fd, struct file *file) {
  struct files_struct *files = current->files;
  spin_lock(&files->file_lock);
  struct fdtable *fdt = files_fdtable(files);
  BUG_ON(fdt->fd[fd] != nullptr);
  rcu_assign_pointer(fdt->fd[fd], file);
  spin_unlock(&files->file_lock);
}

int __close_fd(struct files_struct *files, unsigned int fd) {
  spin_lock(&files->file_lock);
  struct fdtable *fdt = files_fdtable(files);
  if (fd >= fdt->max_fds) goto out_unlock;
  {
    struct file *file = fdt->fd[fd];
    if (!file) goto out_unlock;
    rcu_assign_pointer(fdt->fd[fd], nullptr);
    __clear_close_on_exec(fd, fdt);
    __put_unused_fd(files, fd);
    /* zent: the descriptor's knotes go (fdclose under the lock, release after it) before its file is closed */
    struct knote *kn = kqueue_hook->fdclose(files, fd);
    spin_unlock(&files->file_lock);
    kqueue_hook->release(kn);
    /* zent end */
    return filp_close(file, files);
  }
out_unlock:
  spin_unlock(&files->file_lock);
  return -EBADF;
}

static int count_open_files(struct fdtable *fdt) {
  int i;
  for (i = fdt->max_fds / BITS_PER_LONG; i > 0; i--)
    if (fdt->open_fds[i - 1]) break;
  return i * BITS_PER_LONG;
}

// fork's copy of a descriptor table. The child gets no knote table, and no descriptor of
// a kqueue: such a slot stays empty with both bits clear and no reference taken.
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp) {
  struct files_struct *newf = files_alloc();
  *errorp = -ENOMEM;
  if (!newf) return nullptr;
  /* zent: the child starts without a knote table */
  newf->knote_table = nullptr;
  spin_lock(&oldf->file_lock);
  struct fdtable *old_fdt = files_fdtable(oldf);
  struct fdtable *new_fdt = &newf->fdtab;
  int open_files = count_open_files(old_fdt);
  while (open_files > (int)new_fdt->max_fds) {
    spin_unlock(&oldf->file_lock);
    if (!fdtable_embedded(newf, new_fdt)) free_fdtable(new_fdt);
    new_fdt = alloc_fdtable(open_files - 1);
    if (!new_fdt) {
      kmem_cache_free(khost::files_cache(), newf);
      return nullptr;
    }
    spin_lock(&oldf->file_lock);
    old_fdt = files_fdtable(oldf);
    open_files = count_open_files(old_fdt);
  }
  memcpy(new_fdt->open_fds, old_fdt->open_fds, open_files / 8);
  memcpy(new_fdt->close_on_exec, old_fdt->close_on_exec, open_files / 8);
  for (int i = 0; i < open_files; i++) {
    struct file *f = old_fdt->fd[i];
    /* zent: a kqueue descriptor is not copied: its slot stays empty with both bits clear */
    if (f && f->f_op != kqueue_fop_hook) {
      get_file(f);
      new_fdt->fd[i] = f;
    } else {
      new_fdt->fd[i] = nullptr;
      __clear_open_fd(i, new_fdt);
      __clear_close_on_exec(i, new_fdt);
    }
    /* zent end */
  }
  spin_unlock(&oldf->file_lock);
  newf->fdt = new_fdt;
  *errorp = 0;
  return newf;
}

// The last reference: every open descriptor in ascending order is taken out, its knotes
// dropped through the hooks, and its file closed. Nobody else sees the table: no lock.
static void close_files(struct files_struct *files) {
  struct fdtable *fdt = files->fdt;
  for (unsigned int i = 0; i < fdt->max_fds; i++) {
    if (!test_bit(i, fdt->open_fds)) continue;
    struct file *file = fdt->fd[i];
    fdt->fd[i] = nullptr;
    /* zent: each open descriptor's knotes go before its file is closed */
    struct knote *kn = kqueue_hook->fdclose(files, i);
    kqueue_hook->release(kn);
    /* zent end */
    if (file) {
      filp_close(file, files);
      cond_resched();
    }
  }
}

void put_files_struct(struct files_struct *files) {
  if (!atomic_dec_and_test(&files->count)) return;
  close_files(files);
  struct fdtable *fdt = files->fdt;
  if (!fdtable_embedded(files, fdt)) free_fdtable(fdt);
  kmem_cache_free(khost::files_cache(), files);
}

void do_close_on_exec(struct files_struct *files) {
  spin_lock(&files->file_lock);
  for (unsigned int fd = 0;; fd++) {
    struct fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->max_fds) break;
    if (!test_bit(fd, fdt->close_on_exec)) continue;
    spin_unlock(&files->file_lock);
    __close_fd(files, fd);
    spin_lock(&files->file_lock);
  }
  spin_unlock(&files->file_lock);
}

void set_close_on_exec(unsigned int fd, int flag) {
  struct files_struct *files = current->files;
  spin_lock(&files->file_lock);
  struct fdtable *fdt = files_fdtable(files);
  if (flag)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd) {
  struct files_struct *files = current->files;
  spin_lock(&files->file_lock);
  bool res = test_bit(fd, files_fdtable(files)->close_on_exec);
  spin_unlock(&files->file_lock);
  return res;
}

// Installs file at fd, replacing what is there. The replaced descriptor is closed as
// __close_fd closes one: its knotes go through the hooks before its file is closed.
// Called with file_lock held; drops it.
static int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags) {
  struct fdtable *fdt = files_fdtable(files);
  struct file *tofree = fdt->fd[fd];
  if (!tofree && fd_is_open(fd, fdt)) {
    spin_unlock(&files->file_lock);
    return -EBUSY;  // reserved by a concurrent open, not installed yet
  }
  struct knote *kn = nullptr;
  if (tofree) {
    rcu_assign_pointer(fdt->fd[fd], nullptr);
    __clear_close_on_exec(fd, fdt);
    __clear_open_fd(fd, fdt);
    /* zent: the replaced descriptor's knotes go under the lock */
    kn = kqueue_hook->fdclose(files, fd);
  }
  get_file(file);
  rcu_assign_pointer(fdt->fd[fd], file);
  __set_open_fd(fd, fdt);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  spin_unlock(&files->file_lock);
  if (tofree) {
    /* zent: and are released before the replaced file is closed */
    kqueue_hook->release(kn);
    filp_close(tofree, files);
  }
  return fd;
}

SYSCALL_DEFINE3(dup3, unsigned int, oldfd, unsigned int, newfd, int, flags) {
  struct files_struct *files = current->files;
  if ((flags & ~O_CLOEXEC) != 0) return -EINVAL;
  if (oldfd == newfd) return -EINVAL;
  if (newfd >= nofile_limit()) return -EBADF;
  spin_lock(&files->file_lock);
  int err = expand_files(files, newfd);
  struct file *file = fcheck_files(files, oldfd);
  if (!file) {
    spin_unlock(&files->file_lock);
    return -EBADF;
  }
  if (err < 0) {
    spin_unlock(&files->file_lock);
    return err == -EMFILE ? -EBADF : err;
  }
  return do_dup2(files, file, newfd, flags);
}

SYSCALL_DEFINE2(dup2, unsigned int, oldfd, unsigned int, newfd) {
  if (oldfd == newfd) {
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    int ret = fcheck_files(files, oldfd) ? (int)oldfd : -EBADF;
    spin_unlock(&files->file_lock);
    return ret;
  }
  return sys_dup3(oldfd, newfd, 0);
}

SYSCALL_DEFINE1(dup, unsigned int, fildes) {
  struct file *file = fget(fildes);
  if (!file) return -EBADF;
  int ret = get_unused_fd_flags(0);
  if (ret >= 0)
    fd_install(ret, file);
  else
    fput(file);
  return ret;
}

SYSCALL_DEFINE1(close, unsigned int, fd) {
  int ret = __close_fd(current->files, fd);
  if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK)
    ret = -EINTR;
  return ret;
}

SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, unsigned long, arg) {
  struct file *f = fget(fd);
  if (!f) return -EBADF;
  long err;
  switch (cmd) {
    case F_GETFD:
      err = get_close_on_exec(fd) ? FD_CLOEXEC : 0;
      break;
    case F_SETFD:
      set_close_on_exec(fd, arg & FD_CLOEXEC);
      err = 0;
      break;
    default:
      err = -EINVAL;
  }
  fput(f);
  return err;
}
