/*
 * Ties drivers, the packet path and the notifier chain together around struct net_device. A driver
 * allocates a device, fills in its operations and registers it. Outgoing skbs pass through
 * dev_queue_xmit to ndo_start_xmit; incoming ones enter by netif_rx or netif_receive_skb, often
 * from a NAPI poll, and reach the packet_type handlers. Much of the shared state lives in bit
 * words, for the device, each transmit queue and each NAPI context, which the inline helpers test
 * and change. The transmit lock helpers also record the holder, because the queue's transmit
 * timestamp depends on it.
 */
#pragma once
// Network devices, the packet handlers (packet_type), the notifier chain and transmit.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/atomic.h"
#include "linux/if.h"
#include "linux/if_ether.h"
#include "linux/skbuff.h"
#include "linux/notifier.h"
#include "linux/rcupdate.h"
#include "linux/rculist.h"
#include "linux/in.h"
#include "linux/timer.h"
#include "linux/bitops.h"
#include "linux/device.h"
#include "linux/spinlock.h"
#include "linux/smp.h"
#include "linux/jiffies.h"

struct net;
struct net_device;
struct ethtool_ops;
struct ifreq;

// After NETDEV_TX_OK the driver owns the skb and must free it; after NETDEV_TX_BUSY it has not
// taken the skb, which stays with the caller.
typedef enum netdev_tx { NETDEV_TX_OK = 0x00, NETDEV_TX_BUSY = 0x10 } netdev_tx_t;

// Unnamed operations stay null.
struct net_device_ops {
  int (*ndo_init)(struct net_device *dev) = nullptr;
  void (*ndo_uninit)(struct net_device *dev) = nullptr;
  int (*ndo_open)(struct net_device *dev) = nullptr;
  int (*ndo_stop)(struct net_device *dev) = nullptr;
  netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev) = nullptr;
  int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd) = nullptr;
  int (*ndo_change_mtu)(struct net_device *dev, int new_mtu) = nullptr;
  int (*ndo_set_mac_address)(struct net_device *dev, void *addr) = nullptr;
  void (*ndo_tx_timeout)(struct net_device *dev) = nullptr;
};

struct header_ops {
  int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr, const void *saddr,
                unsigned len);
  int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
};

// Device state bits.
enum netdev_state_t {
  __LINK_STATE_START,
  __LINK_STATE_PRESENT,
  // Stored in the negative, so a device whose state word starts at zero has carrier.
  __LINK_STATE_NOCARRIER,
  __LINK_STATE_LINKWATCH_PENDING,
  __LINK_STATE_DORMANT,
};

// Transmit queues. No queueing discipline: a stopped queue makes dev_queue_xmit drop.
enum netdev_queue_state_t {
  __QUEUE_STATE_DRV_XOFF,
  __QUEUE_STATE_STACK_XOFF,
  __QUEUE_STATE_FROZEN,
};
// The enumerators are bit numbers, so they are shifted into masks here: 1 | 2 gives 3, and adding
// the frozen bit below gives 7.
#define QUEUE_STATE_ANY_XOFF ((1 << __QUEUE_STATE_DRV_XOFF) | (1 << __QUEUE_STATE_STACK_XOFF))
#define QUEUE_STATE_ANY_XOFF_OR_FROZEN (QUEUE_STATE_ANY_XOFF | (1 << __QUEUE_STATE_FROZEN))
struct netdev_queue {
  struct net_device *dev;
  unsigned long state;
  spinlock_t _xmit_lock;
  // The CPU that holds _xmit_lock, or -1 when no one does. The lock helpers write it while holding
  // the lock.
  int xmit_lock_owner;
  unsigned long trans_start;
  unsigned long trans_timeout;
};

// Message-level bits of a driver's msg_enable.
enum {
  NETIF_MSG_DRV = 0x0001,
  NETIF_MSG_PROBE = 0x0002,
  NETIF_MSG_LINK = 0x0004,
};
// These tests yield the masked bit, not 0 or 1: netif_msg_link gives 4 when the bit is set.
#define netif_msg_drv(p) ((p)->msg_enable & NETIF_MSG_DRV)
#define netif_msg_probe(p) ((p)->msg_enable & NETIF_MSG_PROBE)
#define netif_msg_link(p) ((p)->msg_enable & NETIF_MSG_LINK)

// NAPI contexts.
enum {
  NAPI_STATE_SCHED,    // poll is scheduled (or the context is disabled)
  NAPI_STATE_DISABLE,  // disable pending
};
#define NAPI_POLL_WEIGHT 64
struct napi_struct {
  struct list_head poll_list;  // on a CPU's poll list while scheduled
  unsigned long state;
  int weight;
  // The int argument is the budget, the most packets to handle in this call, and the result is how
  // many were handled.
  int (*poll)(struct napi_struct *, int);
  struct net_device *dev;
  struct list_head dev_list;
};
typedef enum gro_result { GRO_MERGED, GRO_MERGED_FREE, GRO_HELD, GRO_NORMAL, GRO_DROP } gro_result_t;

typedef u64 netdev_features_t;

#define MAX_ADDR_LEN 32
#define NETREG_UNINITIALIZED 0
#define NETREG_REGISTERED 1
#define NETREG_UNREGISTERING 2
#define NETREG_UNREGISTERED 3

struct net_device {
  char name[IFNAMSIZ];
  struct list_head dev_list;
  unsigned long state;
  int ifindex;
  unsigned int flags;
  unsigned int priv_flags;
  unsigned short type;
  unsigned short hard_header_len;
  unsigned short needed_headroom;
  unsigned short needed_tailroom;
  unsigned int mtu;
  // Number of bytes in use in the address arrays below, 6 for Ethernet; the rest of their
  // MAX_ADDR_LEN bytes is room for longer link addresses.
  unsigned char addr_len;
  unsigned char perm_addr[MAX_ADDR_LEN];
  unsigned char dev_addr[MAX_ADDR_LEN];
  unsigned char broadcast[MAX_ADDR_LEN];
  const struct net_device_ops *netdev_ops;
  const struct header_ops *header_ops;
  const struct ethtool_ops *ethtool_ops;
  unsigned char reg_state;
  atomic_t refcnt;  // dev_hold/dev_put; the registration takes none
  struct net *nd_net;
  unsigned long tx_packets, tx_bytes, rx_packets, rx_bytes, rx_dropped, tx_dropped;
  // The driver's private area, handed out by netdev_priv. It is reached through this pointer, not
  // computed as an offset from the device.
  void *priv;
  void (*destructor)(struct net_device *dev);
  void *ax25_ptr;  // always null
  int irq;
  unsigned long mem_start, mem_end, base_addr;
  struct device dev;                        // its parent is the bus device (SET_NETDEV_DEV)
  netdev_features_t features, hw_features;  // no offloads
  unsigned long trans_start;
  int watchdog_timeo;
  struct timer_list watchdog_timer;  // armed while up, for drivers with ndo_tx_timeout
  struct netdev_queue *_tx;
  // num_tx_queues bounds the _tx array, and the helpers that act on all queues loop to it;
  // real_num_tx_queues is the number in use, so those loops also cover allocated queues that are
  // idle.
  unsigned int num_tx_queues, real_num_tx_queues;
  unsigned int num_rx_queues, real_num_rx_queues;
  spinlock_t tx_global_lock;
  struct list_head napi_list;
  struct list_head todo_list;        // waiting in unregister for its references
  struct list_head link_watch_list;  // a carrier change not yet processed
  /* zent: the inline bypass module's per-port state; null at allocation */
  struct inline_bridge_port *inline_port;
};
#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))
#define IFF_LIVE_KHOST 0

static inline void *netdev_priv(const struct net_device *dev) { return dev->priv; }
static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }
static inline void dev_net_set(struct net_device *dev, struct net *net) { dev->nd_net = net; }
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);
long khost_netdev_refs(void);  // references taken with dev_hold and not yet dropped

// sizeof_priv is the size of the driver's private area, and setup fills in the defaults for the
// link type, as ether_setup does for Ethernet.
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, void (*setup)(struct net_device *),
                                    unsigned int txqs, unsigned int rxqs);
static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name, void (*setup)(struct net_device *)) {
  return alloc_netdev_mqs(sizeof_priv, name, setup, 1, 1);
}
// The transmit watchdog: dev_activate arms it on open, dev_deactivate stops it on close.
void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
const char *netdev_drivername(const struct net_device *dev);
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
// The index is not checked: it must be below num_tx_queues, or the result points outside the
// array.
static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index) {
  return &dev->_tx[index];
}
static inline void netif_tx_start_queue(struct netdev_queue *q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline void netif_tx_stop_queue(struct netdev_queue *q) { set_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
// Does the same as starting the queue. With no queueing discipline there is no backlog to restart,
// so clearing the bit is enough for the next transmit to go through.
static inline void netif_tx_wake_queue(struct netdev_queue *q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
// Looks at the driver's stop bit alone. If only __QUEUE_STATE_STACK_XOFF is set, the state is 2:
// this returns false while netif_xmit_stopped returns true.
static inline bool netif_tx_queue_stopped(const struct netdev_queue *q) {
  return test_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
static inline bool netif_xmit_stopped(const struct netdev_queue *q) { return q->state & QUEUE_STATE_ANY_XOFF; }
static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *q) {
  return q->state & QUEUE_STATE_ANY_XOFF_OR_FROZEN;
}
// The variants that take a device act on queue 0 alone; a driver with several queues needs the
// all-queues helpers or the per-queue ones.
static inline void netif_start_queue(struct net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_stop_queue(struct net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_wake_queue(struct net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const struct net_device *dev) {
  return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
static inline void netif_tx_start_all_queues(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) netif_tx_start_queue(netdev_get_tx_queue(dev, i));
}
static inline void netif_tx_stop_all_queues(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}
static inline void netif_tx_wake_all_queues(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}
static inline void __netif_tx_lock(struct netdev_queue *txq, int cpu) {
  spin_lock(&txq->_xmit_lock);
  // Written after the lock is taken, so the previous holder's reset to -1 cannot overwrite it.
  txq->xmit_lock_owner = cpu;
}
static inline void __netif_tx_lock_bh(struct netdev_queue *txq) {
  // Bottom halves stay off while the lock is held; otherwise a softirq on this CPU could spin on a
  // lock that the code it interrupted holds. It also keeps the CPU number read next from going
  // stale.
  spin_lock_bh(&txq->_xmit_lock);
  txq->xmit_lock_owner = smp_processor_id();
}
static inline void __netif_tx_unlock(struct netdev_queue *txq) {
  // The reset has to come before the unlock. Afterwards another CPU may already have taken the
  // lock and stored its own number, which this write would wipe out.
  txq->xmit_lock_owner = -1;
  spin_unlock(&txq->_xmit_lock);
}
static inline void __netif_tx_unlock_bh(struct netdev_queue *txq) {
  txq->xmit_lock_owner = -1;
  spin_unlock_bh(&txq->_xmit_lock);
}
static inline void txq_trans_update(struct netdev_queue *txq) {
  // The timestamp moves only while an owner is recorded, so a transmit made without the queue lock
  // leaves trans_start as it was.
  if (txq->xmit_lock_owner != -1) txq->trans_start = jiffies;
}
// Every queue frozen while the global lock is held.
void netif_tx_lock(struct net_device *dev);
void netif_tx_unlock(struct net_device *dev);
void netif_tx_lock_bh(struct net_device *dev);
void netif_tx_unlock_bh(struct net_device *dev);
void netif_tx_disable(struct net_device *dev);
static inline bool netif_device_present(const struct net_device *dev) {
  return test_bit(__LINK_STATE_PRESENT, &dev->state);
}
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);

// Carrier: a new device has it; changes reach the notifier chain (NETDEV_CHANGE) through
// linkwatch work, for devices that are up.
static inline bool netif_carrier_ok(const struct net_device *dev) {
  return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
void linkwatch_fire_event(struct net_device *dev);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_run_queue(void);
void netdev_state_change(struct net_device *dev);

// NAPI.
void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
                    int weight);
void netif_napi_del(struct napi_struct *napi);
static inline bool napi_disable_pending(const struct napi_struct *n) { return test_bit(NAPI_STATE_DISABLE, &n->state); }
static inline bool napi_schedule_prep(struct napi_struct *n) {
  // The disable test comes first, so a context being disabled gets no new poll. test_and_set_bit
  // is atomic: of several callers racing here, one sees the bit clear and gets true, and the
  // others get false because a poll is already scheduled.
  return !napi_disable_pending(n) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}
// Call it only after napi_schedule_prep has returned true. Without that, the same poll_list node
// could be added to a list twice and corrupt it.
void __napi_schedule(struct napi_struct *n);
static inline void napi_schedule(struct napi_struct *n) {
  if (napi_schedule_prep(n)) __napi_schedule(n);
}
void __napi_complete(struct napi_struct *n);
void napi_complete(struct napi_struct *n);
// NAPI_STATE_SCHED counts as set while the context is disabled, so napi_schedule does nothing
// until this call.
void napi_enable(struct napi_struct *n);
void napi_disable(struct napi_struct *n);
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);

// Freeing transmitted skbs: at once, or from interrupt context through NET_TX softirq.
static inline void dev_kfree_skb(struct sk_buff *skb) { consume_skb(skb); }
void dev_kfree_skb_irq(struct sk_buff *skb);
void dev_kfree_skb_any(struct sk_buff *skb);
void free_netdev(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);
// The caller holds the rtnl lock for this form and for unregister_netdevice, whereas
// register_netdev and unregister_netdev take it themselves. Calling those with the lock held would
// deadlock.
int register_netdevice(struct net_device *dev);
void unregister_netdevice(struct net_device *dev);
// The two plain lookups return the device with a reference that the caller drops with dev_put. The
// _rcu forms take none, so their result holds only inside the RCU read section, and the __ forms
// rely on the rtnl lock instead.
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *__dev_get_by_name(struct net *net, const char *name);
int dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);
int dev_change_flags(struct net_device *dev, unsigned int flags);
int dev_set_mtu(struct net_device *dev, int new_mtu);
unsigned int dev_get_flags(const struct net_device *dev);
// Reads IFF_UP in flags, not the __LINK_STATE_START bit, so flags decides whether a device counts
// as running.
static inline bool netif_running(const struct net_device *dev) { return dev->flags & IFF_UP; }
int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg);

// Waits for a grace period: every packet handler that started before has finished.
void synchronize_net(void);
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_is_locked(void);
// Warns and carries on; it neither takes the lock nor stops the caller.
#define ASSERT_RTNL() WARN_ON(!rtnl_is_locked())

// Netdevice notifier events.
#define NETDEV_UP 0x0001
#define NETDEV_DOWN 0x0002
#define NETDEV_REBOOT 0x0003
#define NETDEV_CHANGE 0x0004
#define NETDEV_REGISTER 0x0005
#define NETDEV_UNREGISTER 0x0006
#define NETDEV_CHANGEMTU 0x0007
#define NETDEV_CHANGEADDR 0x0008
#define NETDEV_GOING_DOWN 0x0009
#define NETDEV_CHANGENAME 0x000A
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
// The notifier's data pointer is the device itself, with no wrapper structure around it, so a cast
// is enough. call_netdevice_notifiers has to keep passing the bare device for this to hold.
static inline struct net_device *netdev_notifier_info_to_dev(void *ptr) { return (struct net_device *)ptr; }

// Packet handlers.
struct packet_type {
  __be16 type;             // htons(ETH_P_*)
  struct net_device *dev;  // null: every device
  // The arguments are the packet, its current device, this record, and the device the packet first
  // arrived on.
  int (*func)(struct sk_buff *, struct net_device *, struct packet_type *, struct net_device *);
  void *af_packet_priv;
  struct list_head list;
};
void dev_add_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
// Unlinks without waiting for handlers that are still running, so the caller has to go through
// synchronize_net before freeing the record; dev_remove_pack includes that wait.
void __dev_remove_pack(struct packet_type *pt);

#define NET_RX_SUCCESS 0
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_RX_DROP 1
int netif_rx(struct sk_buff *skb);
// For callers in process context, where the softirq raised by queueing the packet must be run
// explicitly; netif_rx is meant for interrupt context.
int netif_rx_ni(struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
int dev_queue_xmit(struct sk_buff *skb);

static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                                  const void *saddr, unsigned int len) {
  // Zero here means that the link has no header to build, not that it failed, and the skb is left
  // untouched.
  if (!dev->header_ops || !dev->header_ops->create) return 0;
  return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}
// Rounds down to a multiple of 16 and then adds 16, so the result exceeds the sum by 1 to 16
// bytes. An Ethernet header of 14 with no extra headroom gives 0 + 16 = 16, and a sum of exactly
// 16 gives 32.
#define LL_RESERVED_SPACE(dev) ((((dev)->hard_header_len + (dev)->needed_headroom) & ~(16 - 1)) + 16)
// Tailroom joins the sum before the rounding, so this is not LL_RESERVED_SPACE plus the tailroom:
// 14 + 0 + 4 = 18 rounds down to 16 and gives 32.
#define LL_ALLOCATED_SPACE(dev) \
  ((((dev)->hard_header_len + (dev)->needed_headroom + (dev)->needed_tailroom) & ~(16 - 1)) + 16)

// Ethernet.
void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
// Uses count for both directions, giving as many receive queues as transmit queues.
static inline struct net_device *alloc_etherdev_mq(int sizeof_priv, unsigned int count) {
  return alloc_etherdev_mqs(sizeof_priv, count, count);
}
static inline struct net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned len);
// Returns the protocol in network byte order, for the driver to store in skb->protocol, and moves
// the data pointer past the Ethernet header.
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
extern const struct header_ops eth_header_ops;
// Meaningful only once the skb's MAC header position has been set, as eth_type_trans does on
// receive.
static inline struct ethhdr *eth_hdr(const struct sk_buff *skb) { return (struct ethhdr *)skb_mac_header(skb); }
