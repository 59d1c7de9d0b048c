#pragma once
// The IPv4 layer of the stand-in: receive with header checks and the netfilter hooks,
// local delivery to a counting probe, and local output through the hooks to the device.
// Left out: routing tables, forwarding, fragments, options processing, ICMP and sockets
// (the TCP and UDP models do not send packets).
#include "linux/ip.h"
#include "linux/netdevice.h"

#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

// The header checksum: zero over a header whose check field is right.
u16 ip_fast_csum(const void *iph, unsigned int ihl);
static inline void ip_send_check(struct iphdr *iph) {
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl);
}

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ip_local_deliver(struct sk_buff *skb);
// Sends a packet whose IP header is at skb->data out of skb->dev (no route lookup): fills
// tot_len and the checksum, then LOCAL_OUT, POST_ROUTING and dev_queue_xmit. 0 or the drop's
// error.
int ip_local_out(struct sk_buff *skb);
