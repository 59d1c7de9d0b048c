#pragma once
// Kernel-side helpers of the event queue tests: a test event source and the steps several
// tests take inside the kernel, called from Proc::run in the task's context.
#include <cstddef>
#include <cstdint>

// A test event source: dynamic filter KQT_FILTER, identifier-based, one wait queue per
// ident; a knote is true while its ident's level is above 0, with data = the level.
constexpr int KQT_FILTER = 9;
constexpr int KQT_NSRC = 64;
void kqt_src_register();
void kqt_src_set(unsigned ident, long level);  // sets the level and wakes the ident's queue
long kqt_src_hooked(unsigned ident);           // entries on the ident's wait queue
long kqt_dump_src(unsigned ident, uint8_t tag, uint8_t *buf, size_t n);
long kqt_dump_null();

long kqt_live_knotes();  // kn_alloc_count
long kqt_ncallouts();
// The current process's knote table: its array size and kqueue count, -1 without a table.
long kqt_table_size();
long kqt_table_kqcount();

// kqueue_register on queue descriptor kq of the current process, as kernel code calls it.
long kqt_register(int kq, uint64_t ident, int filter, unsigned flags, unsigned fflags, int64_t data);
// knote() on the current task's knote_wait.
void kqt_post_task(long hint);

// Checks of the queue file at descriptor kq: 0, or a bit per failed check.
long kqt_kqfs_check(int kq);

// The compiled records: a native kevent record read through struct kevent (ident, filter,
// flags, fflags, data, udata), and the offsets of struct kevent_args' seven fields.
void kqt_kevent_fields(const uint8_t *rec, int64_t out[6]);
void kqt_args_offsets(size_t out[7]);

// True once task t sleeps interruptibly (a kevent waiting on its queue, say).
struct task_struct;
bool kqt_task_sleeping(struct task_struct *t);

// A descriptor of a plain file (no socket, no kqueue, no kqfilter) in the current process.
int kqt_open_plain_file();
// The exported registration interface, exercised on private records: 0 when every
// expected answer came back, else the number of the first check that failed.
long kqt_registration_checks();

// Detaches a knote from a wait queue twice: the second detach is a fatal kernel error.
void kqt_double_detach();

// /proc/kqtest, a read-only /proc file, made and removed.
bool kqt_proc_file_create();
void kqt_proc_file_remove();

// TCP model knobs: hold new connections in SYN_SENT (releasing completes them); keep sent
// bytes unacknowledged.
void kqt_tcp_hold(bool hold);
void kqt_tcp_stall(bool stall);
