// The receive path: packet handlers, the per-CPU backlogs, NAPI contexts and the NET_RX
// and NET_TX softirqs (polling and freeing skbs released in interrupt context).
#include <cstring>
#include "linux/netdevice.h"
#include "linux/interrupt.h"
#include "linux/printk.h"
#include "linux/module.h"
#include "linux/smp.h"
#include "linux/sched.h"
#include "linux/cpumask.h"
#include "net/net_internal.h"

// ---- packet handlers ----
static DEFINE_SPINLOCK(ptype_lock);
static LIST_HEAD(ptype_all);
static LIST_HEAD(ptype_base);

// The unload check: packet handlers and their functions.
static void walk_ptypes(khost_unload_visit_fn visit, void *ctx) {
  spin_lock(&ptype_lock);
  for (struct list_head *head : {&ptype_all, &ptype_base}) {
    struct packet_type *pt;
    list_for_each_entry(pt, head, list) {
      visit(pt, ctx);
      visit((const void *)pt->func, ctx);
    }
  }
  spin_unlock(&ptype_lock);
}
static const int ptype_walker = (khost_register_unload_walker("packet types", walk_ptypes), 0);

void dev_add_pack(struct packet_type *pt) {
  spin_lock(&ptype_lock);
  list_add_rcu(&pt->list, pt->type == htons(ETH_P_ALL) ? &ptype_all : &ptype_base);
  spin_unlock(&ptype_lock);
}
void __dev_remove_pack(struct packet_type *pt) {
  spin_lock(&ptype_lock);
  list_del_rcu(&pt->list);
  spin_unlock(&ptype_lock);
}
void dev_remove_pack(struct packet_type *pt) {
  __dev_remove_pack(pt);
  synchronize_net();
}

static int deliver_skb(struct sk_buff *skb, struct packet_type *pt, struct net_device *orig_dev) {
  atomic_inc(&skb->users);
  return pt->func(skb, skb->dev, pt, orig_dev);
}

int netif_receive_skb(struct sk_buff *skb) {
  struct net_device *orig_dev = skb->dev;
  skb_reset_network_header(skb);
  if (skb->mac_header != (u16)~0U) skb_reset_mac_len(skb);
  struct packet_type *pt_prev = nullptr, *ptype;
  int ret = NET_RX_DROP;
  rcu_read_lock();
  // Every matching handler gets its own reference; the last one takes the caller's.
  list_for_each_entry_rcu(ptype, &ptype_all, list) {
    if (!ptype->dev || ptype->dev == skb->dev) {
      if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = ptype;
    }
  }
  list_for_each_entry_rcu(ptype, &ptype_base, list) {
    if (ptype->type == skb->protocol && (!ptype->dev || ptype->dev == skb->dev)) {
      if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = ptype;
    }
  }
  if (pt_prev) {
    ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
  } else {
    if (skb->dev) skb->dev->rx_dropped++;
    kfree_skb(skb);
    ret = NET_RX_DROP;
  }
  rcu_read_unlock();
  return ret;
}

// The receive backlog: one queue per CPU, drained by NET_RX softirq.
static constexpr int kMaxCpus = 64;
static struct sk_buff_head backlog[kMaxCpus];
static constexpr unsigned int kBacklogMax = 1000;  // net.core.netdev_max_backlog

int netif_rx(struct sk_buff *skb) {
  int cpu = smp_processor_id() % kMaxCpus;
  unsigned long flags;
  spin_lock_irqsave(&backlog[cpu].lock, flags);
  if (skb_queue_len(&backlog[cpu]) >= kBacklogMax) {
    spin_unlock_irqrestore(&backlog[cpu].lock, flags);
    if (skb->dev) skb->dev->rx_dropped++;
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  __skb_queue_tail(&backlog[cpu], skb);
  spin_unlock_irqrestore(&backlog[cpu].lock, flags);
  raise_softirq(NET_RX_SOFTIRQ);
  return NET_RX_SUCCESS;
}

int netif_rx_ni(struct sk_buff *skb) {
  local_bh_disable();
  int err = netif_rx(skb);
  local_bh_enable();
  return err;
}

// ---- NAPI ----
// Each CPU's poll list has its own lock: interrupts off exclude nothing here, since tasks of
// one CPU run on their own host threads. A context is taken off its list while it is polled
// (one poller at a time) and put back at the tail if it is still scheduled.
struct poll_list {
  spinlock_t lock;
  struct list_head list;
};
static struct poll_list poll_lists[kMaxCpus];
static constexpr int kNetdevBudget = 300;  // net.core.netdev_budget

gro_result_t napi_gro_receive(struct napi_struct *, struct sk_buff *skb) {
  netif_receive_skb(skb);
  return GRO_NORMAL;
}

void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
                    int weight) {
  INIT_LIST_HEAD(&napi->poll_list);
  if (weight > NAPI_POLL_WEIGHT)
    pr_err_once("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
  napi->weight = weight;
  napi->poll = poll;
  napi->dev = dev;
  list_add(&napi->dev_list, &dev->napi_list);
  set_bit(NAPI_STATE_SCHED, &napi->state);  // disabled until napi_enable
}

void netif_napi_del(struct napi_struct *napi) { list_del_init(&napi->dev_list); }

void __napi_schedule(struct napi_struct *n) {
  struct poll_list *pl = &poll_lists[smp_processor_id() % kMaxCpus];
  unsigned long flags;
  spin_lock_irqsave(&pl->lock, flags);
  if (list_empty(&n->poll_list)) list_add_tail(&n->poll_list, &pl->list);
  spin_unlock_irqrestore(&pl->lock, flags);
  raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

// Off whichever list holds it: the lists' locks are taken one by one.
static void napi_unlist(struct napi_struct *n) {
  for (auto &pl : poll_lists) {
    if (list_empty(&n->poll_list)) return;
    unsigned long flags;
    spin_lock_irqsave(&pl.lock, flags);
    struct napi_struct *it;
    list_for_each_entry(it, &pl.list, poll_list) if (it == n) {
      list_del_init(&n->poll_list);
      break;
    }
    spin_unlock_irqrestore(&pl.lock, flags);
  }
}

void __napi_complete(struct napi_struct *n) {
  BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
  napi_unlist(n);
  smp_mb__before_clear_bit();
  clear_bit(NAPI_STATE_SCHED, &n->state);
}

void napi_complete(struct napi_struct *n) { __napi_complete(n); }

void napi_enable(struct napi_struct *n) {
  BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
  smp_mb__before_clear_bit();
  clear_bit(NAPI_STATE_SCHED, &n->state);
}

// Waits for a scheduled or running poll to finish, then holds the context disabled.
void napi_disable(struct napi_struct *n) {
  might_sleep();
  set_bit(NAPI_STATE_DISABLE, &n->state);
  while (test_and_set_bit(NAPI_STATE_SCHED, &n->state)) msleep(1);
  clear_bit(NAPI_STATE_DISABLE, &n->state);
}

static struct napi_struct *napi_take(struct poll_list *pl) {
  unsigned long flags;
  spin_lock_irqsave(&pl->lock, flags);
  struct napi_struct *n = nullptr;
  if (!list_empty(&pl->list)) {
    n = list_first_entry(&pl->list, struct napi_struct, poll_list);
    list_del_init(&n->poll_list);
  }
  spin_unlock_irqrestore(&pl->lock, flags);
  return n;
}

// After a poll: a context that used its whole weight is still the poll's and goes back to the
// tail of the list, unless a disable is pending, which completes it. Below its weight the
// driver has completed it: from then on its scheduled bit may already be another's (a new
// schedule, or napi_disable holding it), so the context is not touched again.
static void napi_requeue(struct poll_list *pl, struct napi_struct *n, int work) {
  if (work < n->weight) return;
  if (napi_disable_pending(n)) {
    napi_complete(n);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&pl->lock, flags);
  if (list_empty(&n->poll_list)) list_add_tail(&n->poll_list, &pl->list);
  spin_unlock_irqrestore(&pl->lock, flags);
}

static void net_rx_action(struct softirq_action *) {
  for (int cpu = 0; cpu < kMaxCpus; cpu++) {
    for (;;) {
      struct sk_buff *skb = skb_dequeue(&backlog[cpu]);
      if (!skb) break;
      netif_receive_skb(skb);
    }
  }
  int budget = kNetdevBudget;
  const unsigned long time_limit = jiffies + 2;
  for (int cpu = 0; cpu < kMaxCpus; cpu++) {
    struct poll_list *pl = &poll_lists[cpu];
    for (;;) {
      if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
        raise_softirq(NET_RX_SOFTIRQ);  // the rest in the next round
        return;
      }
      struct napi_struct *n = napi_take(pl);
      if (!n) break;
      int weight = n->weight, work = 0;
      if (test_bit(NAPI_STATE_SCHED, &n->state)) work = n->poll(n, weight);
      WARN_ON_ONCE(work > weight);
      budget -= work;
      napi_requeue(pl, n, work);
    }
  }
}

// ---- skbs freed in interrupt context: NET_TX softirq releases them ----
static DEFINE_SPINLOCK(completion_lock);
static struct sk_buff *completion_queue;

void dev_kfree_skb_irq(struct sk_buff *skb) {
  if (!skb) return;
  if (!atomic_dec_and_test(&skb->users)) return;
  atomic_set(&skb->users, 1);  // the last reference, now the completion queue's
  unsigned long flags;
  spin_lock_irqsave(&completion_lock, flags);
  skb->next = completion_queue;
  completion_queue = skb;
  spin_unlock_irqrestore(&completion_lock, flags);
  raise_softirq_irqoff(NET_TX_SOFTIRQ);
}

void dev_kfree_skb_any(struct sk_buff *skb) {
  if (in_irq() || irqs_disabled())
    dev_kfree_skb_irq(skb);
  else
    dev_kfree_skb(skb);
}

static void net_tx_action(struct softirq_action *) {
  unsigned long flags;
  spin_lock_irqsave(&completion_lock, flags);
  struct sk_buff *clist = completion_queue;
  completion_queue = nullptr;
  spin_unlock_irqrestore(&completion_lock, flags);
  while (clist) {
    struct sk_buff *skb = clist;
    clist = clist->next;
    skb->next = nullptr;
    __kfree_skb(skb);
  }
}

namespace khost_net {
void net_rx_init(void) {
  for (auto &q : backlog) skb_queue_head_init(&q);
  for (auto &pl : poll_lists) {
    spin_lock_init(&pl.lock);
    INIT_LIST_HEAD(&pl.list);
  }
  open_softirq(NET_RX_SOFTIRQ, net_rx_action);
  open_softirq(NET_TX_SOFTIRQ, net_tx_action);
}
}  // namespace khost_net
