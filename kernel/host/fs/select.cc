// poll(2): the caller hangs one wait entry per polled file on that file's wait queues, and
// sleeps until one of them fires, a signal arrives or the timeout (virtual time) ends.
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/poll.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"

namespace {
struct poll_table_entry {
  struct file *filp;
  // Events this poller asked for, plus POLLERR and POLLHUP; pollwake ignores wakeups whose key
  // shares no bit with it.
  unsigned long key;
  wait_queue_t wait;
  wait_queue_head_t *wait_address;
  struct list_head link;
};
struct poll_wqueues {
  poll_table pt;
  struct task_struct *polling_task;
  // Set by pollwake and cleared by the poll loop after it wakes; it records a wakeup that comes
  // before the sleep begins.
  int triggered;
  int error;
  struct list_head entries;
};

int pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key) {
  struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
  // A null key carries no event detail, so it counts as a match.
  if (key && !((unsigned long)key & entry->key)) return 0;
  struct poll_wqueues *pwq = (struct poll_wqueues *)wait->private_;
  __atomic_store_n(&pwq->triggered, 1, __ATOMIC_SEQ_CST);
  // The entry's private_ holds the poll_wqueues rather than a task, while default_wake_function
  // wakes the task in private_, so it gets a stack entry that names the poller.
  wait_queue_t dummy{0, pwq->polling_task, nullptr, {nullptr, nullptr}};
  return default_wake_function(&dummy, mode, sync, key);
}

void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p) {
  struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
  auto *entry = (struct poll_table_entry *)kzalloc(sizeof(struct poll_table_entry), GFP_KERNEL);
  if (!entry) {
    pwq->error = -ENOMEM;
    return;
  }
  // Held until poll_freewait, which leaves the wait queue before it drops the file.
  entry->filp = get_file(filp);
  entry->wait_address = wait_address;
  entry->key = p->_key;
  init_waitqueue_func_entry(&entry->wait, pollwake);
  entry->wait.private_ = pwq;
  list_add_tail(&entry->link, &pwq->entries);
  add_wait_queue(wait_address, &entry->wait);
}

void poll_freewait(struct poll_wqueues *pwq) {
  struct poll_table_entry *e, *n;
  list_for_each_entry_safe(e, n, &pwq->entries, link) {
    remove_wait_queue(e->wait_address, &e->wait);
    fput(e->filp);
    list_del(&e->link);
    kfree(e);
  }
}

unsigned int do_pollfd(struct pollfd *pfd, poll_table *pwait) {
  unsigned int mask = 0;
  // A negative fd is skipped with revents 0, whereas a number with no open file reports POLLNVAL.
  if (pfd->fd >= 0) {
    struct file *f = fget(pfd->fd);
    mask = POLLNVAL;
    if (f) {
      mask = DEFAULT_POLLMASK;
      if (f->f_op && f->f_op->poll) {
        if (pwait) pwait->_key = pfd->events | POLLERR | POLLHUP;
        mask = f->f_op->poll(f, pwait);
      }
      mask &= pfd->events | POLLERR | POLLHUP;
      fput(f);
    }
  }
  pfd->revents = mask;
  return mask;
}
}  // namespace

SYSCALL_DEFINE3(poll, struct pollfd __user *, ufds, unsigned int, nfds, int, timeout_msecs) {
  if (nfds > current->rlim_nofile) return -EINVAL;
  struct pollfd *fds = nullptr;
  if (nfds) {
    fds = (struct pollfd *)kcalloc(nfds, sizeof(struct pollfd), GFP_KERNEL);
    if (!fds) return -ENOMEM;
    if (copy_from_user(fds, ufds, nfds * sizeof(struct pollfd))) {
      kfree(fds);
      return -EFAULT;
    }
  }
  struct poll_wqueues table;
  init_poll_funcptr(&table.pt, __pollwait);
  table.polling_task = current;
  table.triggered = 0;
  table.error = 0;
  INIT_LIST_HEAD(&table.entries);
  long timeout = timeout_msecs < 0 ? MAX_SCHEDULE_TIMEOUT : (long)msecs_to_jiffies(timeout_msecs);
  poll_table *pt = &table.pt;
  if (timeout == 0) pt->_qproc = nullptr;
  long count = 0;
  for (;;) {
    for (unsigned int i = 0; i < nfds; i++)
      if (do_pollfd(&fds[i], pt)) {
        count++;
        // One ready file means no sleep, so the remaining files are checked without queueing.
        pt->_qproc = nullptr;
      }
    // Entries from the first pass stay queued until poll_freewait; later passes must not add them
    // again.
    pt->_qproc = nullptr;
    if (!count) {
      if (table.error)
        count = table.error;
      else if (signal_pending(current))
        count = -ERESTARTNOHAND;
    }
    if (count || timeout == 0) break;
    // State first, then the flag: a wakeup in between either shows in triggered or makes the task
    // runnable again, so schedule_timeout does not sleep through it.
    set_current_state(TASK_INTERRUPTIBLE);
    if (!__atomic_load_n(&table.triggered, __ATOMIC_SEQ_CST)) timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    // Cleared before the next scan, so an event during that scan sets it again and prevents the
    // sleep. A timeout that has reached 0 still gets one last scan.
    __atomic_store_n(&table.triggered, 0, __ATOMIC_SEQ_CST);
  }
  poll_freewait(&table);
  if (count >= 0 && nfds) {
    for (unsigned int i = 0; i < nfds; i++)
      if (put_user(fds[i].revents, &ufds[i].revents)) {
        count = -EFAULT;
        break;
      }
  }
  kfree(fds);
  if (count == -ERESTARTNOHAND) count = -EINTR;
  return count;
}
