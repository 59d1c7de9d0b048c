// read(2) and write(2) through the file's operations.
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/module.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"

loff_t noop_llseek(struct file *file, loff_t, int) { return file->f_pos; }
loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }
int nonseekable_open(struct inode *, struct file *filp) {
  filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
  return 0;
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((size_t)pos >= available || !count) return 0;
  // With available 10, position 8 and count 5, count becomes 2; the position then moves to 10 and
  // the next read returns 0, the end of data.
  if (count > available - pos) count = available - pos;
  size_t ret = copy_to_user(to, (const char *)from + pos, count);
  // copy_to_user returns the number of bytes it could not copy: all of them is -EFAULT, while a
  // partial copy counts as a short read and moves the position only that far.
  if (ret == count) return -EFAULT;
  count -= ret;
  *ppos = pos + count;
  return count;
}

SYSCALL_DEFINE3(read, unsigned int, fd, char __user *, buf, size_t, count) {
  // The reference keeps the file alive through the operation even if another thread closes fd
  // meanwhile; the single exit below drops it.
  struct file *f = fget(fd);
  if (!f) return -EBADF;
  long ret;
  if (!(f->f_mode & FMODE_READ))
    ret = -EBADF;
  else if (!f->f_op || !f->f_op->read)
    ret = -EINVAL;
  else if (!access_ok(VERIFY_WRITE, buf, count))
    ret = -EFAULT;
  else
    ret = f->f_op->read(f, buf, count, &f->f_pos);
  fput(f);
  return ret;
}

SYSCALL_DEFINE3(write, unsigned int, fd, const char __user *, buf, size_t, count) {
  struct file *f = fget(fd);
  if (!f) return -EBADF;
  long ret;
  if (!(f->f_mode & FMODE_WRITE))
    ret = -EBADF;
  else if (!f->f_op || !f->f_op->write)
    ret = -EINVAL;
  else if (!access_ok(VERIFY_READ, buf, count))
    ret = -EFAULT;
  else
    ret = f->f_op->write(f, buf, count, &f->f_pos);
  fput(f);
  return ret;
}

EXPORT_SYMBOL(simple_read_from_buffer);
