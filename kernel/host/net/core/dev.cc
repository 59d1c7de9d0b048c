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
#include "net/net_namespace.h"
#include "net/net_internal.h"

// ---- rtnl ----
static DEFINE_MUTEX(rtnl_mutex);
static std::atomic<bool> rtnl_held;
void rtnl_lock(void) {
  mutex_lock(&rtnl_mutex);
  rtnl_held = true;
}
void rtnl_unlock(void) {
  rtnl_held = false;
  mutex_unlock(&rtnl_mutex);
}
int rtnl_is_locked(void) { return rtnl_held; }

// ---- references ----
static atomic_t netdev_refs;
long khost_netdev_refs(void) { return atomic_read(&netdev_refs); }
void dev_hold(struct net_device *dev) {
  atomic_inc(&dev->refcnt);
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
      nb->notifier_call(nb, NETDEV_REGISTER, dev);
      if (dev->flags & IFF_UP) nb->notifier_call(nb, NETDEV_UP, dev);
    }
  }
  rtnl_unlock();
  return err;
}

int unregister_netdevice_notifier(struct notifier_block *nb) {
  rtnl_lock();
  int err = raw_notifier_chain_unregister(&netdev_chain, nb);
  rtnl_unlock();
  return err;
}

// ---- allocation and registration ----
struct net_device *alloc_netdev(int sizeof_priv, const char *name, void (*setup)(struct net_device *)) {
  auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device) + sizeof_priv, GFP_KERNEL);
  if (!dev) return nullptr;
  if (sizeof_priv) dev->priv = dev + 1;
  INIT_LIST_HEAD(&dev->dev_list);
  dev->nd_net = &init_net;
  dev->mtu = 1500;
  snprintf(dev->name, sizeof(dev->name), "%s", name);
  if (setup) setup(dev);
  return dev;
}

void free_netdev(struct net_device *dev) {
  if (!dev) return;
  WARN_ON(dev->reg_state == NETREG_REGISTERED);
  kfree(dev);
}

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
    if (ret) return ret > 0 ? -EIO : ret;
  }
  dev->ifindex = ++net->ifindex;  // per namespace, from 1, never reused
  spin_lock_bh(&dev_base_lock);
  list_add_tail(&dev->dev_list, &net->dev_base_head);
  spin_unlock_bh(&dev_base_lock);
  dev->reg_state = NETREG_REGISTERED;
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
  if (dev->flags & IFF_UP) dev_close(dev);
  dev->reg_state = NETREG_UNREGISTERING;
  call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
  spin_lock_bh(&dev_base_lock);
  list_del_init(&dev->dev_list);
  spin_unlock_bh(&dev_base_lock);
  synchronize_rcu();
  if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
  if (atomic_read(&dev->refcnt))
    printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
           atomic_read(&dev->refcnt));
  dev->reg_state = NETREG_UNREGISTERED;
}

void unregister_netdev(struct net_device *dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
}

// ---- open, close, flags ----
static int __dev_open(struct net_device *dev) {
  if (dev->flags & IFF_UP) return 0;
  int ret = 0;
  if (dev->netdev_ops && dev->netdev_ops->ndo_open) ret = dev->netdev_ops->ndo_open(dev);
  if (ret) return ret;
  dev->flags |= IFF_UP | IFF_RUNNING;
  call_netdevice_notifiers(NETDEV_UP, dev);
  return 0;
}
static int __dev_close(struct net_device *dev) {
  if (!(dev->flags & IFF_UP)) return 0;
  call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
  if (dev->netdev_ops && dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
  dev->flags &= ~(IFF_UP | IFF_RUNNING);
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
unsigned int dev_get_flags(const struct net_device *dev) { return dev->flags; }
int dev_change_flags(struct net_device *dev, unsigned int flags) {
  ASSERT_RTNL();
  unsigned int old = dev->flags;
  int ret = 0;
  if ((old ^ flags) & IFF_UP) ret = (flags & IFF_UP) ? __dev_open(dev) : __dev_close(dev);
  if (ret) return ret;
  unsigned int keep = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
  dev->flags = (dev->flags & keep) | (flags & ~keep);
  if ((old ^ dev->flags) & ~(IFF_UP | IFF_RUNNING)) call_netdevice_notifiers(NETDEV_CHANGE, dev);
  return 0;
}
int dev_set_mtu(struct net_device *dev, int new_mtu) {
  if (new_mtu == (int)dev->mtu) return 0;
  if (new_mtu < 0) return -EINVAL;
  int err = 0;
  if (dev->netdev_ops && dev->netdev_ops->ndo_change_mtu)
    err = dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
  else
    dev->mtu = new_mtu;
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
  return err;
}

// ---- device ioctls ----
int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg) {
  bool known = cmd == SIOCGIFNAME || cmd == SIOCGIFINDEX || cmd == SIOCGIFFLAGS || cmd == SIOCSIFFLAGS ||
               cmd == SIOCGIFMTU || cmd == SIOCGIFHWADDR;
  bool priv = cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15;
  if (!known && !priv) return -ENOTTY;
  if (priv && !capable(CAP_NET_ADMIN)) return -EPERM;
  struct ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  int ret = 0;
  if (cmd == SIOCSIFFLAGS && !capable(CAP_NET_ADMIN)) return -EPERM;
  rtnl_lock();
  struct net_device *dev = cmd == SIOCGIFNAME ? __dev_get_by_index(net, ifr.ifr_ifindex)
                                              : __dev_get_by_name(net, ifr.ifr_name);
  if (!dev) {
    rtnl_unlock();
    return -ENODEV;
  }
  switch (cmd) {
    case SIOCGIFNAME:
      strcpy(ifr.ifr_name, dev->name);
      break;
    case SIOCGIFINDEX:
      ifr.ifr_ifindex = dev->ifindex;
      break;
    case SIOCGIFFLAGS:
      ifr.ifr_flags = (short)dev_get_flags(dev);
      break;
    case SIOCSIFFLAGS:
      ret = dev_change_flags(dev, (unsigned short)ifr.ifr_flags);
      break;
    case SIOCGIFMTU:
      ifr.ifr_mtu = (int)dev->mtu;
      break;
    case SIOCGIFHWADDR:
      memset(ifr.ifr_hwaddr.sa_data, 0, sizeof(ifr.ifr_hwaddr.sa_data));
      memcpy(ifr.ifr_hwaddr.sa_data, dev->dev_addr, dev->addr_len < 14 ? dev->addr_len : 14);
      ifr.ifr_hwaddr.sa_family = dev->type;
      break;
    default:  // the device's private requests
      ret = dev->netdev_ops && dev->netdev_ops->ndo_do_ioctl ? dev->netdev_ops->ndo_do_ioctl(dev, &ifr, (int)cmd)
                                                             : -EOPNOTSUPP;
  }
  rtnl_unlock();
  if (!ret && cmd != SIOCSIFFLAGS && copy_to_user(arg, &ifr, sizeof(ifr))) ret = -EFAULT;
  return ret;
}

// ---- packet handlers ----
static DEFINE_SPINLOCK(ptype_lock);
static LIST_HEAD(ptype_all);
static LIST_HEAD(ptype_base);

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

static void net_rx_action(struct softirq_action *) {
  for (int cpu = 0; cpu < kMaxCpus; cpu++) {
    for (;;) {
      struct sk_buff *skb = skb_dequeue(&backlog[cpu]);
      if (!skb) break;
      netif_receive_skb(skb);
    }
  }
}

// ---- transmit (no queueing discipline: one direct call) ----
int dev_queue_xmit(struct sk_buff *skb) {
  struct net_device *dev = skb->dev;
  if (!dev || !(dev->flags & IFF_UP) || !dev->netdev_ops || !dev->netdev_ops->ndo_start_xmit) {
    if (dev) dev->tx_dropped++;
    kfree_skb(skb);
    return -ENETDOWN;
  }
  local_bh_disable();
  unsigned int len = skb->len;
  netdev_tx_t rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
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
  skb_orphan(skb);
  skb->protocol = eth_type_trans(skb, dev);
  netif_rx(skb);
  return NETDEV_TX_OK;
}
static const struct net_device_ops loopback_ops = {nullptr, nullptr, nullptr, nullptr, loopback_xmit, nullptr,
                                                   nullptr, nullptr};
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
  rtnl_unlock();
  free_netdev(dev);
}
static struct pernet_operations loopback_net_ops = {{nullptr, nullptr}, loopback_net_init, loopback_net_exit};

// Every device of a namespace that goes away: gone with it.
static void default_device_exit(struct net *net) {
  rtnl_lock();
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, &net->dev_base_head, dev_list) {
    if (dev == net->loopback_dev) continue;
    unregister_netdevice(dev);
  }
  rtnl_unlock();
}
static struct pernet_operations default_device_ops = {{nullptr, nullptr}, nullptr, default_device_exit};

namespace khost_net {
void net_dev_init(void) {
  for (auto &q : backlog) skb_queue_head_init(&q);
  open_softirq(NET_RX_SOFTIRQ, net_rx_action);
  register_pernet_device(&loopback_net_ops);
  register_pernet_device(&default_device_ops);
  khost_register_leak_probe("netdev_refs", khost_netdev_refs);
}
}  // namespace khost_net
