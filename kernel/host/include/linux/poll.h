#pragma once
// poll: each file's poll operation hooks the caller onto its wait queues through poll_wait.
#include "linux/types.h"
#include "linux/fs.h"
#include "linux/wait.h"

#define POLLIN 0x001
#define POLLPRI 0x002
#define POLLOUT 0x004
#define POLLERR 0x008
#define POLLHUP 0x010
#define POLLNVAL 0x020
#define POLLRDNORM 0x040
#define POLLRDBAND 0x080
#define POLLWRNORM 0x100
#define POLLWRBAND 0x200
#define POLLMSG 0x400
#define POLLREMOVE 0x1000
#define POLLRDHUP 0x2000
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);
typedef struct poll_table_struct {
  poll_queue_proc _qproc;
  unsigned long _key;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p) {
  if (p && p->_qproc && wait_address) p->_qproc(filp, wait_address, p);
}
static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc) {
  pt->_qproc = qproc;
  pt->_key = ~0UL;
}
static inline unsigned long poll_requested_events(const poll_table *p) { return p ? p->_key : ~0UL; }

struct pollfd {
  int fd;
  short events;
  short revents;
};
