// Netfilter hook registration and traversal. Registration consults fault injection
// ("nf_hook"), failing as an interrupted wait for the hook mutex would.
#include "linux/netfilter.h"
#include "linux/khost.h"
#include "linux/init.h"
#include "linux/module.h"
#include "linux/netdevice.h"
#include "linux/rcupdate.h"
#include "linux/rculist.h"

struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
DEFINE_MUTEX(nf_hook_mutex);

// Empty lists from program start (a boot that skips initcalls still traverses them), and
// again at every boot.
static int nf_hooks_init(void) {
  for (auto &family : nf_hooks)
    for (auto &head : family) INIT_LIST_HEAD(&head);
  return 0;
}
[[maybe_unused]] static const int nf_hooks_ready = nf_hooks_init();
core_initcall(nf_hooks_init);

int nf_register_hook(struct nf_hook_ops *reg) {
  if (khost_should_fail("nf_hook", sizeof(*reg))) return -EINTR;
  int err = mutex_lock_interruptible(&nf_hook_mutex);
  if (err < 0) return err;
  struct nf_hook_ops *elem;
  struct list_head *head = &nf_hooks[reg->pf][reg->hooknum], *pos = head;
  list_for_each_entry(elem, head, list) {
    if (reg->priority < elem->priority) break;
    pos = &elem->list;
  }
  list_add_rcu(&reg->list, pos);
  mutex_unlock(&nf_hook_mutex);
  return 0;
}

void nf_unregister_hook(struct nf_hook_ops *reg) {
  mutex_lock(&nf_hook_mutex);
  list_del_rcu(&reg->list);
  mutex_unlock(&nf_hook_mutex);
  synchronize_net();
}

// The unload check: every registered hook record and its function.
static void walk_nf_hooks(khost_unload_visit_fn visit, void *ctx) {
  mutex_lock(&nf_hook_mutex);
  for (auto &family : nf_hooks)
    for (auto &head : family) {
      struct nf_hook_ops *elem;
      list_for_each_entry(elem, &head, list) {
        visit(elem, ctx);
        visit((const void *)elem->hook, ctx);
      }
    }
  mutex_unlock(&nf_hook_mutex);
}
static const int nf_hooks_walker = (khost_register_unload_walker("netfilter hooks", walk_nf_hooks), 0);

int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    int err = nf_register_hook(&reg[i]);
    if (err) {
      if (i > 0) nf_unregister_hooks(reg, i);
      return err;
    }
  }
  return 0;
}

void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n) {
  while (n-- > 0) nf_unregister_hook(&reg[n]);
}

// The first verdict other than ACCEPT, from the hooks at or above thresh; REPEAT runs the
// same hook again.
static unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, unsigned int hook,
                               const struct net_device *indev, const struct net_device *outdev,
                               int (*okfn)(struct sk_buff *), int thresh) {
  struct nf_hook_ops *elem;
  list_for_each_entry_rcu(elem, head, list) {
    if (thresh > elem->priority) continue;
    unsigned int verdict;
    do verdict = elem->hook(hook, skb, indev, outdev, okfn);
    while (verdict == NF_REPEAT);
    if (verdict != NF_ACCEPT) return verdict;
  }
  return NF_ACCEPT;
}

// NF_QUEUE has no queue handler here and drops like NF_DROP.
int nf_hook_slow(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev, struct net_device *outdev,
                 int (*okfn)(struct sk_buff *), int thresh) {
  rcu_read_lock();
  unsigned int verdict = nf_iterate(&nf_hooks[pf][hook], skb, hook, indev, outdev, okfn, thresh);
  rcu_read_unlock();
  if (verdict == NF_ACCEPT || verdict == NF_STOP) return 1;
  if ((verdict & NF_VERDICT_MASK) == NF_STOLEN) return 0;
  kfree_skb(skb);
  int err = -(int)(verdict >> 16);  // NF_DROP_ERR(err) carries an errno in the upper bits
  return err ? err : -EPERM;
}

EXPORT_SYMBOL(nf_register_hook);
EXPORT_SYMBOL(nf_unregister_hook);
EXPORT_SYMBOL(nf_register_hooks);
EXPORT_SYMBOL(nf_unregister_hooks);
