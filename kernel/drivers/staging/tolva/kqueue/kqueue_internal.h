#pragma once
// What only the event queue's own files (and its tests) share: the system-call records and
// copy operations, the queue and knote-table objects, the filter tables, the start-up and
// teardown calls.
#include "kqueue.h"

struct files_struct;
struct poll_table_struct;
struct timespec;

// ---- System-call records -------------------------------------------------------------

struct kevent_args {
  int fd;
  struct kevent __user *changelist;
  int nchanges;
  struct kevent __user *eventlist;
  int nevents;
  const struct timespec __user *timeout;
  int __user *nprocessed;
};
static_assert(sizeof(struct kevent_args) == 56);
static_assert(offsetof(struct kevent_args, changelist) == 8);
static_assert(offsetof(struct kevent_args, nchanges) == 16);
static_assert(offsetof(struct kevent_args, eventlist) == 24);
static_assert(offsetof(struct kevent_args, nevents) == 32);
static_assert(offsetof(struct kevent_args, timeout) == 40);
static_assert(offsetof(struct kevent_args, nprocessed) == 48);

// 32-bit form: seven u32 words in the order of struct kevent_args.
struct kevent_args32 {
  u32 fd, changelist, nchanges, eventlist, nevents, timeout, nprocessed;
};
static_assert(sizeof(struct kevent_args32) == 28);

// Copy-in and copy-out of kevent records for one caller width. Both return the number of
// user bytes consumed or written and leave 0 or -EFAULT in *error.
struct kevent_copyops {
  long (*copyin)(struct kevent *kev, const void __user *up, int count, int *error);
  long (*copyout)(void __user *up, const struct kevent *kev, int count, int *error);
  size_t recsize;  // bytes of one user record
  size_t tssize;   // bytes of the caller's timespec
};
extern const struct kevent_copyops kq_native_copyops;
extern const struct kevent_copyops kq_compat_copyops;

// ---- Objects -----------------------------------------------------------------------

struct kqueue {
  int kq_count;  // knotes on kq_head; written under kq_lock
  wait_queue_head_t kq_sleep;
  struct list_head kq_head;
  spinlock_t kq_lock;
  struct semaphore kq_scansem;
  struct semaphore kq_regsem;
  struct files_struct *kq_fdp;
  atomic_t kq_refcnt;  // the file's, plus one per knote
  int kq_dead;         // torn down: no more changes or collections
};

struct knote_table {
  int kt_kqcount;
  int kt_size;
  struct knote **kt_array;
  unsigned long kt_hashmask;
  struct knote **kt_hash;
};
#define KN_HASHSIZE 8192
#define KN_HASHMASK 0x1fff
#define KN_ARRAY_STEP 256
static inline unsigned long kn_hash(unsigned long ident, unsigned long mask) { return (ident ^ (ident >> 13)) & mask; }

// ---- The component's own objects --------------------------------------------------

extern struct kqueue_hook_ops kqueue_funcs;
extern struct kqueue_hook_ops *prev_kqueue_hook;
extern const struct file_operations kqueue_fops;
extern atomic_t kn_alloc_count;
extern atomic_t kq_ncallouts;
extern struct vfsmount *kq_mnt;

extern const struct filterops *kq_sysfilt_ops[EVFILT_SYSCOUNT];
extern spinlock_t kq_filterlock;
extern struct list_head kq_dynfilt_ops;
extern struct list_head kq_dynsock_kqf;
extern struct list_head kq_dynfile_kqf;
extern struct kmem_cache *knote_cache;

// The knote's lock: whichever lock kn_lockp names when taken (detach may switch it).
spinlock_t *knote_lock(struct knote *kn, unsigned long *flags);
// Set KN_ACTIVE and queue the knote unless queued, disabled or dying; knote's lock held.
void knote_activate(struct knote *kn);
void knote_enqueue(struct knote *kn);
void knote_drop(struct knote *kn);
void knote_release(struct knote *list);
struct knote *knote_fdclose(struct files_struct *files, int fd);
void knote_put(struct knote *kn);
int knote_wqdispatch(wait_queue_t *wait, unsigned mode, int flags, void *key);
void kqueue_put(struct kqueue *kq);
void kqueue_teardown(struct kqueue *kq);
long kevent_common(const struct kevent_args *args, const struct kevent_copyops *ops);

extern const struct filterops file_filtops;
extern const struct filterops proc_filtops;
extern const struct filterops timer_filtops;
int filt_timer_period_check(intptr_t msec);
extern const struct filterops kqread_filtops;
int filt_fileattach(struct knote *kn);
int kqueue_kqfilter(struct file *fp, struct knote *kn);
int kq_filters_init(void);
// Socket side: the kqfilter of a socket file's protocol operations, and the start-up table.
kqfilter_fn filt_sock_lookup(struct knote *kn);
int kq_sock_filters_init(void);

int init_kq_fs(void);
void exit_kq_fs(void);
struct file *kqfs_new_file(struct kqueue *kq);
unsigned int kqueue_poll(struct file *fp, struct poll_table_struct *wait);
int kqueue_close(struct file *fp, fl_owner_t id);
int kq_module_init(void);
