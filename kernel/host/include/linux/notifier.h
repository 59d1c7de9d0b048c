#pragma once
// Raw notifier chains (the caller serialises them, e.g. with the rtnl lock).
#include "linux/errno.h"

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);
struct notifier_block {
  notifier_fn_t notifier_call;
  struct notifier_block *next;
  int priority;
};
struct raw_notifier_head {
  struct notifier_block *head;
};
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = {nullptr}
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)
static inline int notifier_from_errno(int err) { return err ? (NOTIFY_STOP_MASK | (NOTIFY_OK - err)) : NOTIFY_OK; }
static inline int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}
static inline int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n) {
  struct notifier_block **nl = &nh->head;
  while (*nl && n->priority <= (*nl)->priority) nl = &(*nl)->next;
  n->next = *nl;
  *nl = n;
  return 0;
}
static inline int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n) {
  for (struct notifier_block **nl = &nh->head; *nl; nl = &(*nl)->next)
    if (*nl == n) {
      *nl = n->next;
      return 0;
    }
  return -ENOENT;
}
static inline int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v) {
  int ret = NOTIFY_DONE;
  for (struct notifier_block *nb = nh->head; nb;) {
    struct notifier_block *next = nb->next;
    ret = nb->notifier_call(nb, val, v);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}
