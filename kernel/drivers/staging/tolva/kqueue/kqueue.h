#pragma once
// The kernel event queue as its neighbours see it: the kevent record, knotes, the filter
// operation records, and the registration, hook and filter-table calls. What only the
// queue's own files share is in kqueue_internal.h.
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

struct kqueue;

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

// ---- Objects -----------------------------------------------------------------------

#define KN_ACTIVE 0x01
#define KN_QUEUED 0x02
#define KN_DISABLED 0x04
#define KN_DETACHED 0x08
#define KN_DYING 0x10

#define KNF_DROPPING 0
#define KNF_ONLIST 1

struct filterops;

struct knote {
  struct knote *kn_link;    // next in the knote_table chain
  struct list_head kn_tqe;  // on the owning queue's kq_head
  spinlock_t *kn_lockp;     // the lock over the event state
  spinlock_t kn_lock;       // own lock, used once detached and by filters without a wait queue
  wait_queue_t kn_wait;
  struct kqueue *kn_kq;
  struct kevent kn_kevent;
  s64 kn_sdata;
  u32 kn_sfflags;
  u32 kn_status;  // KN_*; see knote_status_set/clear
  struct file *kn_fp;
  const struct filterops *kn_fop;
  void *kn_hook;
  unsigned long kn_flags;  // KNF_* bits, atomic
  atomic_t kn_refcnt;
};

// Status bits are written under the knote's lock, and KN_QUEUED also under kq_lock by the
// paths that take a knote off its queue: every write is an atomic read-modify-write.
static inline u32 knote_status(const struct knote *kn) { return __atomic_load_n(&kn->kn_status, __ATOMIC_SEQ_CST); }
static inline void knote_status_set(struct knote *kn, u32 bits) {
  __atomic_fetch_or(&kn->kn_status, bits, __ATOMIC_SEQ_CST);
}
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
