// Ethernet headers and device set-up.
#include <cstring>
#include "linux/netdevice.h"
#include "linux/in.h"

// Builds the Ethernet header on sending and takes it off on receipt. ether_setup gives a device
// the header operations, through which eth_header puts a header in front of the payload;
// eth_type_trans does the reverse for a received frame and returns its protocol in network byte
// order.
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned len) {
  auto *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
  if (type != ETH_P_802_3 && type != ETH_P_802_2)
    eth->h_proto = htons(type);
  else
    eth->h_proto = htons(len);
  memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
  if (daddr) {
    memcpy(eth->h_dest, daddr, ETH_ALEN);
    return ETH_HLEN;
  }
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
    memset(eth->h_dest, 0, ETH_ALEN);
    return ETH_HLEN;
  }
  // The header is in place except for the destination; the negative length tells the caller so.
  return -ETH_HLEN;
}

static int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr) {
  memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
  return ETH_ALEN;
}

const struct header_ops eth_header_ops = {eth_header, eth_header_parse};

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev) {
  skb->dev = dev;
  // Recorded before the pull, because eth_hdr finds the header through this mark once the data
  // start has moved.
  skb_reset_mac_header(skb);
  skb_pull(skb, ETH_HLEN);
  struct ethhdr *eth = eth_hdr(skb);
  if (eth->h_dest[0] & 1) {
    static const unsigned char bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    skb->pkt_type = memcmp(eth->h_dest, bcast, ETH_ALEN) ? PACKET_MULTICAST : PACKET_BROADCAST;
  } else if (memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN) && !(dev->flags & IFF_LOOPBACK)) {
    skb->pkt_type = PACKET_OTHERHOST;
  }
  // Values from 1536 (0x600) up are protocol types. A smaller one, such as 46, is a frame length.
  if (ntohs(eth->h_proto) >= ETH_P_802_3_MIN) return eth->h_proto;
  return htons(ETH_P_802_2);
}

void ether_setup(struct net_device *dev) {
  dev->header_ops = &eth_header_ops;
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  memset(dev->broadcast, 0xFF, ETH_ALEN);
}

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs) {
  return alloc_netdev_mqs(sizeof_priv, "eth%d", ether_setup, txqs, rxqs);
}
