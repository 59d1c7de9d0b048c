// Process exit and reaping: exit drops the descriptor table and the address space and
// leaves a zombie until its parent's wait4 (or, without a parent, releases it at once).
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/mm_types.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"

#ifndef WNOHANG
#define WNOHANG 0x00000001
#endif

void do_exit(long code) {
  struct task_struct *t = current;
  // PF_EXITING is set before any teardown, so a second call returns here and nothing is dropped
  // twice.
  if (t->flags & PF_EXITING) return;
  t->flags |= PF_EXITING;
  struct files_struct *files = t->files;
  t->files = nullptr;
  if (files) put_files_struct(files);
  struct mm_struct *mm = t->mm;
  t->mm = nullptr;
  if (mm) mmput(mm);
  t->exit_code = (int)code;

  struct task_struct *init = find_task_by_vpid(1);
  bool release = false;
  write_lock(&tasklist_lock);
  struct task_struct *c, *n;
  list_for_each_entry_safe(c, n, &t->children, sibling) {
    list_del_init(&c->sibling);
    // Children move to task 1 unless it is absent, exiting or the caller itself; then they lose
    // their parent and are released at their own exit.
    if (init && init != t && !(init->flags & PF_EXITING)) {
      c->parent = init;
      list_add_tail(&c->sibling, &init->children);
    } else {
      c->parent = nullptr;
      c->host->auto_reap = true;
      if (c->exit_state == EXIT_ZOMBIE) {
        c->exit_state = EXIT_DEAD;
        write_unlock(&tasklist_lock);
        khost::release_task(c);
        write_lock(&tasklist_lock);
      }
    }
  }
  // A zombie keeps its exit_code for the parent's wait4. Threads get auto_reap in copy_process, so
  // nobody has to wait for them.
  if (t->parent && !t->host->auto_reap) {
    t->exit_state = EXIT_ZOMBIE;
    wake_up_interruptible(&t->parent->wait_chldexit);
  } else {
    t->exit_state = EXIT_DEAD;
    if (t->parent) list_del_init(&t->sibling);
    release = true;
  }
  write_unlock(&tasklist_lock);
  if (release) khost::release_task(t);
}

SYSCALL_DEFINE1(exit, int, error_code) {
  // The status keeps the low byte and moves it to bits 8 to 15: exit(3) stores 0x300, exit(256)
  // stores 0.
  do_exit((error_code & 0xff) << 8);
  return 0;
}

SYSCALL_DEFINE4(wait4, pid_t, upid, int __user *, stat_addr, int, options, void __user *, ru) {
  (void)ru;
  struct task_struct *me = current;
  DEFINE_WAIT(wait);
  long ret;
  for (;;) {
    // Queued before the children are scanned, so an exit between the scan and schedule() still
    // wakes this task.
    prepare_to_wait(&me->wait_chldexit, &wait, TASK_INTERRUPTIBLE);
    bool any = false;
    struct task_struct *zombie = nullptr;
    read_lock(&tasklist_lock);
    struct task_struct *c;
    list_for_each_entry(c, &me->children, sibling) {
      // Only a positive upid selects a single child; zero and negative values match every child.
      if (upid > 0 && c->pid != upid) continue;
      any = true;
      if (c->exit_state == EXIT_ZOMBIE) {
        zombie = c;
        break;
      }
    }
    read_unlock(&tasklist_lock);
    if (zombie) {
      write_lock(&tasklist_lock);
      list_del_init(&zombie->sibling);
      zombie->exit_state = EXIT_DEAD;
      write_unlock(&tasklist_lock);
      finish_wait(&me->wait_chldexit, &wait);
      // Pid and status are read out first, since the zombie must not be touched after
      // release_task.
      pid_t pid = zombie->pid;
      int status = zombie->exit_code;
      khost::release_task(zombie);
      if (stat_addr && put_user(status, stat_addr)) return -EFAULT;
      return pid;
    }
    // Reached only without a zombie: no matching child gives -ECHILD even with WNOHANG, while a
    // live one gives 0 with it.
    if (!any) {
      ret = -ECHILD;
      break;
    }
    if (options & WNOHANG) {
      ret = 0;
      break;
    }
    if (signal_pending(me)) {
      // khost_run_as turns this into -EINTR if the signal is still pending when the call ends.
      ret = -ERESTARTSYS;
      break;
    }
    schedule();
  }
  finish_wait(&me->wait_chldexit, &wait);
  return ret;
}
