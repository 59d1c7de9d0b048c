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

struct net;
struct net_device;
struct ethtool_ops;
struct ifreq;

typedef enum netdev_tx { NETDEV_TX_OK = 0x00, NETDEV_TX_BUSY = 0x10 } netdev_tx_t;

struct net_device_ops {
  int (*ndo_init)(struct net_device *dev);
  void (*ndo_uninit)(struct net_device *dev);
  int (*ndo_open)(struct net_device *dev);
  int (*ndo_stop)(struct net_device *dev);
  netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
  int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
  int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
  int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
};

struct header_ops {
  int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                const void *saddr, unsigned len);
  int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
};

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
  unsigned char addr_len;
  unsigned char perm_addr[MAX_ADDR_LEN];
  unsigned char dev_addr[MAX_ADDR_LEN];
  unsigned char broadcast[MAX_ADDR_LEN];
  const struct net_device_ops *netdev_ops;
  const struct header_ops *header_ops;
  const struct ethtool_ops *ethtool_ops;
  unsigned char reg_state;
  atomic_t refcnt;  // dev_hold/dev_put; the registration holds one
  struct net *nd_net;
  unsigned long tx_packets, tx_bytes, rx_packets, rx_bytes, rx_dropped, tx_dropped;
  void *priv;
  void (*destructor)(struct net_device *dev);
};
#define IFF_LIVE_KHOST 0

static inline void *netdev_priv(const struct net_device *dev) { return dev->priv; }
static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }
static inline void dev_net_set(struct net_device *dev, struct net *net) { dev->nd_net = net; }
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);
long khost_netdev_refs(void);  // references taken with dev_hold and not yet dropped

struct net_device *alloc_netdev(int sizeof_priv, const char *name, void (*setup)(struct net_device *));
void free_netdev(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);
int register_netdevice(struct net_device *dev);
void unregister_netdevice(struct net_device *dev);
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
static inline bool netif_running(const struct net_device *dev) { return dev->flags & IFF_UP; }
int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg);

void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_is_locked(void);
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
static inline struct net_device *netdev_notifier_info_to_dev(void *ptr) { return (struct net_device *)ptr; }

// Packet handlers.
struct packet_type {
  __be16 type;  // htons(ETH_P_*)
  struct net_device *dev;  // null: every device
  int (*func)(struct sk_buff *, struct net_device *, struct packet_type *, struct net_device *);
  void *af_packet_priv;
  struct list_head list;
};
void dev_add_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1
int netif_rx(struct sk_buff *skb);
int netif_rx_ni(struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
int dev_queue_xmit(struct sk_buff *skb);

static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
                                  const void *daddr, const void *saddr, unsigned int len) {
  if (!dev->header_ops || !dev->header_ops->create) return 0;
  return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}
#define LL_RESERVED_SPACE(dev) \
  ((((dev)->hard_header_len + (dev)->needed_headroom) & ~(16 - 1)) + 16)
#define LL_ALLOCATED_SPACE(dev) \
  ((((dev)->hard_header_len + (dev)->needed_headroom + (dev)->needed_tailroom) & ~(16 - 1)) + 16)

// Ethernet.
void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev(int sizeof_priv);
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned len);
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
extern const struct header_ops eth_header_ops;
static inline struct ethhdr *eth_hdr(const struct sk_buff *skb) { return (struct ethhdr *)skb_mac_header(skb); }
