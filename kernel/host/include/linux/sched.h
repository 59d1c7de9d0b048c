/*
 * Gives kernel code its running task and the means to sleep, wake and signal. A sleeper stores its
 * new state through current, tests its condition, then calls schedule() or a timeout form; a waker
 * uses wake_up_process() or wake_up_state(). The inline signal tests read the pending mask
 * atomically to tell whether a sleep should end early. References taken with get_task_struct()
 * must be balanced by put_task_struct(), whose last call hands the task to __put_task_struct().
 */
#pragma once
// Tasks and the scheduler. A task runs kernel code on whatever host thread is bound to it
// (a syscall from the harness, a helper thread, a kworker); sleeping blocks that thread.
// Left out: run queues, priorities, load balancing, preemption of running code.
#include "linux/types.h"
#include "linux/kernel.h"
#include "linux/atomic.h"
#include "linux/list.h"
#include "linux/wait.h"
#include "linux/cred.h"
#include "linux/smp.h"
#include "linux/signal.h"
#include "linux/jiffies.h"
#include "linux/spinlock.h"

#define TASK_COMM_LEN 16
#define PF_EXITING 0x00000004
#define PF_KTHREAD 0x00200000

struct files_struct;
struct mm_struct;
struct khost_task;

struct task_struct {
  volatile long state;
  pid_t pid;
  pid_t tgid;
  char comm[TASK_COMM_LEN];
  unsigned int flags;
  int cpu;
  atomic_t usage;
  struct files_struct *files;
  struct mm_struct *mm;
  const struct cred *cred;
  unsigned long pending;  // bit (sig - 1) for each pending signal
  struct task_struct *parent;
  struct task_struct *group_leader;
  struct list_head children;
  struct list_head sibling;
  struct list_head tasks;
  int exit_state;
  int exit_code;
  unsigned long rlim_nofile;  // RLIMIT_NOFILE, per process
  wait_queue_head_t wait_chldexit;
  /* zent: knotes of the process filter */
  wait_queue_head_t knote_wait;  // the process filter's knotes
  struct khost_task *host;       // stand-in: sleep, wake and the signal inbox
};

extern struct task_struct init_task;
struct task_struct *khost_current(void);
#define current (khost_current())

struct pid_namespace {
  int level;
};
extern struct pid_namespace init_pid_ns;
extern rwlock_t tasklist_lock;
struct task_struct *find_task_by_vpid(pid_t nr);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
static inline pid_t task_pid_nr(struct task_struct *t) { return t->pid; }
// No namespace translation takes place: the vnr forms return the same stored numbers as the nr
// forms.
static inline pid_t task_pid_vnr(struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_nr(struct task_struct *t) { return t->tgid; }
static inline pid_t task_tgid_vnr(struct task_struct *t) { return t->tgid; }
#define get_task_struct(tsk) atomic_inc(&(tsk)->usage)
void __put_task_struct(struct task_struct *t);
static inline void put_task_struct(struct task_struct *t) {
  // Just the put that takes usage from 1 to 0 sees true, so the release runs once even when
  // holders let go concurrently.
  if (atomic_dec_and_test(&t->usage)) __put_task_struct(t);
}
// Copies all 16 bytes whatever the name's length, so buf must have room for TASK_COMM_LEN.
static inline void get_task_comm_copy(char *buf, struct task_struct *t) { memcpy(buf, t->comm, TASK_COMM_LEN); }
void set_task_comm(struct task_struct *tsk, const char *from);
static inline int task_cpu(const struct task_struct *p) { return p->cpu; }

// The store is sequentially consistent so that the state is visible before the sleeper reads its
// condition; otherwise a waker could set the condition, still see the old state and skip the
// wakeup.
#define __set_current_state(s) __atomic_store_n(&current->state, (long)(s), __ATOMIC_SEQ_CST)
#define set_current_state(s) __set_current_state(s)
void schedule(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
int _cond_resched(void);
#define cond_resched() _cond_resched()
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void yield(void);

static inline int sigismember_task(struct task_struct *p, int sig) {
  // Signal 9 is bit 8: a mask of 0x100 shifted right by 8 gives 1. sig must be 1 to 64, or the
  // shift is undefined.
  return (__atomic_load_n(&p->pending, __ATOMIC_SEQ_CST) >> (sig - 1)) & 1;
}
static inline int signal_pending(struct task_struct *p) { return __atomic_load_n(&p->pending, __ATOMIC_SEQ_CST) != 0; }
static inline int fatal_signal_pending(struct task_struct *p) { return sigismember_task(p, SIGKILL); }
static inline int signal_pending_state(long state, struct task_struct *p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return 0;
  if (!signal_pending(p)) return 0;
  // An interruptible sleep ends on any pending signal, a killable one on SIGKILL alone; other
  // states were turned away above.
  return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}
int send_sig(int sig, struct task_struct *p, int priv);
int kill_pid_k(pid_t pid, int sig);

void do_exit(long code);
