#pragma once
// Work queues: per-CPU kworker tasks run items in process context. In virtual time items run
// when a test runs them or when the kernel is idle; in real time a worker thread per CPU.
// Left out: unbound pools, concurrency management, delayed work's own timer queue.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/lockcheck.h"
#include "linux/timer.h"

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);
struct work_struct {
  atomic_long_t data;  // bit 0: pending
  struct list_head entry;
  work_func_t func;
  int cpu;      // stand-in: the CPU it is queued on
  int running;  // stand-in: running now
  struct lockcheck_map lockdep_map;
};
struct workqueue_struct;
extern struct workqueue_struct *system_wq;

#define WORK_CPU_UNBOUND NR_CPUS
#define WORK_STRUCT_PENDING_BIT 0

void __init_work(struct work_struct *work, work_func_t func, const char *name, struct lock_class_key *key);
#define INIT_WORK(w, f)                 \
  do {                                  \
    static struct lock_class_key __key; \
    __init_work((w), (f), #w, &__key);  \
  } while (0)
#define __WORK_INITIALIZER(n, f) \
  { {0}, LIST_HEAD_INIT((n).entry), (f), -1, 0, LOCKCHECK_MAP_INIT(#n) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
bool schedule_work(struct work_struct *work);
bool schedule_work_on(int cpu, struct work_struct *work);
bool flush_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
void flush_workqueue(struct workqueue_struct *wq);
void flush_scheduled_work(void);
static inline bool work_pending(struct work_struct *w) { return atomic_long_read(&w->data) & 1; }
