// IPv4 local output: LOCAL_OUT, POST_ROUTING, then the device. Left out: routes and
// neighbours (the frame goes to the device's broadcast address), fragmentation.
#include "net/ip.h"
#include "linux/netfilter.h"

static int ip_finish_output(struct sk_buff *skb) {
  struct net_device *dev = skb->dev;
  if (skb_headroom(skb) < ETH_HLEN || dev_hard_header(skb, dev, ETH_P_IP, dev->broadcast, nullptr, skb->len) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return dev_queue_xmit(skb);
}

static int ip_output(struct sk_buff *skb) {
  skb->protocol = htons(ETH_P_IP);
  return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, skb->dev, ip_finish_output);
}

int ip_local_out(struct sk_buff *skb) {
  skb_reset_network_header(skb);
  struct iphdr *iph = ip_hdr(skb);
  iph->tot_len = htons((u16)skb->len);
  ip_send_check(iph);
  return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, skb->dev, ip_output);
}
