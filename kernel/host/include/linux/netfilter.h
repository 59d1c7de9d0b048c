#pragma once
// Netfilter hooks: per family and hook point, a list of hook records ordered by priority
// (equal priorities keep registration order), run by NF_HOOK with their verdicts. Left out:
// queueing to user space (NF_QUEUE drops), sockopt registration and conntrack.
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/mutex.h"
#include "linux/skbuff.h"

struct net_device;
struct module;

// Verdicts.
#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5
#define NF_MAX_VERDICT 6
#define NF_VERDICT_MASK 0x000000ff

enum nf_inet_hooks {
  NF_INET_PRE_ROUTING,
  NF_INET_LOCAL_IN,
  NF_INET_FORWARD,
  NF_INET_LOCAL_OUT,
  NF_INET_POST_ROUTING,
  NF_INET_NUMHOOKS
};
#define NF_MAX_HOOKS 8

enum {
  NFPROTO_UNSPEC = 0,
  NFPROTO_IPV4 = 2,
  NFPROTO_ARP = 3,
  NFPROTO_BRIDGE = 7,
  NFPROTO_IPV6 = 10,
  NFPROTO_DECNET = 12,
  NFPROTO_NUMPROTO,
};

typedef unsigned int nf_hookfn(unsigned int hooknum, struct sk_buff *skb, const struct net_device *in,
                               const struct net_device *out, int (*okfn)(struct sk_buff *));

struct nf_hook_ops {
  struct list_head list = {};
  nf_hookfn *hook;
  struct module *owner;
  u8 pf;
  unsigned int hooknum;
  int priority;  // hooks run in ascending order
};

// The registered hooks, guarded by nf_hook_mutex for changes; traversal reads them under RCU.
// A walker (the module unload check) takes the mutex and reads each record's owner.
extern struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
extern struct mutex nf_hook_mutex;

int nf_register_hook(struct nf_hook_ops *reg);
void nf_unregister_hook(struct nf_hook_ops *reg);
// All or none: a failure unregisters the ones already registered.
int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n);

// Runs the hooks of (pf, hook) from priority thresh up. Returns 1 when the packet may go
// on (the caller calls okfn), otherwise the packet was dropped or stolen and the result is
// 0 or a negative errno.
int nf_hook_slow(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev, struct net_device *outdev,
                 int (*okfn)(struct sk_buff *), int thresh);

static inline int nf_hook_thresh(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
                                 struct net_device *outdev, int (*okfn)(struct sk_buff *), int thresh) {
  if (list_empty(&nf_hooks[pf][hook])) return 1;
  return nf_hook_slow(pf, hook, skb, indev, outdev, okfn, thresh);
}
static inline int nf_hook(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
                          struct net_device *outdev, int (*okfn)(struct sk_buff *)) {
  return nf_hook_thresh(pf, hook, skb, indev, outdev, okfn, INT_MIN);
}
static inline int NF_HOOK(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *in, struct net_device *out,
                          int (*okfn)(struct sk_buff *)) {
  int ret = nf_hook(pf, hook, skb, in, out, okfn);
  if (ret == 1) ret = okfn(skb);
  return ret;
}
