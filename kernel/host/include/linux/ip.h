/*
 * Overlays the IPv4 header on packet bytes; both helpers need the skb's network header position
 * set first.
 */
#pragma once
// The IPv4 header (20 bytes without options).
#include "linux/types.h"
#include "linux/skbuff.h"

struct iphdr {
  u8 ihl : 4, version : 4;  // little-endian bit order
  u8 tos;
  __be16 tot_len;
  __be16 id;
  __be16 frag_off;
  u8 ttl;
  u8 protocol;
  u16 check;
  __be32 saddr;
  __be32 daddr;
};
static_assert(sizeof(struct iphdr) == 20);

static inline struct iphdr *ip_hdr(const struct sk_buff *skb) { return (struct iphdr *)skb_network_header(skb); }
// ihl counts 32-bit words: 5 gives 20 bytes, the maximum 15 gives 60.
static inline unsigned int ip_hdrlen(const struct sk_buff *skb) { return ip_hdr(skb)->ihl * 4; }
