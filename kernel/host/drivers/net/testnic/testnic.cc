// The test NIC: a host-layer Ethernet device, not a model of any silicon. testnic.count=N
// makes eth0..ethN-1 at boot; received frames are injected by tests and travel through
// netif_rx; transmitted frames land in a capture queue that tests read.
#define KBUILD_MODNAME "testnic"
#include <cstring>
#include <mutex>
#include "linux/netdevice.h"
#include "linux/moduleparam.h"
#include "linux/init.h"
#include "linux/mm.h"
#include "linux/printk.h"
#include "linux/khost_net.h"

// Two kinds of Ethernet device share one transmit path here: testnic_xmit copies a sent frame into
// a single capture list guarded by capture_mu, and khost_tx_capture hands that list to tests.
// testnic_init makes the plain devices at boot. khost_testnic_add makes devices that also carry
// private data and a transmit timeout, so that khost_testnic_hang can stop a queue and
// khost_testnic_tx_timeouts can show what the watchdog did. Receiving runs the other way:
// khost_inject_rx builds an skb from raw bytes and passes it to netif_rx.
static int count = 2;
module_param(count, int, 0444);

namespace {
std::mutex capture_mu;
std::vector<khost_tx_frame> capture;
}  // namespace

// The frame is copied out whole, fragments included, before the skb is consumed. Returning
// NETDEV_TX_OK means the driver has taken ownership, so the caller must not touch the skb again.
static netdev_tx_t testnic_xmit(struct sk_buff *skb, struct net_device *dev) {
  khost_tx_frame f;
  f.bytes.resize(skb->len);
  skb_copy_bits(skb, 0, f.bytes.data(), (int)skb->len);
  f.dev = dev->name;
  f.priority = skb->priority;
  f.protocol = ntohs(skb->protocol);
  {
    std::lock_guard<std::mutex> g(capture_mu);
    capture.push_back(std::move(f));
  }
  consume_skb(skb);
  return NETDEV_TX_OK;
}

static int testnic_open(struct net_device *) { return 0; }
static int testnic_stop(struct net_device *) { return 0; }
static int testnic_change_mtu(struct net_device *dev, int mtu) {
  // Both bounds are accepted: 68 and 9000 pass, while 67 and 9001 return -EINVAL and leave
  // dev->mtu as it was.
  if (mtu < 68 || mtu > 9000) return -EINVAL;
  dev->mtu = (unsigned)mtu;
  return 0;
}

static const struct net_device_ops testnic_ops = {.ndo_open = testnic_open,
                                                  .ndo_stop = testnic_stop,
                                                  .ndo_start_xmit = testnic_xmit,
                                                  .ndo_change_mtu = testnic_change_mtu};

// Registers and opens the device; frees it when it cannot be registered.
static int testnic_register(struct net_device *dev) {
  // register_netdevice and dev_open both need the RTNL lock held. Taking it once around the two
  // keeps other RTNL users from seeing the device registered but not yet opened.
  rtnl_lock();
  int err = register_netdevice(dev);
  if (!err) dev_open(dev);
  rtnl_unlock();
  if (err) free_netdev(dev);
  return err;
}

// Lives in the net_device's private area, so the parent device and driver that dev points to last
// as long as dev itself.
struct testnic_priv {
  struct device parent;
  struct device_driver driver;
  char driver_name[32];
  unsigned long tx_timeouts;
};

static void testnic_tx_timeout(struct net_device *dev) {
  auto *tp = (struct testnic_priv *)netdev_priv(dev);
  // Relaxed order is enough because the count stands alone and publishes no other data.
  __atomic_add_fetch(&tp->tx_timeouts, 1, __ATOMIC_RELAXED);
}

// Separate from testnic_ops because the timeout handler writes to testnic_priv, and the boot
// devices are allocated with no private bytes.
static const struct net_device_ops testnic_watched_ops = {.ndo_open = testnic_open,
                                                          .ndo_stop = testnic_stop,
                                                          .ndo_start_xmit = testnic_xmit,
                                                          .ndo_change_mtu = testnic_change_mtu,
                                                          .ndo_tx_timeout = testnic_tx_timeout};

struct net_device *khost_testnic_add(const char *driver, unsigned int txqs, int watchdog_timeo) {
  struct net_device *dev = alloc_netdev_mqs(sizeof(struct testnic_priv), "eth%d", ether_setup, txqs, 1);
  if (!dev) return nullptr;
  auto *tp = (struct testnic_priv *)netdev_priv(dev);
  snprintf(tp->driver_name, sizeof(tp->driver_name), "%s", driver);
  // Linking parent to driver to name lets code that starts from the net_device's parent find the
  // driver name. The name is a copy, cut to 31 characters, so the caller's string need not outlive
  // the call.
  tp->driver.name = tp->driver_name;
  tp->parent.driver = &tp->driver;
  SET_NETDEV_DEV(dev, &tp->parent);
  dev->netdev_ops = &testnic_watched_ops;
  dev->watchdog_timeo = watchdog_timeo;
  return testnic_register(dev) ? nullptr : dev;
}

void khost_testnic_remove(struct net_device *dev) { unregister_netdev(dev); }

void khost_testnic_hang(struct net_device *dev, unsigned int queue) {
  struct netdev_queue *txq = netdev_get_tx_queue(dev, queue);
  // The queue's transmit lock keeps a concurrent transmit from changing trans_start or the queue
  // state between the two steps. The watchdog reports a stopped queue once trans_start is more
  // than watchdog_timeo old.
  __netif_tx_lock_bh(txq);
  txq->trans_start = jiffies;  // the last transmit; no later one moves it
  netif_tx_stop_queue(txq);
  __netif_tx_unlock_bh(txq);
}

unsigned long khost_testnic_tx_timeouts(struct net_device *dev) {
  return __atomic_load_n(&((struct testnic_priv *)netdev_priv(dev))->tx_timeouts, __ATOMIC_RELAXED);
}

std::vector<khost_tx_frame> khost_tx_capture(bool clear) {
  // Copying and clearing under one lock means a frame sent meanwhile is either in this result or
  // left for the next call.
  std::lock_guard<std::mutex> g(capture_mu);
  std::vector<khost_tx_frame> out = capture;
  if (clear) capture.clear();
  return out;
}

// opts.linear sets how many bytes go in the skb's linear area; the rest go into page fragments. A
// negative value, or one above the frame size, makes the whole frame linear. With 4096-byte pages,
// a 5000-byte frame and linear 100 gives fragments of 4096 and 804 bytes.
int khost_inject_rx(struct net_device *dev, const std::vector<u8> &frame, const khost_rx_opts &opts) {
  size_t linear = opts.linear < 0 || (size_t)opts.linear > frame.size() ? frame.size() : (size_t)opts.linear;
  struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned)linear + NET_IP_ALIGN);
  if (!skb) return -ENOMEM;
  skb_reserve(skb, NET_IP_ALIGN);
  memcpy(skb_put(skb, (unsigned)linear), frame.data(), linear);
  for (size_t off = linear, i = 0; off < frame.size(); i++) {
    struct page *page = alloc_page(GFP_ATOMIC);
    if (!page || i >= MAX_SKB_FRAGS) {
      // Either there is no page or the fragment slots are used up. A page not yet attached must be
      // freed by hand, while kfree_skb releases those already added.
      if (page) __free_page(page);
      kfree_skb(skb);
      return -ENOMEM;
    }
    size_t n = frame.size() - off < PAGE_SIZE ? frame.size() - off : PAGE_SIZE;
    memcpy(page_address(page), frame.data() + off, n);
    skb_add_rx_frag(skb, (int)i, page, 0, (int)n, PAGE_SIZE);
    off += n;
  }
  skb->priority = opts.priority;
  // eth_type_trans reads the Ethernet header from the linear area, so a small opts.linear needs
  // the header pulled in from the fragments first. A frame shorter than ETH_HLEN fails here.
  if (!pskb_may_pull(skb, ETH_HLEN)) {
    kfree_skb(skb);
    return -EINVAL;
  }
  skb->protocol = eth_type_trans(skb, dev);
  // Counted before netif_rx, so a frame that the backlog drops is still included. eth_type_trans
  // has already pulled the header, so rx_bytes leaves out those 14 bytes.
  dev->rx_packets++;
  dev->rx_bytes += skb->len;
  // As from the device's interrupt: handlers run in NET_RX softirq when bottom halves return.
  local_bh_disable();
  int ret = netif_rx(skb);
  local_bh_enable();
  return ret == NET_RX_SUCCESS ? 0 : -ENOBUFS;
}

static int __init testnic_init(void) {
  for (int i = 0; i < count; i++) {
    struct net_device *dev = alloc_etherdev(0);
    if (!dev) return -ENOMEM;
    dev->netdev_ops = &testnic_ops;
    static const u8 base[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    memcpy(dev->dev_addr, base, ETH_ALEN);
    // The last byte tells the devices apart: eth0's address ends in 01 and eth1's in 02 when they
    // are the first to register.
    dev->dev_addr[5] = (u8)(i + 1);
    memcpy(dev->perm_addr, dev->dev_addr, ETH_ALEN);
    if (int err = testnic_register(dev)) return err;
  }
  return 0;
}
device_initcall(testnic_init);
