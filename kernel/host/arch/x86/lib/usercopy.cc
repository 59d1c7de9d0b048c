// User memory access from kernel code: every byte goes through the task's page tables; a
// missing or write-protected page is faulted in as a kernel-mode access, and an access that
// would raise SIGSEGV or SIGBUS for a user access gives a short count (-EFAULT) instead.
#include "kernel/khost_internal.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/uaccess.h"

namespace khost {
unsigned long user_access(struct mm_struct *mm, unsigned long addr, void *buf, unsigned long n, bool to_user, int *sig,
                          int *code, unsigned long *fault_addr);
}

static unsigned long kernel_copy(unsigned long addr, void *buf, unsigned long n, bool to_user) {
  if (!n) return 0;
  might_sleep();
  if (!khost_access_ok((const void __user *)addr, n)) return n;
  int sig, code;
  unsigned long fa;
  unsigned long left = khost::user_access(current->mm, addr, buf, n, to_user, &sig, &code, &fa);
  khost_count_copied(n - left);
  return left;
}

bool khost_access_ok(const void __user *addr, unsigned long size) {
  unsigned long a = (unsigned long)addr;
  return size <= TASK_SIZE && a <= TASK_SIZE - size;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  unsigned long left = kernel_copy((unsigned long)from, to, n, false);
  if (left) memset((char *)to + (n - left), 0, left);
  return left;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
  return kernel_copy((unsigned long)to, const_cast<void *>(from), n, true);
}

unsigned long clear_user(void __user *to, unsigned long n) {
  static const unsigned char zeros[PAGE_SIZE] = {};
  unsigned long a = (unsigned long)to, left = n;
  while (left) {
    unsigned long chunk = min(left, (unsigned long)PAGE_SIZE);
    unsigned long miss = kernel_copy(a, const_cast<unsigned char *>(zeros), chunk, true);
    left -= chunk - miss;
    if (miss) break;
    a += chunk;
  }
  return left;
}

long strncpy_from_user(char *dst, const char __user *src, long count) {
  for (long i = 0; i < count; i++) {
    char c;
    if (kernel_copy((unsigned long)src + i, &c, 1, false)) return -EFAULT;
    dst[i] = c;
    if (!c) return i;
  }
  return count;
}

long strnlen_user(const char __user *src, long n) {
  for (long i = 0; i < n; i++) {
    char c;
    if (kernel_copy((unsigned long)src + i, &c, 1, false)) return 0;
    if (!c) return i + 1;
  }
  return n + 1;
}
EXPORT_SYMBOL(copy_from_user);
EXPORT_SYMBOL(copy_to_user);
