#pragma once
// ethtool: the string-set requests and a driver's ethtool operations. Only GSSET_INFO and
// GSTRINGS are served; the features set is the core's own short list.
#include "linux/types.h"

#define ETHTOOL_GSTRINGS 0x0000001b    // the strings of a set
#define ETHTOOL_GSSET_INFO 0x00000037  // the sizes of sets

#define ETH_GSTRING_LEN 32
// String sets. In this kernel set 3 holds a port's SFP module data and the features set moved
// from 4 to 5; the appliance's programs ask for these numbers.
enum ethtool_stringset {
  ETH_SS_TEST = 0,
  ETH_SS_STATS = 1,
  ETH_SS_PRIV_FLAGS = 2,
  ETH_SS_SFP_INFO = 3,
  ETH_SS_FEATURES = 5,
};

struct ethtool_gstrings {
  u32 cmd;
  u32 string_set;
  u32 len;  // strings, each ETH_GSTRING_LEN bytes
  u8 data[];
};
static_assert(sizeof(struct ethtool_gstrings) == 12);

struct ethtool_sset_info {
  u32 cmd;
  u32 reserved;
  u64 sset_mask;  // in: the sets asked for; out: those the device has
  u32 data[];     // a count per set in the out mask, lowest first
};
static_assert(sizeof(struct ethtool_sset_info) == 16);

struct net_device;
struct ethtool_ops {
  void (*get_strings)(struct net_device *dev, u32 stringset, u8 *data) = nullptr;
  int (*get_sset_count)(struct net_device *dev, int sset) = nullptr;
};

struct net;
struct ifreq;
// SIOCETHTOOL: the request at ifr_data.
int dev_ethtool(struct net *net, struct ifreq *ifr);
