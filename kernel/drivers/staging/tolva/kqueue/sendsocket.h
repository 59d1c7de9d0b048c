#pragma once
// sendsocket as its neighbours and user space see it: the request block of call 323, the
// completion filter's number, the end codes and the statistics.
#include "linux/types.h"
#include "linux/cpumask.h"

#define __NR_sendsocket 323
#define EVFILT_SENDSOCKET 2

// Request flags.
#define SS_FLAG_STOP 0x2
#define SS_FLAG_QUERY 0x4

// Why a flow ended (the completion event's fflags).
#define SS_END_STOPPED 0x80
#define SS_END_LIMIT 0x100
#define SS_END_DST_CLOSED 0x200
#define SS_END_SRC_CLOSED 0x400
#define SS_END_DST_STATE 0x800
#define SS_END_SRC_STATE 0x1000
#define SS_END_DST_ERROR 0x2000
#define SS_END_SRC_ERROR 0x4000

#define SS_CTL_SIZE 140
#define SS_SIZE_DEFAULT 131072
#define SS_SIZE_MIN 1024
#define SS_SIZE_MAX 131072

struct sendsocket_req {
  s32 src_fd;
  s32 dst_fd;
  s32 kq_fd;
  s32 flags;
  s32 size;
  s32 pad;
  u64 value;  // user pointer to the s64 byte limit, written back with the bytes moved
  u64 ctl;    // user pointer to the control block, or 0
  u64 udata;
};
static_assert(sizeof(struct sendsocket_req) == 48);
static_assert(offsetof(struct sendsocket_req, value) == 24);
static_assert(offsetof(struct sendsocket_req, udata) == 40);

// Per-CPU arrays hold max(32, nr_cpu_ids) entries; the sysctl files show that many.
#define SS_NCPU_MIN 32
struct ss_stat {
  int queued_flows;
  int cpu_queued_flows[NR_CPUS];
  int cpu_queued_counter[NR_CPUS];
  int cpu_delay[NR_CPUS];
  int cpu_max_delay[NR_CPUS];
  int events[8];
  int max_delay;
  int schedule[4];
  int transfer[8];
};
extern struct ss_stat ss_stat;

int sendsocket_module_init(void);
