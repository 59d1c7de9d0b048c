// IPv4 receive: header checks, PRE_ROUTING, the local-address decision, LOCAL_IN and a
// local-delivery probe that counts packets. Addresses are assigned by tests to devices
// (no in_device, no routes); a packet for another address is dropped (no forwarding).
#include <map>
#include <mutex>
#include <set>
#include "net/ip.h"
#include "linux/init.h"
#include "linux/khost_net.h"
#include "linux/netfilter.h"
#include "net/net_namespace.h"

namespace {
// Addresses by namespace creation number and ifindex: neither is reused, so the entries
// of a device that went away never match a later one.
std::mutex addr_mu;
std::map<std::pair<unsigned int, int>, std::set<__be32>> addrs;
khost_ip_counters counters;
std::mutex counters_mu;

void count(unsigned long khost_ip_counters::*field) {
  std::lock_guard<std::mutex> g(counters_mu);
  counters.*field += 1;
}

bool is_local(struct net *net, __be32 daddr) {
  std::lock_guard<std::mutex> g(addr_mu);
  for (auto &[key, set] : addrs)
    if (key.first == net->id && set.count(daddr) && dev_get_by_index_rcu(net, key.second)) return true;
  return false;
}
}  // namespace

void khost_inet_add_addr(struct net_device *dev, __be32 addr) {
  std::lock_guard<std::mutex> g(addr_mu);
  addrs[{dev_net(dev)->id, dev->ifindex}].insert(addr);
}

khost_ip_counters khost_ip_stats(bool clear) {
  std::lock_guard<std::mutex> g(counters_mu);
  khost_ip_counters out = counters;
  if (clear) counters = {};
  return out;
}

u16 ip_fast_csum(const void *iph, unsigned int ihl) {
  const u8 *p = (const u8 *)iph;
  u32 sum = 0;
  for (unsigned int i = 0; i < ihl * 4; i += 2) sum += (u32)(p[i] | p[i + 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u16)~sum;
}

// The local-delivery probe: the packet has passed LOCAL_IN.
static int ip_local_deliver_finish(struct sk_buff *skb) {
  count(&khost_ip_counters::delivered);
  consume_skb(skb);
  return 0;
}

int ip_local_deliver(struct sk_buff *skb) {
  return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

static int ip_rcv_finish(struct sk_buff *skb) {
  rcu_read_lock();
  bool local = is_local(dev_net(skb->dev), ip_hdr(skb)->daddr);
  rcu_read_unlock();
  if (local) return ip_local_deliver(skb);
  count(&khost_ip_counters::not_local);
  kfree_skb(skb);
  return NET_RX_DROP;
}

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *) {
  const struct iphdr *iph;
  unsigned int len;
  if (skb->pkt_type == PACKET_OTHERHOST) goto drop;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return NET_RX_DROP;
  if (!pskb_may_pull(skb, sizeof(struct iphdr))) goto header_error;
  iph = ip_hdr(skb);
  if (iph->ihl < 5 || iph->version != 4) goto header_error;
  if (!pskb_may_pull(skb, iph->ihl * 4u)) goto header_error;
  iph = ip_hdr(skb);
  if (ip_fast_csum(iph, iph->ihl) != 0) goto header_error;
  len = ntohs(iph->tot_len);
  if (skb->len < len || len < iph->ihl * 4u) goto header_error;
  if (skb->len > len) {
    if (skb_linearize(skb)) goto drop;
    skb_trim(skb, len);
  }
  skb->transport_header = (u16)(skb->network_header + iph->ihl * 4);
  return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);
header_error:
  count(&khost_ip_counters::header_errors);
drop:
  kfree_skb(skb);
  return NET_RX_DROP;
}

static struct packet_type ip_packet_type = {
    .type = htons(ETH_P_IP),
    .dev = nullptr,
    .func = ip_rcv,
    .af_packet_priv = nullptr,
    .list = LIST_HEAD_INIT(ip_packet_type.list),
};

static int __init inet_rcv_init(void) {
  {
    std::lock_guard<std::mutex> g(addr_mu);
    addrs.clear();
  }
  khost_ip_stats(true);
  dev_add_pack(&ip_packet_type);
  return 0;
}
fs_initcall(inet_rcv_init);
