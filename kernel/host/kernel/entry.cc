// System-call entry: binds the host thread to the task, runs the table entry, then the
// return-to-user work: lockcheck, an RCU quiescent point, signal delivery.
#include "kernel/khost_internal.h"
#include "linux/syscalls.h"
#include "linux/rcupdate.h"

namespace {
struct syscall_call {
  bool compat;
  unsigned int nr;
  const unsigned long *a;
};

long do_syscall(void *arg) {
  auto *c = (syscall_call *)arg;
  const unsigned long *a = c->a;
  bool compat = c->compat;
  unsigned int nr = c->nr;
  struct pt_regs regs = {};
  if (compat) {
    regs.bx = (u32)a[0];
    regs.cx = (u32)a[1];
    regs.dx = (u32)a[2];
    regs.si = (u32)a[3];
    regs.di = (u32)a[4];
    regs.bp = (u32)a[5];
  } else {
    regs.di = a[0];
    regs.si = a[1];
    regs.dx = a[2];
    regs.r10 = a[3];
    regs.r8 = a[4];
    regs.r9 = a[5];
  }
  regs.ax = nr;
  long ret = -ENOSYS;
  if (compat ? nr < ia32_sys_call_table.size() : nr < sys_call_table.size())
    ret = (compat ? ia32_sys_call_table[nr] : sys_call_table[nr])(&regs);
  return ret;
}
}  // namespace

long khost_run_as(struct task_struct *t, long (*fn)(void *), void *arg, const char *what) {
  struct khost_context ctx;
  get_task_struct(t);  // an exit during the call must not free the task under us
  khost_context_push(&ctx, t, t->cpu);
  {
    std::lock_guard lk(khost::sched_mutex);
    t->host->bound++;
  }
  long ret = fn(arg);
  lockcheck_user_return(what);
  rcu_quiescent();
  if (!(t->flags & PF_EXITING)) {
    bool had = signal_pending(t);
    khost::deliver_signals(t);
    if (had &&
        (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK))
      ret = -EINTR;
  }
  {
    std::lock_guard lk(khost::sched_mutex);
    t->host->bound--;
  }
  khost_context_pop(&ctx);
  put_task_struct(t);
  return ret;
}

long khost_syscall(struct task_struct *t, bool compat, unsigned int nr, const unsigned long a[6]) {
  syscall_call c{compat, nr, a};
  return khost_run_as(t, do_syscall, &c, "system call");
}
