// Devices and namespaces, the notifier chain, socket device ioctls, the receive path
// through packet handlers, and transmit into the test NIC's capture.
#include <gtest/gtest.h>
#include <vector>
#include "net/tests/net_test_util.h"
#include "linux/netdevice.h"
#include "linux/khost_net.h"
#include "linux/interrupt.h"
#include "net/net_namespace.h"

namespace {
using namespace nettest;
using ktest::Kernel;

// Tests network devices from the kernel side and from a process. Kernel functions are called in
// lambdas given to p.run, while ioctls exchange an ifreq through process memory. Injected frames
// travel to packet handlers that append to the shared seen list, so a test clears it before each
// round; transmitted frames are gathered by khost_tx_capture. Device and buffer references taken
// along the way have to be returned, and some tests check those counts directly.
class DevTest : public SockProcTest {
 protected:
  DevTest() : SockProcTest("dev") {}
  struct net_device *dev(const char *name) {
    return (struct net_device *)p.run([&] {
      struct net_device *d = dev_get_by_name(&init_net, name);
      // The reference is given back at once, so the returned pointer is borrowed and good only
      // while the device stays registered. An unknown name gives null and has nothing to put.
      if (d) dev_put(d);
      return (long)d;
    });
  }
};

TEST_F(DevTest, IfindexPerNamespaceFromOne) {
  EXPECT_EQ(dev("lo")->ifindex, 1);
  EXPECT_EQ(dev("eth0")->ifindex, 2);
  EXPECT_EQ(dev("eth1")->ifindex, 3);
  EXPECT_EQ(dev("eth2"), nullptr);
  p.run([&] {
    // A new namespace has its own loopback and its own numbering, so names and indexes start over
    // beside those of init_net.
    struct net *ns = copy_net_ns(0, &init_net);
    EXPECT_FALSE(IS_ERR(ns));
    EXPECT_EQ(ns->loopback_dev->ifindex, 1);
    struct net_device *d = alloc_etherdev(0);
    dev_net_set(d, ns);
    EXPECT_EQ(register_netdev(d), 0);
    EXPECT_STREQ(d->name, "eth0");
    EXPECT_EQ(d->ifindex, 2);
    EXPECT_EQ(dev_get_by_index_rcu(ns, 2), d);
    // Index 2 exists in both namespaces but names a different device in each.
    EXPECT_EQ(dev_get_by_index_rcu(&init_net, 2), dev_get_by_name_rcu(&init_net, "eth0"));
    unregister_netdev(d);
    free_netdev(d);
    struct net_device *d2 = alloc_etherdev(0);
    dev_net_set(d2, ns);
    EXPECT_EQ(register_netdev(d2), 0);
    EXPECT_EQ(d2->ifindex, 3);  // numbers are not reused
    put_net(ns);                // the namespace's devices go with it
    // put_net unregisters the device, but the structure was allocated here and is still this
    // test's to free.
    free_netdev(d2);
    return 0L;
  });
}

// The notifier block is embedded so that the callback, which receives only nb, can find its own
// event list through container_of.
struct Recorder {
  struct notifier_block nb;
  std::vector<std::pair<unsigned long, std::string>> events;
};
static int record_event(struct notifier_block *nb, unsigned long ev, void *ptr) {
  auto *r = container_of(nb, Recorder, nb);
  r->events.emplace_back(ev, netdev_notifier_info_to_dev(ptr)->name);
  return NOTIFY_DONE;
}

TEST_F(DevTest, NotifierReplaysExistingDevicesAndReportsChanges) {
  Recorder r{{record_event, nullptr, 0}, {}};
  // Registering replays REGISTER and UP for each device already present and up, in index order.
  p.run([&] { return (long)register_netdevice_notifier(&r.nb); });
  using E = std::pair<unsigned long, std::string>;
  std::vector<E> want = {{NETDEV_REGISTER, "lo"}, {NETDEV_UP, "lo"},         {NETDEV_REGISTER, "eth0"},
                         {NETDEV_UP, "eth0"},     {NETDEV_REGISTER, "eth1"}, {NETDEV_UP, "eth1"}};
  EXPECT_EQ(r.events, want);
  r.events.clear();
  p.run([&] {
    struct net_device *d = alloc_etherdev(0);
    register_netdev(d);
    // Opening, changing flags and closing need the RTNL lock held. register_netdev and
    // unregister_netdev take it themselves, so they must stay outside or they would deadlock.
    rtnl_lock();
    dev_open(d);
    dev_change_flags(d, d->flags | IFF_PROMISC);
    dev_close(d);
    rtnl_unlock();
    unregister_netdev(d);
    free_netdev(d);
    return 0L;
  });
  // Turning on IFF_PROMISC leaves IFF_UP alone and so reports CHANGE. The device is already down
  // when unregistered, so no second DOWN follows.
  want = {{NETDEV_REGISTER, "eth2"},   {NETDEV_UP, "eth2"},   {NETDEV_CHANGE, "eth2"},
          {NETDEV_GOING_DOWN, "eth2"}, {NETDEV_DOWN, "eth2"}, {NETDEV_UNREGISTER, "eth2"}};
  EXPECT_EQ(r.events, want);
  // r lives on the stack; left registered, the chain would call into a dead frame.
  p.run([&] { return (long)unregister_netdevice_notifier(&r.nb); });
}

TEST_F(DevTest, SocketDeviceIoctls) {
  int fd = (int)s->socket(AF_INET, SOCK_DGRAM);
  uint64_t u = p.alloc(sizeof(struct ifreq));
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "eth0");
  p.write_mem(u, &ifr, sizeof(ifr));
  EXPECT_EQ(p.ioctl(fd, SIOCGIFINDEX, u), 0);
  EXPECT_EQ(p.get<struct ifreq>(u).ifr_ifindex, 2);
  // The name from the first request is still in process memory, so the following queries also
  // address eth0. Replies share one union, so each must be read before the next call overwrites
  // it.
  EXPECT_EQ(p.ioctl(fd, SIOCGIFMTU, u), 0);
  EXPECT_EQ(p.get<struct ifreq>(u).ifr_mtu, 1500);
  EXPECT_EQ(p.ioctl(fd, SIOCGIFHWADDR, u), 0);
  struct ifreq got = p.get<struct ifreq>(u);
  EXPECT_EQ(got.ifr_hwaddr.sa_family, ARPHRD_ETHER);
  // The test NIC's last address byte is 1 for eth0, the same address that frame uses as its
  // destination.
  EXPECT_EQ((u8)got.ifr_hwaddr.sa_data[5], 1);
  EXPECT_EQ(p.ioctl(fd, SIOCGIFFLAGS, u), 0);
  EXPECT_TRUE(p.get<struct ifreq>(u).ifr_flags & IFF_UP);
  ifr = {};
  // This request works the other way round: index in, name out.
  ifr.ifr_ifindex = 3;
  p.write_mem(u, &ifr, sizeof(ifr));
  EXPECT_EQ(p.ioctl(fd, SIOCGIFNAME, u), 0);
  EXPECT_STREQ(p.get<struct ifreq>(u).ifr_name, "eth1");
  strcpy(ifr.ifr_name, "eth1");
  // Flags without IFF_UP take the device down; the next request brings it up again.
  ifr.ifr_flags = 0;
  p.write_mem(u, &ifr, sizeof(ifr));
  EXPECT_EQ(p.ioctl(fd, SIOCSIFFLAGS, u), 0);
  EXPECT_FALSE(dev("eth1")->flags & IFF_UP);
  ifr.ifr_flags = IFF_UP;
  p.write_mem(u, &ifr, sizeof(ifr));
  EXPECT_EQ(p.ioctl(fd, SIOCSIFFLAGS, u), 0);
  strcpy(ifr.ifr_name, "nope0");
  p.write_mem(u, &ifr, sizeof(ifr));
  EXPECT_EQ(p.ioctl(fd, SIOCGIFINDEX, u), -ENODEV);
  p.drop_caps();
  strcpy(ifr.ifr_name, "eth1");
  p.write_mem(u, &ifr, sizeof(ifr));
  // The same request succeeded before the capabilities were dropped.
  EXPECT_EQ(p.ioctl(fd, SIOCSIFFLAGS, u), -EPERM);
  // An unknown request number is refused as such, whatever the caller's privileges.
  EXPECT_EQ(p.ioctl(fd, 0x12345, u), -ENOTTY);
  // Without privilege the request stops at the permission check; a privileged caller gets
  // -EOPNOTSUPP from the same device.
  EXPECT_EQ(p.ioctl(fd, SIOCDEVPRIVATE, u), -EPERM);
  p.close(fd);
}

TEST_F(DevTest, PrivateDeviceRequestsAndThirtyTwoBitCallers) {
  // Device requests work on a UNIX socket too; they are not tied to the internet family.
  int fd = (int)s->socket(AF_UNIX, SOCK_STREAM);
  uint64_t u = p.alloc(sizeof(struct ifreq));
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "eth0");
  p.write_mem(u, &ifr, sizeof(ifr));
  EXPECT_EQ(p.ioctl(fd, SIOCDEVPRIVATE, u), -EOPNOTSUPP);  // the test NIC has no private requests
  int fds[2];
  ASSERT_TRUE(s->pair(AF_UNIX, SOCK_STREAM, fds));
  EXPECT_EQ(s->send(fds[0], "abc"), 3);
  // A 32-bit caller passes a 32-bit pointer, so the result needs a low address.
  uint64_t low = p.alloc(4, true);
  EXPECT_EQ(p.syscall32(54, fds[1], FIONREAD, low), 0);  // 32-bit ioctl
  EXPECT_EQ(p.get<int>(low), 3);
  for (int f : {fd, fds[0], fds[1]}) p.close(f);
}

TEST_F(DevTest, MissingDevPutFailsTheCleanCheck) {
  // The reference is kept on purpose, so the report must list it under netdev_refs.
  struct net_device *d = (struct net_device *)p.run([] { return (long)dev_get_by_name(&init_net, "eth0"); });
  ktest::CleanReport r = Kernel::check_clean();
  EXPECT_FALSE(r.clean);
  EXPECT_NE(r.text().find("netdev_refs"), std::string::npos) << r.text();
  // Returning the reference here keeps the deliberate leak from outliving the test.
  p.run([&] {
    dev_put(d);
    return 0L;
  });
}

// Handlers record what they see and drop their reference.
struct Seen {
  bool softirq;
  std::string dev;
  int net_off;  // network header - data
  int mac_len;
  // headlen is the linear part on arrival, replaced by its size after a successful pull.
  unsigned len, headlen;
  int users;
  std::vector<u8> first4;
};
// Shared because a handler has no argument of its own to carry a result list.
static std::vector<Seen> seen;
static int handler(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *) {
  Seen s{(bool)in_softirq(),
         dev->name,
         (int)(skb_network_header(skb) - skb->data),
         skb->mac_len,
         skb->len,
         skb_headlen(skb),
         atomic_read(&skb->users),
         {}};
  // Payload may sit in page fragments, where skb->data does not reach. The pull brings four bytes
  // into the linear head, and fails if the packet is shorter, leaving first4 empty.
  if (pskb_may_pull(skb, 4)) {
    s.first4.assign(skb->data, skb->data + 4);
    s.headlen = skb_headlen(skb);
  }
  seen.push_back(s);
  // The handler owns the reference it was given, so skipping this would leave the buffer live.
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// Builds a 14-byte Ethernet header, with the type high byte first, then payload counting up from
// 0xa0. For example, frame(0x9500, 20) is 34 bytes long.
static std::vector<u8> frame(u16 type, size_t payload) {
  std::vector<u8> f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 9, (u8)(type >> 8), (u8)type};
  for (size_t i = 0; i < payload; i++) f.push_back((u8)(0xa0 + i));
  return f;
}

TEST_F(DevTest, InjectedFrameReachesHandlersInSoftirq) {
  seen.clear();
  struct packet_type pt1 = {}, pt2 = {}, other = {};
  pt1.type = pt2.type = htons(0x9500);
  pt1.func = pt2.func = other.func = handler;
  other.type = htons(0x9500);
  other.dev = dev("eth1");  // for the other device only
  struct net_device *eth0 = dev("eth0");
  p.run([&] {
    dev_add_pack(&pt1);
    dev_add_pack(&other);
    EXPECT_EQ(khost_inject_rx(eth0, frame(0x9500, 20)), 0);
    EXPECT_EQ(khost_inject_rx(eth0, frame(0x0806, 20)), 0);  // no handler: dropped
    return 0L;
  });
  // Of the two registered handlers only pt1 matches, as other is bound to eth1.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].softirq);
  EXPECT_EQ(seen[0].dev, "eth0");
  // The Ethernet header has been pulled by now: data points at the network header, and len is 34 -
  // 14 = 20.
  EXPECT_EQ(seen[0].net_off, 0);
  EXPECT_EQ(seen[0].mac_len, 14);
  EXPECT_EQ(seen[0].len, 20u);
  EXPECT_EQ(seen[0].first4, (std::vector<u8>{0xa0, 0xa1, 0xa2, 0xa3}));
  seen.clear();
  p.run([&] {
    dev_add_pack(&pt2);
    khost_rx_opts o;
    // 16 - 14 leaves two linear payload bytes, so reading four depends on the handler's pull.
    o.linear = 16;  // two payload bytes in the head, the rest in a page fragment
    EXPECT_EQ(khost_inject_rx(eth0, frame(0x9500, 20), o), 0);
    return 0L;
  });
  ASSERT_EQ(seen.size(), 2u);
  for (auto &s : seen) {
    EXPECT_EQ(s.len, 20u);
    EXPECT_GE(s.headlen, 4u);
    EXPECT_EQ(s.first4, (std::vector<u8>{0xa0, 0xa1, 0xa2, 0xa3}));
  }
  // A reference is added for the first of two handlers; the last one consumes the original, so the
  // counts run 2, then 1.
  EXPECT_EQ(seen[0].users, 2);  // each handler holds its own reference
  EXPECT_EQ(seen[1].users, 1);
  p.run([&] {
    // The packet types are locals and must leave the handler lists before the function returns.
    dev_remove_pack(&pt1);
    dev_remove_pack(&pt2);
    dev_remove_pack(&other);
    return 0L;
  });
  EXPECT_EQ(khost_skb_live(), 0);
}

TEST_F(DevTest, TransmitThroughTheTestNicCapture) {
  khost_tx_capture(true);
  int fd = (int)s->socket(AF_INET, SOCK_DGRAM);
  struct sock *sk = s->sk_of(fd);
  struct net_device *eth0 = dev("eth0");
  p.run([&] {
    int err;
    struct sk_buff *skb = sock_alloc_send_skb(sk, LL_RESERVED_SPACE(eth0) + 4, 1, &err);
    EXPECT_NE(skb, nullptr);
    // Headroom is set aside before the payload is put in, so dev_hard_header can write its 14
    // bytes in front without moving it.
    skb_reserve(skb, LL_RESERVED_SPACE(eth0));
    memcpy(skb_put(skb, 4), "ping", 4);
    static const u8 dst[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x42};
    // With no source address given, the device's own is used, which is why the expected bytes hold
    // the address ending in 1.
    EXPECT_EQ(dev_hard_header(skb, eth0, 0x9500, dst, nullptr, 4), ETH_HLEN);
    skb->dev = eth0;
    skb->protocol = htons(0x9500);
    skb->priority = 6;
    // Transmission consumes the buffer, so it is not freed here.
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    // With the send memory used up, a non-blocking allocation gives up at once.
    sk->sk_sndbuf = SOCK_MIN_SNDBUF;
    // A buffer is charged to the socket until freed. Keeping them all is what exhausts the limit;
    // freed inside the loop, they would let it run forever.
    std::vector<struct sk_buff *> held;
    struct sk_buff *b;
    while ((b = sock_alloc_send_skb(sk, 1024, 1, &err)) != nullptr) held.push_back(b);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_FALSE(held.empty());
    // Freeing returns the charge, which the final zero check on send memory relies on.
    for (auto *h : held) kfree_skb(h);
    return 0L;
  });
  // Returns the frames gathered since the first call; the refused and held buffers were never
  // queued, so there is one.
  auto cap = khost_tx_capture(true);
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0].dev, "eth0");
  EXPECT_EQ(cap[0].priority, 6u);
  EXPECT_EQ(cap[0].protocol, 0x9500);
  std::vector<u8> want = {0x02, 0, 0, 0, 0, 0x42, 0x02, 0, 0, 0, 0, 1, 0x95, 0x00, 'p', 'i', 'n', 'g'};
  EXPECT_EQ(cap[0].bytes, want);
  EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
  p.close(fd);
}
}  // namespace
