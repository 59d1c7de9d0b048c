#pragma once
// The IPMI handler's interfaces as the board adds them, and what tests inspect and inject.
// No platform kernel has it.
#include "linux/types.h"

// An interface back end. send starts one request (seq identifies it; data is netfn << 2 |
// lun, cmd, data) and may not sleep; the answer comes later through khost_ipmi_smi_answer
// (netfn << 2 | lun, cmd, completion code, data), from any context, or never.
struct khost_ipmi_smi_ops {
  void (*send)(void *ctx, long seq, const u8 *data, int len);
};
int khost_ipmi_smi_add(const struct khost_ipmi_smi_ops *ops, void *ctx);  // the interface number, or -errno
void khost_ipmi_smi_remove(int if_num);                                   // outstanding requests end with 0xFF answers
void khost_ipmi_smi_answer(int if_num, long seq, const u8 *rsp, int len);

// Requests started by the handler since boot, and those outstanding now.
unsigned long khost_ipmi_sent(void);
long khost_ipmi_outstanding(void);
long khost_ipmi_users(void);
long khost_ipmi_watchers(void);
// Which of a request's two messages is released first: the SMI message (default) or the
// receive message's delivery.
void khost_ipmi_recv_first(bool recv_first);
