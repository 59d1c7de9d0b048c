// Signals: a pending set per task. At return to user space pending signals are delivered to
// the task's inbox (as if a handler ran); SIGKILL ends the task. Left out: handlers, masks,
// queued siginfo, process groups.
#include "kernel/khost_internal.h"
#include "linux/syscalls.h"

int send_sig(int sig, struct task_struct *p, int) {
  if (sig <= 0 || sig > KHOST_NSIG) return -EINVAL;
  if (p->exit_state) return -ESRCH;
  __atomic_fetch_or(&p->pending, 1UL << (sig - 1), __ATOMIC_SEQ_CST);
  wake_up_state(p, TASK_INTERRUPTIBLE | (sig == SIGKILL ? TASK_WAKEKILL | TASK_UNINTERRUPTIBLE : 0));
  return 0;
}

static bool kill_permitted(struct task_struct *t) {
  const struct cred *c = current_cred();
  const struct cred *tc = t->cred;
  return capable(CAP_KILL) || c->euid == tc->uid || c->euid == tc->suid || c->uid == tc->uid || c->uid == tc->suid;
}

int kill_pid_k(pid_t pid, int sig) {
  if (sig < 0 || sig > KHOST_NSIG) return -EINVAL;
  struct task_struct *t = find_task_by_vpid(pid);
  if (!t || (t->flags & PF_KTHREAD) || t->exit_state) return -ESRCH;
  if (!kill_permitted(t)) return -EPERM;
  if (sig == 0) return 0;
  return send_sig(sig, t, 0);
}

SYSCALL_DEFINE2(kill, pid_t, pid, int, sig) {
  if (pid <= 0) return -EINVAL;  // process groups are not modelled
  return kill_pid_k(pid, sig);
}

SYSCALL_DEFINE0(getpid) { return current->tgid; }

namespace khost {
void deliver_signals(struct task_struct *t) {
  unsigned long pending = __atomic_exchange_n(&t->pending, 0UL, __ATOMIC_SEQ_CST);
  for (int sig = 1; sig <= KHOST_NSIG; sig++)
    if (pending & (1UL << (sig - 1))) t->host->inbox.push_back(sig);
  if (pending & (1UL << (SIGKILL - 1))) do_exit(SIGKILL);
}
}  // namespace khost
