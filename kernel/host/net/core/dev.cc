// Network devices: registration per namespace, lookup, open/close, the notifier chain, the
// packet handlers, the receive backlog (NET_RX softirq) and direct transmit.
#include <cstring>
#include <cstdio>
#include "linux/netdevice.h"
#include "linux/interrupt.h"
#include "linux/mutex.h"
#include "linux/slab.h"
#include "linux/uaccess.h"
#include "linux/capability.h"
#include "linux/sockios.h"
#include "linux/khost.h"
#include "linux/printk.h"
#include "linux/smp.h"
#include "linux/module.h"
#include "net/net_namespace.h"
#include "net/net_internal.h"

// ---- rtnl ----
static DEFINE_MUTEX(rtnl_mutex);
// Set just after the mutex is taken and cleared just before it is released, so it tells that
// somebody holds rtnl, not that the caller does.
static std::atomic<bool> rtnl_held;
static LIST_HEAD(net_todo_list);  // unregistered devices whose references are awaited (rtnl)
static void netdev_run_todo(void);
void rtnl_lock(void) {
  mutex_lock(&rtnl_mutex);
  rtnl_held = true;
}
static void __rtnl_unlock(void) {
  rtnl_held = false;
  mutex_unlock(&rtnl_mutex);
}
// Devices unregistered under the lock wait for their references after it is dropped.
void rtnl_unlock(void) {
  // The mutex is still held here, which is what makes the list test valid; on the other path
  // netdev_run_todo releases the mutex itself.
  if (list_empty(&net_todo_list)) {
    __rtnl_unlock();
    return;
  }
  netdev_run_todo();
}
int rtnl_is_locked(void) { return rtnl_held; }

void synchronize_net(void) {
  might_sleep();
  synchronize_rcu();
}

// ---- references ----
static atomic_t netdev_refs;
long khost_netdev_refs(void) { return atomic_read(&netdev_refs); }
void dev_hold(struct net_device *dev) {
  atomic_inc(&dev->refcnt);
  // The global count moves with every per-device count and feeds the "netdev_refs" leak probe.
  atomic_inc(&netdev_refs);
}
void dev_put(struct net_device *dev) {
  atomic_dec(&dev->refcnt);
  atomic_dec(&netdev_refs);
}

// ---- notifiers ----
static RAW_NOTIFIER_HEAD(netdev_chain);
static DEFINE_SPINLOCK(dev_base_lock);  // the device lists, for lookups without rtnl

int call_netdevice_notifiers(unsigned long val, struct net_device *dev) {
  return raw_notifier_call_chain(&netdev_chain, val, dev);
}

int register_netdevice_notifier(struct notifier_block *nb) {
  rtnl_lock();
  int err = raw_notifier_chain_register(&netdev_chain, nb);
  // Replay the devices that exist already.
  struct net *net;
  list_for_each_entry(net, &net_namespace_list, list) {
    struct net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
      // The return values are ignored, so a late block cannot refuse a device that is already
      // registered. Holding rtnl keeps the set of devices fixed during the replay.
      nb->notifier_call(nb, NETDEV_REGISTER, dev);
      if (dev->flags & IFF_UP) nb->notifier_call(nb, NETDEV_UP, dev);
    }
  }
  rtnl_unlock();
  return err;
}

// The unload check: the netdevice notifier chain's blocks and functions.
static void walk_netdev_chain(khost_unload_visit_fn visit, void *ctx) {
  rtnl_lock();
  for (struct notifier_block *nb = netdev_chain.head; nb; nb = nb->next) {
    visit(nb, ctx);
    visit((const void *)nb->notifier_call, ctx);
  }
  rtnl_unlock();
}
static const int netdev_chain_walker = (khost_register_unload_walker("netdevice notifier chain", walk_netdev_chain), 0);

// The notifier leaves as if every device went away: down if up, then unregistered.
int unregister_netdevice_notifier(struct notifier_block *nb) {
  rtnl_lock();
  int err = raw_notifier_chain_unregister(&netdev_chain, nb);
  // A block that was not on the chain gets no farewell events.
  if (!err) {
    struct net *net;
    list_for_each_entry(net, &net_namespace_list, list) {
      struct net_device *dev;
      list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        if (dev->flags & IFF_UP) {
          nb->notifier_call(nb, NETDEV_GOING_DOWN, dev);
          nb->notifier_call(nb, NETDEV_DOWN, dev);
        }
        nb->notifier_call(nb, NETDEV_UNREGISTER, dev);
      }
    }
  }
  rtnl_unlock();
  return err;
}

// ---- allocation and registration ----
static constexpr size_t kNetdevAlign = 32;

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, void (*setup)(struct net_device *),
                                    unsigned int txqs, unsigned int rxqs) {
  if (txqs < 1 || rxqs < 1) {
    pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
    return nullptr;
  }
  // Rounds the struct size up to a multiple of 32 so that the private area, which shares this
  // allocation, starts at an aligned offset: a size of 1000 gives (1000 + 31) & ~31 = 1024.
  size_t head = (sizeof(struct net_device) + kNetdevAlign - 1) & ~(kNetdevAlign - 1);
  auto *dev = (struct net_device *)kzalloc(head + sizeof_priv, GFP_KERNEL);
  if (!dev) return nullptr;
  dev->_tx = (struct netdev_queue *)kcalloc(txqs, sizeof(struct netdev_queue), GFP_KERNEL);
  if (!dev->_tx) {
    kfree(dev);
    return nullptr;
  }
  for (unsigned int i = 0; i < txqs; i++) {
    struct netdev_queue *q = &dev->_tx[i];
    q->dev = dev;
    spin_lock_init(&q->_xmit_lock);
    q->xmit_lock_owner = -1;
  }
  dev->num_tx_queues = dev->real_num_tx_queues = txqs;
  dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
  spin_lock_init(&dev->tx_global_lock);
  if (sizeof_priv) dev->priv = (char *)dev + head;
  INIT_LIST_HEAD(&dev->dev_list);
  INIT_LIST_HEAD(&dev->napi_list);
  INIT_LIST_HEAD(&dev->todo_list);
  INIT_LIST_HEAD(&dev->link_watch_list);
  // Only a default: a device for another namespace needs dev_net_set before it is registered, as
  // loopback_net_init does, because registration picks the list, name and index from it.
  dev->nd_net = &init_net;
  dev->mtu = 1500;
  snprintf(dev->name, sizeof(dev->name), "%s", name);
  dev_init_scheduler(dev);
  // Runs last so that it can replace the defaults above, as loopback_setup does with the MTU.
  if (setup) setup(dev);
  return dev;
}

void free_netdev(struct net_device *dev) {
  if (!dev) return;
  // A registered device has to pass through unregister_netdevice and the reference wait in
  // rtnl_unlock before it is freed; that wait sets NETREG_UNREGISTERED.
  WARN_ON(dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING);
  struct napi_struct *p, *n;
  // The _safe walk is needed because netif_napi_del unlinks the current entry.
  list_for_each_entry_safe(p, n, &dev->napi_list, dev_list) netif_napi_del(p);
  kfree(dev->_tx);
  kfree(dev);
}

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq) {
  // The count in use stays between 1 and the number allocated, since dev_pick_tx bounds its index
  // into the queue array by it.
  if (txq < 1 || txq > dev->num_tx_queues) return -EINVAL;
  dev->real_num_tx_queues = txq;
  return 0;
}

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq) {
  if (rxq < 1 || rxq > dev->num_rx_queues) return -EINVAL;
  dev->real_num_rx_queues = rxq;
  return 0;
}

// Walks the list without locking or taking a reference, so the caller must hold rtnl or
// dev_base_lock.
struct net_device *__dev_get_by_name(struct net *net, const char *name) {
  struct net_device *dev;
  list_for_each_entry(dev, &net->dev_base_head, dev_list) if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
  return nullptr;
}
struct net_device *__dev_get_by_index(struct net *net, int ifindex) {
  struct net_device *dev;
  list_for_each_entry(dev, &net->dev_base_head, dev_list) if (dev->ifindex == ifindex) return dev;
  return nullptr;
}
// No reference is taken, so the result is good only inside the caller's RCU read section:
// unregister_netdevice unlinks the device and then waits for such readers.
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name) {
  spin_lock_bh(&dev_base_lock);
  struct net_device *dev = __dev_get_by_name(net, name);
  spin_unlock_bh(&dev_base_lock);
  return dev;
}
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex) {
  spin_lock_bh(&dev_base_lock);
  struct net_device *dev = __dev_get_by_index(net, ifindex);
  spin_unlock_bh(&dev_base_lock);
  return dev;
}
struct net_device *dev_get_by_name(struct net *net, const char *name) {
  spin_lock_bh(&dev_base_lock);
  struct net_device *dev = __dev_get_by_name(net, name);
  // Taken before the lock is dropped; otherwise the device could be unlinked and pass its
  // reference wait in between.
  if (dev) dev_hold(dev);
  spin_unlock_bh(&dev_base_lock);
  return dev;
}
struct net_device *dev_get_by_index(struct net *net, int ifindex) {
  spin_lock_bh(&dev_base_lock);
  struct net_device *dev = __dev_get_by_index(net, ifindex);
  if (dev) dev_hold(dev);
  spin_unlock_bh(&dev_base_lock);
  return dev;
}

static int dev_alloc_name(struct net *net, struct net_device *dev) {
  // A name without '%' must be free as it stands. A pattern such as "eth%d" is tried with 0 to
  // 1023 and the first free name wins: with eth0 and eth2 present the result is eth1. If all are
  // taken the result is -ENFILE.
  if (!strchr(dev->name, '%')) return __dev_get_by_name(net, dev->name) ? -EEXIST : 0;
  char buf[IFNAMSIZ];
  for (int i = 0; i < 1024; i++) {
    snprintf(buf, sizeof(buf), dev->name, i);
    if (!__dev_get_by_name(net, buf)) {
      strcpy(dev->name, buf);
      return 0;
    }
  }
  return -ENFILE;
}

int register_netdevice(struct net_device *dev) {
  ASSERT_RTNL();
  struct net *net = dev_net(dev);
  int ret = dev_alloc_name(net, dev);
  if (ret) return ret;
  if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
    ret = dev->netdev_ops->ndo_init(dev);
    // Any nonzero value stops the registration; a positive one becomes -EIO so that callers see a
    // negative errno.
    if (ret) return ret > 0 ? -EIO : ret;
  }
  // A preset index is kept unless taken; otherwise the next number, per namespace, from 1.
  if (!dev->ifindex) {
    // Numbers already held by devices with a preset index are skipped: with the counter at 2 and
    // index 3 in use, the new device gets 4.
    do {
      if (++net->ifindex <= 0) net->ifindex = 1;
    } while (__dev_get_by_index(net, net->ifindex));
    dev->ifindex = net->ifindex;
  } else if (__dev_get_by_index(net, dev->ifindex)) {
    // ndo_init has already run by now, so its work is undone before failing.
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    return -EBUSY;
  }
  // Writers are already serialized by rtnl; this lock is for the lookups that run without it.
  spin_lock_bh(&dev_base_lock);
  list_add_tail(&dev->dev_list, &net->dev_base_head);
  spin_unlock_bh(&dev_base_lock);
  dev->reg_state = NETREG_REGISTERED;
  set_bit(__LINK_STATE_PRESENT, &dev->state);
  // Sent last, when the device can be found by name and index and is marked present, because a
  // notifier may look at all of that.
  call_netdevice_notifiers(NETDEV_REGISTER, dev);
  return 0;
}

int register_netdev(struct net_device *dev) {
  rtnl_lock();
  int err = register_netdevice(dev);
  rtnl_unlock();
  return err;
}

void unregister_netdevice(struct net_device *dev) {
  ASSERT_RTNL();
  if (dev->reg_state != NETREG_REGISTERED) return;
  // Closing first gives notifiers the down events before the unregister event.
  if (dev->flags & IFF_UP) dev_close(dev);
  dev->reg_state = NETREG_UNREGISTERING;
  call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
  spin_lock_bh(&dev_base_lock);
  list_del_init(&dev->dev_list);
  spin_unlock_bh(&dev_base_lock);
  // Lets readers that found the device before it was unlinked finish before ndo_uninit runs.
  synchronize_rcu();
  if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
  // The wait for references can be long and must not happen under rtnl, so it is left to the
  // rtnl_unlock that ends this section.
  list_add_tail(&dev->todo_list, &net_todo_list);
}

// Waits until every dev_hold reference is back: the unregistration is announced again each
// second (holders drop their references on it) and the waiting line logged every 10 s.
static void netdev_wait_allrefs(struct net_device *dev) {
  linkwatch_forget_dev(dev);
  unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
  int refcnt = atomic_read(&dev->refcnt);
  while (refcnt != 0) {
    if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
      rtnl_lock();
      call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
      if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) linkwatch_run_queue();
      // The plain unlock is used because rtnl_unlock could enter netdev_run_todo again from inside
      // this wait.
      __rtnl_unlock();
      rebroadcast_time = jiffies;
    }
    msleep(250);
    refcnt = atomic_read(&dev->refcnt);
    if (refcnt && time_after(jiffies, warning_time + 10 * HZ)) {
      printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name, refcnt);
      warning_time = jiffies;
    }
  }
}

static void netdev_run_todo(void) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  // The batch is taken while the mutex is still held. Devices queued after that belong to a later
  // unlock, and no two threads wait on the same entry.
  list_splice_init(&net_todo_list, &list);
  // Dropped before waiting, since holders may need rtnl to give up their references and
  // netdev_wait_allrefs takes it again for its announcements.
  __rtnl_unlock();
  while (!list_empty(&list)) {
    struct net_device *dev = list_first_entry(&list, struct net_device, todo_list);
    list_del_init(&dev->todo_list);
    netdev_wait_allrefs(dev);
    dev->reg_state = NETREG_UNREGISTERED;
  }
}

void unregister_netdev(struct net_device *dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  // The wait for references takes place inside this unlock, so it can block for as long as
  // somebody holds the device.
  rtnl_unlock();
}

// ---- open, close, flags ----
static int __dev_open(struct net_device *dev) {
  if (dev->flags & IFF_UP) return 0;
  int ret = 0;
  if (dev->netdev_ops && dev->netdev_ops->ndo_open) ret = dev->netdev_ops->ndo_open(dev);
  // A failed ndo_open leaves the flags as they were and sends no event.
  if (ret) return ret;
  dev->flags |= IFF_UP | IFF_RUNNING;
  dev_activate(dev);
  call_netdevice_notifiers(NETDEV_UP, dev);
  return 0;
}
static int __dev_close(struct net_device *dev) {
  if (!(dev->flags & IFF_UP)) return 0;
  // Sent while the device is still up, so notifiers can finish their use of it; NETDEV_DOWN
  // follows once it has stopped.
  call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
  if (dev->netdev_ops && dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
  dev->flags &= ~(IFF_UP | IFF_RUNNING);
  dev_deactivate(dev);  // after: a watchdog run that sees the device down re-arms nothing
  call_netdevice_notifiers(NETDEV_DOWN, dev);
  return 0;
}
int dev_open(struct net_device *dev) {
  ASSERT_RTNL();
  return __dev_open(dev);
}
int dev_close(struct net_device *dev) {
  ASSERT_RTNL();
  return __dev_close(dev);
}
// Running is reported only while the carrier is there.
unsigned int dev_get_flags(const struct net_device *dev) {
  // The stored bit follows open and close alone, so it is masked out and worked out again from the
  // carrier.
  unsigned int flags = dev->flags & ~IFF_RUNNING;
  if (netif_running(dev) && netif_carrier_ok(dev)) flags |= IFF_RUNNING;
  return flags;
}
int dev_change_flags(struct net_device *dev, unsigned int flags) {
  ASSERT_RTNL();
  unsigned int old = dev->flags;
  int ret = 0;
  // The XOR leaves the bits that differ, so the device is opened or closed only on a real change
  // of IFF_UP.
  if ((old ^ flags) & IFF_UP) ret = (flags & IFF_UP) ? __dev_open(dev) : __dev_close(dev);
  if (ret) return ret;
  unsigned int keep = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
  // The kept bits come from the device and the rest from the caller, so a request cannot turn
  // IFF_LOOPBACK on or off.
  dev->flags = (dev->flags & keep) | (flags & ~keep);
  // Up and down were announced by the open or close above, so they do not count as a change here.
  if ((old ^ dev->flags) & ~(IFF_UP | IFF_RUNNING)) call_netdevice_notifiers(NETDEV_CHANGE, dev);
  return 0;
}
int dev_set_mtu(struct net_device *dev, int new_mtu) {
  if (new_mtu == (int)dev->mtu) return 0;
  if (new_mtu < 0) return -EINVAL;
  if (!netif_device_present(dev)) return -ENODEV;
  int err = 0;
  // A driver with this hook has to store the new MTU itself; the field is written here only when
  // there is no hook.
  if (dev->netdev_ops && dev->netdev_ops->ndo_change_mtu)
    err = dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
  else
    dev->mtu = new_mtu;
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
  return err;
}

// ---- transmit (no queueing discipline: one direct call under the queue's lock) ----
// The queue is the skb's queue_mapping when the device has it, else queue 0.
static struct netdev_queue *dev_pick_tx(struct net_device *dev, struct sk_buff *skb) {
  u16 q = skb_get_queue_mapping(skb);
  // With 4 queues in use, a mapping of 3 is kept and 4 falls back to 0. The result is written back
  // so that the driver sees the queue that was locked.
  if (q >= dev->real_num_tx_queues) q = 0;
  skb_set_queue_mapping(skb, q);
  return netdev_get_tx_queue(dev, q);
}

int dev_queue_xmit(struct sk_buff *skb) {
  struct net_device *dev = skb->dev;
  const struct net_device_ops *ops = dev ? dev->netdev_ops : nullptr;  // read at every call
  if (!dev || !(dev->flags & IFF_UP) || !ops || !ops->ndo_start_xmit) {
    if (dev) dev->tx_dropped++;
    // The skb is consumed whatever the outcome: freed here or at the end, or passed on to a driver
    // that accepted it. Callers must not touch it afterwards.
    kfree_skb(skb);
    return -ENETDOWN;
  }
  local_bh_disable();
  struct netdev_queue *txq = dev_pick_tx(dev, skb);
  // Read before the driver is called, because the driver may free the skb once it accepts it.
  unsigned int len = skb->len;
  // Starting as busy sends a stopped or frozen queue down the drop path below; nothing is kept for
  // a retry.
  netdev_tx_t rc = NETDEV_TX_BUSY;
  __netif_tx_lock(txq, smp_processor_id());
  if (!netif_xmit_frozen_or_stopped(txq)) {
    rc = ops->ndo_start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK) txq_trans_update(txq);
  }
  __netif_tx_unlock(txq);
  local_bh_enable();
  if (rc == NETDEV_TX_OK) {
    dev->tx_packets++;
    dev->tx_bytes += len;
    return 0;
  }
  dev->tx_dropped++;
  kfree_skb(skb);
  return -ENETDOWN;
}

// ---- loopback, one per namespace ----
static netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev) {
  // Cuts the tie to the sending socket, so its send buffer charge ends here and not when the
  // receiver frees the skb.
  skb_orphan(skb);
  skb->protocol = eth_type_trans(skb, dev);
  // Goes through the backlog because dev_queue_xmit holds the transmit queue's lock here; handlers
  // called directly would run under it and could deadlock by sending again.
  netif_rx(skb);
  return NETDEV_TX_OK;
}
static const struct net_device_ops loopback_ops = {.ndo_start_xmit = loopback_xmit};
static void loopback_setup(struct net_device *dev) {
  dev->mtu = 65536;
  dev->hard_header_len = ETH_HLEN;
  dev->addr_len = ETH_ALEN;
  dev->type = ARPHRD_LOOPBACK;
  dev->flags = IFF_LOOPBACK;
  dev->netdev_ops = &loopback_ops;
  dev->header_ops = &eth_header_ops;
}
static int loopback_net_init(struct net *net) {
  struct net_device *dev = alloc_netdev(0, "lo", loopback_setup);
  if (!dev) return -ENOMEM;
  dev_net_set(dev, net);
  rtnl_lock();
  int err = register_netdevice(dev);
  if (!err) dev_open(dev);
  rtnl_unlock();
  if (err) {
    free_netdev(dev);
    return err;
  }
  net->loopback_dev = dev;
  return 0;
}
static void loopback_net_exit(struct net *net) {
  struct net_device *dev = net->loopback_dev;
  net->loopback_dev = nullptr;
  if (!dev) return;
  rtnl_lock();
  unregister_netdevice(dev);
  // This unlock waits until the device's references are gone, which is why it can be freed on the
  // next line.
  rtnl_unlock();
  free_netdev(dev);
}
static struct pernet_operations loopback_net_ops = {{nullptr, nullptr}, loopback_net_init, loopback_net_exit};

// Every device of a namespace that goes away: gone with it.
static void default_device_exit(struct net *net) {
  rtnl_lock();
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, &net->dev_base_head, dev_list) {
    // Left to loopback_net_exit, which also frees it; the other devices are only unregistered
    // here.
    if (dev == net->loopback_dev) continue;
    unregister_netdevice(dev);
  }
  rtnl_unlock();
}
static struct pernet_operations default_device_ops = {{nullptr, nullptr}, nullptr, default_device_exit};

namespace khost_net {
void net_dev_init(void) {
  // The backlogs and softirq handlers must be ready before a loopback device exists, since its
  // transmit feeds netif_rx.
  net_rx_init();
  register_pernet_device(&loopback_net_ops);
  register_pernet_device(&default_device_ops);
  khost_register_leak_probe("netdev_refs", khost_netdev_refs);
}
}  // namespace khost_net
EXPORT_SYMBOL(synchronize_net);
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
EXPORT_SYMBOL(dev_put);
EXPORT_SYMBOL(register_netdevice_notifier);
EXPORT_SYMBOL(unregister_netdevice_notifier);
EXPORT_SYMBOL(__dev_get_by_index);
EXPORT_SYMBOL(dev_get_by_index);
EXPORT_SYMBOL(dev_open);
EXPORT_SYMBOL(dev_close);
