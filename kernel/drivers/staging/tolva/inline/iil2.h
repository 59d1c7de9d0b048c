#pragma once
// The inline ports: the per-port record every network device carries while the module is
// loaded, the table of pair ports by ifindex, and the ioctl handler.
#include "linux/compiler.h"
#include "linux/types.h"

struct net_device;

// Hung on net_device.inline_port; allocated zeroed.
struct inline_bridge_port {
  struct net_device *dev;       // the port itself (pair ports)
  struct net_device *otherdev;  // the other port of the pair
  int devtype;                  // 1 port of an inline pair, 2 any other device
  int devmode;                  // 1 when made; the NIC mode once set
  int slot;
  int group;
  int lanwan;      // 2 the WAN port (the pair's master), 1 the LAN port, 0 others
  int inlinemode;  // 0 bypass, non-zero intercepting
  int bptimeout;   // bypass watchdog time-out of the pair, seconds
  int flags;
  unsigned long bring_up_timeout;
  u64 received, intercepted, dropped, bridged, looped2native;
  u32 numflows;
  u64 forwarded;
};

#define INLINE_DEVTYPE_PAIR 1
#define INLINE_DEVTYPE_OTHER 2
#define INLINE_LANWAN_LAN 1
#define INLINE_LANWAN_WAN 2

// Pair ports by ifindex; entry 0 is never used, lookups take 1 to 31.
#define INLINE_IFARR_SIZE 32
extern struct net_device *inlineifarr[INLINE_IFARR_SIZE];
extern int iil2_debug;

// The entry at ifindex, or with getmaster its pair's WAN port; null when there is none.
struct net_device *iil2_get_dev_by_index(int ifindex, int getmaster);
int iil2_ioctl_handler(unsigned int cmd, void __user *arg);
// The pair of master and its slave at ifindex s: 0, or -1 after the failure line.
int iil2_build_pair(struct net_device *master, int s);
