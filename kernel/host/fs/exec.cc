// execve(2), exec-lite: no program is loaded. The task takes the name of the file, its
// close-on-exec descriptors are closed, and it goes on with its address space.
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/mm_types.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"

SYSCALL_DEFINE3(execve, const char __user *, filename, const char __user *const __user *, argv,
                const char __user *const __user *, envp) {
  (void)argv;
  (void)envp;
  char path[256];
  long n = strncpy_from_user(path, filename, sizeof(path));
  if (n < 0) return n;
  if (n == (long)sizeof(path)) return -ENAMETOOLONG;
  if (!n) return -ENOENT;
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (!*base) return -EISDIR;
  // A fresh address space replaces the old one.
  struct mm_struct *mm = mm_alloc();
  if (!mm) return -ENOMEM;
  struct mm_struct *old = current->mm;
  current->mm = mm;
  if (old) mmput(old);
  if (current->files) do_close_on_exec(current->files);
  set_task_comm(current, base);
  return 0;
}
