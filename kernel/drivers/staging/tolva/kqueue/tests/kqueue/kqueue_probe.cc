/*
 * Runs kernel-side steps for the event queue tests and hands the results back as plain integers or
 * raw bytes. Its test event source keeps one level and one wait queue per ident: setting a level
 * stores it and wakes the queue, and the filter callbacks turn the level into a knote's readiness.
 * kqt_src_register must run before the source is used, since it initialises those queues. Other
 * helpers inspect the current task's knote table and queue files, exercise the registration
 * interface, and create plain and /proc files.
 */
#include "kqueue_probe.h"

#include <cstdio>
#include <cstring>

#include "drivers/staging/tolva/kqueue/kqueue_internal.h"
#include "linux/cred.h"
#include "linux/fdtable.h"
#include "linux/file.h"
#include "linux/syscalls.h"
#include "linux/wait.h"
#include "linux/sched.h"

static wait_queue_head_t kqt_wq[KQT_NSRC];
static long kqt_level[KQT_NSRC];
static bool kqt_ready;

// Ignores the hint and reads the level afresh, so several changes before a report collapse into
// the latest: levels 3 then 5 give data 5. Zero or a negative level is not ready, though data is
// still updated.
static int kqt_event(struct knote *kn, long) {
  long lvl = __atomic_load_n(&kqt_level[kn->kn_kevent.ident % KQT_NSRC], __ATOMIC_SEQ_CST);
  kn->kn_kevent.data = lvl;
  return lvl > 0;
}

static int kqt_attach(struct knote *kn) {
  // Without this bound ident 64 would wrap onto source 0 in kqt_event. The setters below do wrap,
  // by the modulo.
  if (kn->kn_kevent.ident >= KQT_NSRC) return -EINVAL;
  knote_wqattach(kn, &kqt_wq[kn->kn_kevent.ident]);
  return 0;
}

static struct filterops kqt_filtops = {{}, KQT_FILTER, 0, kqt_attach, knote_wqdetach, kqt_event, nullptr, nullptr};

void kqt_src_register() {
  // The queues are initialised once only; doing it again would cut off entries already linked on
  // them.
  if (!kqt_ready) {
    for (auto &w : kqt_wq) init_waitqueue_head(&w);
    kqt_ready = true;
  }
  kqueue_add_filterops(&kqt_filtops);
}

void kqt_src_set(unsigned ident, long level) {
  // The level must be stored before the wake-up. The other way round, a woken knote could read the
  // old level and no further wake-up would follow.
  __atomic_store_n(&kqt_level[ident % KQT_NSRC], level, __ATOMIC_SEQ_CST);
  wake_up(&kqt_wq[ident % KQT_NSRC]);
}

long kqt_src_hooked(unsigned ident) {
  unsigned long flags;
  long n = 0;
  wait_queue_head_t *h = &kqt_wq[ident % KQT_NSRC];
  struct list_head *pos;
  // The queue's lock keeps entries from being added or removed during the walk. Every waiter is
  // counted, not just knotes.
  spin_lock_irqsave(&h->lock, flags);
  list_for_each(pos, &h->task_list) n++;
  spin_unlock_irqrestore(&h->lock, flags);
  return n;
}

long kqt_dump_src(unsigned ident, uint8_t tag, uint8_t *buf, size_t n) {
  return knote_dump(&kqt_wq[ident % KQT_NSRC], tag, (char *)buf, (char *)buf + n);
}

long kqt_dump_null() {
  char b[8];
  return knote_dump(nullptr, 0, b, b + sizeof(b));
}

long kqt_live_knotes() { return atomic_read(&kn_alloc_count); }
long kqt_ncallouts() { return atomic_read(&kq_ncallouts); }

long kqt_table_size() {
  struct files_struct *f = current->files;
  // Holding file_lock keeps the table in place between the null test and the read.
  spin_guard g(&f->file_lock);
  return f->knote_table ? f->knote_table->kt_size : -1;
}

long kqt_table_kqcount() {
  struct files_struct *f = current->files;
  spin_guard g(&f->file_lock);
  return f->knote_table ? f->knote_table->kt_kqcount : -1;
}

long kqt_register(int kq, uint64_t ident, int filter, unsigned flags, unsigned fflags, int64_t data) {
  // The reference is held across kqueue_register, so a concurrent close of kq can't free the file
  // in the middle of it.
  struct file *fp = fget(kq);
  if (!fp) return -EBADF;
  // private_data may be cast to a queue only once the file operations match.
  if (fp->f_op != &kqueue_fops) {
    fput(fp);
    return -EBADF;
  }
  struct kevent k = {};
  k.ident = ident;
  k.filter = (s16)filter;
  k.flags = (u16)flags;
  k.fflags = fflags;
  k.data = data;
  long e = kqueue_register((struct kqueue *)fp->private_data, &k);
  fput(fp);
  return e;
}

void kqt_post_task(long hint) { knote(&current->knote_wait, hint); }

long kqt_kqfs_check(int kq) {
  struct file *fp = fget(kq);
  if (!fp) return -1;
  struct inode *ino = file_inode(fp);
  struct dentry *d = fp->f_path.dentry;
  long bad = 0;
  // The comparison is exact, so the mode must carry no file type bits either, unlike the plain
  // file made below. Failed checks add up: a wrong mode and a wrong magic give 1 | 4 = 5.
  if (ino->i_mode != 0600) bad |= 1;
  char want[32];
  snprintf(want, sizeof(want), "[%lu]", ino->i_ino);
  // Inode 12 must be named "[12]", length 4.
  if (d->d_name.len != strlen(want) || memcmp(d->d_name.name, want, d->d_name.len) != 0) bad |= 2;
  if (ino->i_sb->s_magic != 0x19690208) bad |= 4;
  if (fp->f_op != kqueue_fop_hook) bad |= 8;
  // A d_delete result of 1 tells the dcache to drop the dentry with its last reference instead of
  // keeping it cached.
  if (!d->d_op || !d->d_op->d_delete || d->d_op->d_delete(d) != 1) bad |= 16;
  if (ino->i_uid != current_fsuid() || ino->i_gid != current_fsgid()) bad |= 32;
  if ((fp->f_mode & (FMODE_READ | FMODE_WRITE)) != (FMODE_READ | FMODE_WRITE)) bad |= 64;
  if (ino->i_blkbits != 12) bad |= 128;
  // An inode that already counts as dirty is not put on the dirty list later, so writeback leaves
  // it alone.
  if (!(ino->i_state & I_DIRTY)) bad |= 256;
  fput(fp);
  return bad;
}

void kqt_kevent_fields(const uint8_t *rec, int64_t out[6]) {
  struct kevent k;
  // Copied rather than cast, since a byte buffer need not be aligned for the struct.
  memcpy(&k, rec, sizeof(k));
  out[0] = (int64_t)k.ident;
  out[1] = k.filter;
  out[2] = k.flags;
  out[3] = k.fflags;
  out[4] = k.data;
  out[5] = (int64_t)(uintptr_t)k.udata;
}

void kqt_args_offsets(size_t out[7]) {
  out[0] = offsetof(struct kevent_args, fd);
  out[1] = offsetof(struct kevent_args, changelist);
  out[2] = offsetof(struct kevent_args, nchanges);
  out[3] = offsetof(struct kevent_args, eventlist);
  out[4] = offsetof(struct kevent_args, nevents);
  out[5] = offsetof(struct kevent_args, timeout);
  out[6] = offsetof(struct kevent_args, nprocessed);
}

bool kqt_task_sleeping(struct task_struct *t) {
  return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_INTERRUPTIBLE;
}

#include "linux/err.h"

static const struct file_operations kqt_plain_fops = {};

// Builds the file on the queue's own mount, so kq_mnt must exist. Ownership moves step by step:
// the inode is released by iput until d_add gives it to the dentry, the path then owns dentry and
// mount, and after alloc_file succeeds fput releases everything.
int kqt_open_plain_file() {
  struct inode *inode = new_inode(kq_mnt->mnt_sb);
  if (!inode) return -ENOMEM;
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IFREG | 0600;
  struct qstr q = QSTR_INIT("plain", 5);
  struct dentry *d = d_alloc(kq_mnt->mnt_sb->s_root, &q);
  if (!d) {
    iput(inode);
    return -ENOMEM;
  }
  d_add(d, inode);
  struct path path = {mntget(kq_mnt), d};
  struct file *fp = alloc_file(&path, FMODE_READ | FMODE_WRITE, &kqt_plain_fops);
  if (IS_ERR_OR_NULL(fp)) {
    path_put(&path);
    return -ENOMEM;
  }
  int fd = get_unused_fd_flags(0);
  if (fd < 0) {
    fput(fp);
    return fd;
  }
  fd_install(fd, fp);
  return fd;
}

static int kqt_kqf(struct file *, struct knote *) { return 0; }

long kqt_registration_checks() {
  // The records are static because registering links them into kernel lists, and an early return
  // leaves them linked.
  static struct filterops neg = {{}, -2, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  static struct filterops a = {{}, 40, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  static struct filterops a2 = {{}, 40, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  static struct filterops b = {{}, 41, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  // Used only as two distinct addresses to serve as lookup keys.
  static int ops1, ops2;
  static struct kqfilter_entry e1 = {{}, &ops1, kqt_kqf}, e1b = {{}, &ops1, kqt_kqf}, e2 = {{}, &ops2, kqt_kqf};
  if (kqueue_add_filterops(&neg) != -EINVAL) return 1;
  if (kqueue_add_filterops(&a) != 0) return 2;
  if (kqueue_add_filterops(&a2) != -EEXIST) return 3;
  if (kqueue_add_filterops(&b) != 0) return 4;
  kqueue_del_filterops(&a);
  kqueue_del_filterops(&neg);              // ignored
  if (a.f_link.next == nullptr) return 5;  // the forward link stays for a lookup standing on it
  // Number 40 was refused to a2 while a held it; after the removal it must be free again.
  if (kqueue_add_filterops(&a2) != 0) return 6;
  kqueue_del_filterops(&a2);
  kqueue_del_filterops(&b);
  if (kqueue_add_sock_kqfilter(&e1) != 0) return 7;
  if (kqueue_add_sock_kqfilter(&e1b) != -EEXIST) return 8;
  if (kqueue_find_sock_kqfilter(&ops1) != kqt_kqf) return 9;
  if (kqueue_find_sock_kqfilter(&ops2) != nullptr) return 10;
  kqueue_del_sock_kqfilter(&e1);
  if (kqueue_find_sock_kqfilter(&ops1) != nullptr) return 11;
  if (kqueue_add_file_kqfilter(&e2) != 0) return 12;
  if (kqueue_find_file_kqfilter((const struct file_operations *)&ops2) != kqt_kqf) return 13;
  // The queue's own file operations resolve without this function registering them.
  if (kqueue_find_file_kqfilter(&kqueue_fops) != kqueue_kqfilter) return 14;
  kqueue_del_file_kqfilter(&e2);
  if (kqueue_find_file_kqfilter((const struct file_operations *)&ops2) != nullptr) return 15;
  return 0;
}

void kqt_double_detach() {
  static wait_queue_head_t wq;
  // A hand-built knote, zeroed as a static, with just its lock, filter operations and wait entry
  // filled in.
  static struct knote kn;
  static struct filterops ops = {{}, 0, 0, nullptr, knote_wqdetach, nullptr, nullptr, nullptr};
  init_waitqueue_head(&wq);
  spin_lock_init(&kn.kn_lock);
  kn.kn_fop = &ops;
  init_waitqueue_func_entry(&kn.kn_wait, knote_wqdispatch);
  unsigned long flags;
  spin_lock_irqsave(&wq.lock, flags);
  __add_wait_queue(&wq, &kn.kn_wait);
  knote_wqdetach(&kn);
  knote_wqdetach(&kn);
  spin_unlock_irqrestore(&wq.lock, flags);
}

#include "linux/proc_fs.h"

static const char kqt_proc_text[] = "kqtest\n";
static ssize_t kqt_proc_read(struct file *, char __user *buf, size_t n, loff_t *pos) {
  // The size leaves out the terminating zero: a large enough first read gives 7 bytes, the next
  // one 0.
  return simple_read_from_buffer(buf, n, pos, kqt_proc_text, sizeof(kqt_proc_text) - 1);
}
static const struct file_operations kqt_proc_fops = {nullptr, nullptr, kqt_proc_read, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr,       nullptr, nullptr,
                                                     nullptr, nullptr, nullptr};

bool kqt_proc_file_create() { return proc_create("kqtest", 0444, nullptr, &kqt_proc_fops) != nullptr; }
void kqt_proc_file_remove() { remove_proc_entry("kqtest", nullptr); }

#include "linux/khost_net.h"

void kqt_tcp_hold(bool hold) {
  if (hold) {
    khost_tcp_hold_handshake(KHOST_TCP_HOLD_SYN);
  } else {
    // Holding is switched off before the release; otherwise a connection starting in between could
    // be held with nothing left to release it.
    khost_tcp_hold_handshake(KHOST_TCP_HOLD_NONE);
    khost_tcp_release_handshake();
  }
}

void kqt_tcp_stall(bool stall) { khost_tcp_stall_acks(stall); }
