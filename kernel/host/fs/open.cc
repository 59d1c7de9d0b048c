// open(2) of the pseudo trees (/proc, /dev); there is no other file system to open.
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"

namespace khost {
// Replaced by the /proc and /dev lookup once those trees exist.
__attribute__((weak)) struct file *path_open(const char *, int, umode_t, int *err) {
  *err = -ENOENT;
  return nullptr;
}
}  // namespace khost

SYSCALL_DEFINE3(open, const char __user *, filename, int, flags, umode_t, mode) {
  char path[256];
  long n = strncpy_from_user(path, filename, sizeof(path));
  if (n < 0) return n;
  if (n == (long)sizeof(path)) return -ENAMETOOLONG;
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) return fd;
  int err = 0;
  struct file *f = khost::path_open(path, flags, mode, &err);
  if (!f) {
    put_unused_fd(fd);
    return err;
  }
  fd_install(fd, f);
  return fd;
}
