/*
 * A caller names an interface in ifreq and passes a single value in or out through its union,
 * which the ifr_ macros reach as if it were a plain member.
 */
#pragma once
// Interface requests and flags.
#include "linux/types.h"
#include "linux/socket.h"
#define IFNAMSIZ 16
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_LOOPBACK 0x8
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_MULTICAST 0x1000
struct ifmap_k {
  unsigned long mem_start, mem_end;
  unsigned short base_addr;
  unsigned char irq, dma, port;
};
struct ifreq {
  char ifr_name[IFNAMSIZ];
  // The members share storage, so storing one overwrites whatever another held.
  union {
    struct sockaddr ifru_addr;
    struct sockaddr ifru_hwaddr;
    short ifru_flags;
    int ifru_ivalue;
    int ifru_mtu;
    struct ifmap_k ifru_map;
    char ifru_newname[IFNAMSIZ];
    void __user *ifru_data;
  } ifr_ifru;
};
#define ifr_hwaddr ifr_ifru.ifru_hwaddr
#define ifr_flags ifr_ifru.ifru_flags
#define ifr_ifindex ifr_ifru.ifru_ivalue
#define ifr_mtu ifr_ifru.ifru_mtu
#define ifr_data ifr_ifru.ifru_data
