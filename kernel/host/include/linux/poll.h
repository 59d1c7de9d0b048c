/*
 * Carries a poller's callback and event mask down to a file in one poll_table. init_poll_funcptr
 * fills the table first; poll_wait then passes a wait queue to the callback.
 */
#pragma once
// poll: each file's poll operation hooks the caller onto its wait queues through poll_wait.
#include "linux/types.h"
#include "linux/fs.h"
#include "linux/wait.h"

#ifndef POLLIN
#define POLLIN 0x001
#endif
#ifndef POLLPRI
#define POLLPRI 0x002
#endif
#ifndef POLLOUT
#define POLLOUT 0x004
#endif
#ifndef POLLERR
#define POLLERR 0x008
#endif
#ifndef POLLHUP
#define POLLHUP 0x010
#endif
#ifndef POLLNVAL
#define POLLNVAL 0x020
#endif
#ifndef POLLRDNORM
#define POLLRDNORM 0x040
#endif
#ifndef POLLRDBAND
#define POLLRDBAND 0x080
#endif
#ifndef POLLWRNORM
#define POLLWRNORM 0x100
#endif
#ifndef POLLWRBAND
#define POLLWRBAND 0x200
#endif
#ifndef POLLMSG
#define POLLMSG 0x400
#endif
#ifndef POLLREMOVE
#define POLLREMOVE 0x1000
#endif
#ifndef POLLRDHUP
#define POLLRDHUP 0x2000
#endif
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);
typedef struct poll_table_struct {
  poll_queue_proc _qproc;
  unsigned long _key;
} poll_table;

// A null table, callback or queue makes this a no-op, so a caller that only wants the present
// state can pass no table.
static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p) {
  if (p && p->_qproc && wait_address) p->_qproc(filp, wait_address, p);
}
static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc) {
  pt->_qproc = qproc;
  pt->_key = ~0UL;
}
// A null table counts as interest in every event, matching the all-ones key from
// init_poll_funcptr; narrow _key after that call, which overwrites it.
static inline unsigned long poll_requested_events(const poll_table *p) { return p ? p->_key : ~0UL; }

struct pollfd {
  int fd;
  short events;
  short revents;
};
