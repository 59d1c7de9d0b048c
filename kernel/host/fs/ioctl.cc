// ioctl(2): the generic descriptor commands, then the file's own handler. The 32-bit entry
// uses compat_ioctl only (no translation of native commands).
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/syscalls.h"

// Dispatches ioctl commands for native and 32-bit callers. Both entries hold a file reference
// across the call and handle the close-on-exec commands themselves, since that flag belongs to the
// descriptor and not to the file.
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  if (!filp->f_op || !filp->f_op->unlocked_ioctl) return -ENOTTY;
  long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
  // -ENOIOCTLCMD is internal to the kernel, so user space gets -ENOTTY instead.
  return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, unsigned long, arg) {
  struct file *f = fget(fd);
  if (!f) return -EBADF;
  long error;
  if (cmd == FIOCLEX || cmd == FIONCLEX) {
    set_close_on_exec(fd, cmd == FIOCLEX);
    error = 0;
  } else {
    error = vfs_ioctl(f, cmd, arg);
  }
  fput(f);
  return error;
}

COMPAT_SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, compat_ulong_t, arg) {
  struct file *f = fget(fd);
  // Rejecting a closed descriptor here also matters to set_close_on_exec, which does no range
  // check of its own.
  if (!f) return -EBADF;
  long error;
  if (cmd == FIOCLEX || cmd == FIONCLEX) {
    set_close_on_exec(fd, cmd == FIOCLEX);
    error = 0;
  } else if (f->f_op && f->f_op->compat_ioctl) {
    error = f->f_op->compat_ioctl(f, cmd, arg);
    if (error == -ENOIOCTLCMD) error = -ENOTTY;
  } else {
    error = -ENOTTY;
  }
  fput(f);
  return error;
}
