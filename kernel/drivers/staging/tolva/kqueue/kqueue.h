#pragma once
// The kernel event queue: user ABI records, the queue and knote objects, the filter
// operation records and the functions other kernel components call.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/spinlock.h"
#include "linux/semaphore.h"
#include "linux/wait.h"
#include "linux/atomic.h"
#include "linux/bitops.h"
#include "linux/fs.h"
#include "linux/tolva_hooks.h"
#include "kqueue_uapi.h"

struct files_struct;
struct poll_table_struct;
struct timespec;

// ---- User ABI ----------------------------------------------------------------------

struct kevent {
  uintptr_t ident;
  s16 filter;
  u16 flags;
  u32 fflags;
  intptr_t data;
  void __user *udata;
};
static_assert(sizeof(struct kevent) == 32);
static_assert(offsetof(struct kevent, filter) == 8);
static_assert(offsetof(struct kevent, data) == 16);
static_assert(offsetof(struct kevent, udata) == 24);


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
  size_t recsize;     // bytes of one user record
  size_t tssize;      // bytes of the caller's timespec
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

#define KN_ACTIVE 0x01
#define KN_QUEUED 0x02
#define KN_DISABLED 0x04
#define KN_DETACHED 0x08
#define KN_DYING 0x10

#define KNF_DROPPING 0
#define KNF_ONLIST 1

struct filterops;

struct knote {
  struct knote *kn_link;     // next in the knote_table chain
  struct list_head kn_tqe;   // on the owning queue's kq_head
  spinlock_t *kn_lockp;      // the lock over the event state
  spinlock_t kn_lock;        // own lock, used once detached and by filters without a wait queue
  wait_queue_t kn_wait;
  struct kqueue *kn_kq;
  struct kevent kn_kevent;
  s64 kn_sdata;
  u32 kn_sfflags;
  u32 kn_status;             // KN_*; see knote_status_set/clear
  struct file *kn_fp;
  const struct filterops *kn_fop;
  void *kn_hook;
  unsigned long kn_flags;    // KNF_* bits, atomic
  atomic_t kn_refcnt;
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
static inline unsigned long kn_hash(unsigned long ident, unsigned long mask) {
  return (ident ^ (ident >> 13)) & mask;
}

// Status bits are written under the knote's lock, and KN_QUEUED also under kq_lock by the
// paths that take a knote off its queue: every write is an atomic read-modify-write.
static inline u32 knote_status(const struct knote *kn) { return __atomic_load_n(&kn->kn_status, __ATOMIC_SEQ_CST); }
static inline void knote_status_set(struct knote *kn, u32 bits) { __atomic_fetch_or(&kn->kn_status, bits, __ATOMIC_SEQ_CST); }
static inline void knote_status_clear(struct knote *kn, u32 bits) {
  __atomic_fetch_and(&kn->kn_status, ~bits, __ATOMIC_SEQ_CST);
}

struct filterops {
  struct list_head f_link;
  s16 f_filter;
  u16 f_isfd;
  int (*f_attach)(struct knote *kn);
  void (*f_detach)(struct knote *kn);
  int (*f_event)(struct knote *kn, long hint);
  void (*f_special)(struct knote *kn);
  void (*f_free)(struct knote *kn);
};

typedef int (*kqfilter_fn)(struct file *fp, struct knote *kn);
struct kqfilter_entry {
  struct list_head kf_link;
  const void *kf_ops;  // a socket's proto_ops or a file's file_operations
  kqfilter_fn kf_kqfilter;
};

// Hints given to a filter's event operation.
#define KNOTE_HINT_SCAN 0
#define KNOTE_HINT_WAKEUP 1
#define KNOTE_HINT_ATTACH 2
#define KNOTE_HINT_UPDATE 3

// ---- Exported --------------------------------------------------------------------

int kqueue_register(struct kqueue *kq, struct kevent *kev);
int kqueue_add_filterops(struct filterops *fops);
void kqueue_del_filterops(struct filterops *fops);
int kqueue_add_sock_kqfilter(struct kqfilter_entry *e);
void kqueue_del_sock_kqfilter(struct kqfilter_entry *e);
kqfilter_fn kqueue_find_sock_kqfilter(const void *proto_ops);
int kqueue_add_file_kqfilter(struct kqfilter_entry *e);
void kqueue_del_file_kqfilter(struct kqfilter_entry *e);
kqfilter_fn kqueue_find_file_kqfilter(const struct file_operations *fops);
void knote_wqattach(struct knote *kn, wait_queue_head_t *head);
void knote_wqdetach(struct knote *kn);
void knote(wait_queue_head_t *head, long hint);
long knote_dump(wait_queue_head_t *head, u8 tag, char *buf, char *end);

extern struct kqueue_hook_ops kqueue_funcs;
extern struct kqueue_hook_ops *prev_kqueue_hook;
extern const struct file_operations kqueue_fops;
extern atomic_t kn_alloc_count;
extern atomic_t kq_ncallouts;
extern struct vfsmount *kq_mnt;

// ---- Inside the component -----------------------------------------------------------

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
