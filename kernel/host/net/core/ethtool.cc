// ethtool requests of SIOCETHTOOL: the sizes and strings of string sets. The features set is
// answered here from a short list of names; every other command is not offered.
#include <cstring>
#include "linux/ethtool.h"
#include "linux/netdevice.h"
#include "linux/slab.h"
#include "linux/uaccess.h"

namespace {
// Answers two queries about a device's string sets: how many strings the asked-for sets hold, and
// the strings of one set. dev_ethtool finds the device by name, reads the command word and picks
// the handler. Both handlers get their sizes from get_sset_count, which serves the features set
// from the table here and passes other sets to the driver's ethtool_ops. A reply is the request
// header, updated and copied back in place, followed directly by its array.
constexpr const char *netdev_features_strings[] = {
    "tx-scatter-gather",
    "tx-checksum-ipv4",
    "tx-checksum-ip-generic",
    "tx-checksum-ipv6",
    "highdma",
    "tx-scatter-gather-fraglist",
    "tx-vlan-hw-insert",
    "rx-vlan-hw-parse",
    "rx-vlan-filter",
    "vlan-challenged",
    "tx-generic-segmentation",
    "tx-lockless",
    "netns-local",
    "rx-gro",
    "rx-lro",
};
// 15 for the table above; the position of a name is its string index.
constexpr int kFeatureCount = sizeof(netdev_features_strings) / sizeof(netdev_features_strings[0]);

int get_sset_count(struct net_device *dev, int sset) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (sset == ETH_SS_FEATURES) return kFeatureCount;
  // Both callbacks must be set, so once this gives a count, ethtool_get_strings can call
  // get_strings without testing the pointer again.
  if (ops && ops->get_sset_count && ops->get_strings) return ops->get_sset_count(dev, sset);
  return -EOPNOTSUPP;
}

int ethtool_get_sset_info(struct net_device *dev, u8 __user *useraddr) {
  struct ethtool_sset_info info;
  if (copy_from_user(&info, useraddr, sizeof(info))) return -EFAULT;
  u64 mask = info.sset_mask;
  // The mask is rebuilt from the sets that answered and counts is packed in bit order: asking for
  // bits 1 and 4 when only 4 is known returns mask 0x10 and one count, in counts[0].
  info.sset_mask = 0;
  u32 counts[64];
  int n = 0;
  for (int i = 0; i < 64; i++) {
    if (!(mask & (1ULL << i))) continue;
    int rc = get_sset_count(dev, i);
    if (rc < 0) continue;
    info.sset_mask |= 1ULL << i;
    counts[n++] = (u32)rc;
  }
  if (copy_to_user(useraddr, &info, sizeof(info))) return -EFAULT;
  if (copy_to_user(useraddr + sizeof(info), counts, sizeof(u32) * (size_t)n)) return -EFAULT;
  return 0;
}

int ethtool_get_strings(struct net_device *dev, u8 __user *useraddr) {
  struct ethtool_gstrings gstrings;
  if (copy_from_user(&gstrings, useraddr, sizeof(gstrings))) return -EFAULT;
  int ret = get_sset_count(dev, (int)gstrings.string_set);
  if (ret < 0) return ret;
  gstrings.len = (u32)ret;
  size_t bytes = (size_t)gstrings.len * ETH_GSTRING_LEN;
  // An empty set still allocates one byte. Zeroing matters because the whole block goes to user
  // space, including the slots a driver leaves unfilled.
  u8 *data = (u8 *)kzalloc(bytes ? bytes : 1, GFP_USER);
  if (!data) return -ENOMEM;
  if (gstrings.string_set == ETH_SS_FEATURES)
    for (int i = 0; i < kFeatureCount; i++)
      strncpy((char *)data + i * ETH_GSTRING_LEN, netdev_features_strings[i], ETH_GSTRING_LEN);
  else
    dev->ethtool_ops->get_strings(dev, gstrings.string_set, data);
  ret = 0;
  if (copy_to_user(useraddr, &gstrings, sizeof(gstrings)) || copy_to_user(useraddr + sizeof(gstrings), data, bytes))
    ret = -EFAULT;
  kfree(data);
  return ret;
}
}  // namespace

int dev_ethtool(struct net *net, struct ifreq *ifr) {
  struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
  if (!dev) return -ENODEV;
  auto *useraddr = (u8 __user *)ifr->ifr_data;
  u32 ethcmd;
  // The command is the first word of both request structs, so it is read alone here and the
  // handler copies its full struct from the same address.
  if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd))) return -EFAULT;
  switch (ethcmd) {  // both are queries: no capability needed
    case ETHTOOL_GSSET_INFO:
      return ethtool_get_sset_info(dev, useraddr);
    case ETHTOOL_GSTRINGS:
      return ethtool_get_strings(dev, useraddr);
    default:
      return -EOPNOTSUPP;
  }
}
