#pragma once
// Completions: one waiter sleeps until another context (softirq included) completes.
#include "linux/wait.h"

struct completion {
  unsigned int done;
  wait_queue_head_t wait;
};
void init_completion(struct completion *x);
void complete(struct completion *x);
void wait_for_completion(struct completion *x);
#define COMPLETION_INITIALIZER(work) \
  { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
