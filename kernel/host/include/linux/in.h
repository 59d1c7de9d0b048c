/*
 * Lays out IPv4 and IPv6 socket addresses and swaps integers between a little-endian host and the
 * big-endian order of their fields.
 */
#pragma once
// IPv4 and IPv6 socket addresses.
#include "linux/types.h"
#include "linux/socket.h"

#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41
#define IPPROTO_RAW 255

struct in_addr {
  __be32 s_addr;
};
struct sockaddr_in {
  sa_family_t sin_family;
  __be16 sin_port;
  struct in_addr sin_addr;
  unsigned char __pad[8];
};
struct in6_addr {
  u8 s6_addr[16];
};
struct sockaddr_in6 {
  sa_family_t sin6_family;
  __be16 sin6_port;
  __be32 sin6_flowinfo;
  struct in6_addr sin6_addr;
  u32 sin6_scope_id;
};
#define INADDR_ANY 0u
// In host order, so it needs htonl before it goes into s_addr.
#define INADDR_LOOPBACK 0x7f000001u

// The shift happens in int and the cast drops the excess: 0x1234 gives 0x123412, cut to 0x3412.
static inline u16 khost_bswap16(u16 v) { return (u16)((v << 8) | (v >> 8)); }
static inline u32 khost_bswap32(u32 v) { return __builtin_bswap32(v); }
#define htons(x) khost_bswap16((u16)(x))
#define ntohs(x) khost_bswap16((u16)(x))
#define htonl(x) khost_bswap32((u32)(x))
#define ntohl(x) khost_bswap32((u32)(x))
#define cpu_to_be16 htons
#define be16_to_cpu ntohs
#define cpu_to_be32 htonl
#define be32_to_cpu ntohl
