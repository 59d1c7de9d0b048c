// ixgbe ethtool operations: the names of the self-tests and statistics, and the port's SFP
// module strings. Only the string sets are offered.
#define KBUILD_MODNAME "ixgbe"
#include <cstdio>
#include <cstring>

#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"
#include "linux/ethtool.h"
#include "linux/netdevice.h"

namespace ixgbe {
namespace {
constexpr const char *ixgbe_gstrings_test[] = {"Register test  (offline)", "Eeprom test    (offline)",
                                               "Interrupt test (offline)", "Loopback test  (offline)",
                                               "Link test   (on/offline)"};
constexpr const char *ixgbe_gstrings_stats[] = {"rx_packets", "tx_packets", "rx_bytes",
                                                "tx_bytes",   "rx_dropped", "tx_dropped"};
template <size_t N>
constexpr int count_of(const char *const (&)[N]) {
  return (int)N;
}
/* zent: the SFP module set holds six strings */
constexpr int IXGBE_SFP_INFO_LEN = 6;

void copy_strings(u8 *data, const char *const *names, int n) {
  for (int i = 0; i < n; i++) strncpy((char *)data + i * ETH_GSTRING_LEN, names[i], ETH_GSTRING_LEN);
}

int ixgbe_get_sset_count(struct net_device *, int sset) {
  switch (sset) {
    case ETH_SS_TEST:
      return count_of(ixgbe_gstrings_test);
    case ETH_SS_STATS:
      return count_of(ixgbe_gstrings_stats);
    /* zent: the SFP module set */
    case ETH_SS_SFP_INFO:
      return IXGBE_SFP_INFO_LEN;
    default:
      return -EOPNOTSUPP;
  }
}

void ixgbe_get_strings(struct net_device *netdev, u32 stringset, u8 *data) {
  auto *adapter = (struct ixgbe_adapter *)netdev_priv(netdev);
  switch (stringset) {
    case ETH_SS_TEST:
      copy_strings(data, ixgbe_gstrings_test, count_of(ixgbe_gstrings_test));
      break;
    case ETH_SS_STATS:
      copy_strings(data, ixgbe_gstrings_stats, count_of(ixgbe_gstrings_stats));
      break;
    /* zent: PHY type, SFP type, serial, vendor name, product id and version id */
    case ETH_SS_SFP_INFO: {
      const struct ixgbe_phy_info *phy = &adapter->hw.phy;
      char *p = (char *)data;
      snprintf(p, ETH_GSTRING_LEN, "%d", (int)phy->type);
      snprintf(p + ETH_GSTRING_LEN, ETH_GSTRING_LEN, "%d", (int)phy->sfp_type);
      memset(p + 2 * ETH_GSTRING_LEN, 0, ETH_GSTRING_LEN);
      memcpy(p + 2 * ETH_GSTRING_LEN, phy->sfp_serial, sizeof(phy->sfp_serial));  // raw, not terminated
      strncpy(p + 3 * ETH_GSTRING_LEN, phy->sfp_vendor_name, ETH_GSTRING_LEN);
      strncpy(p + 4 * ETH_GSTRING_LEN, phy->sfp_pid, ETH_GSTRING_LEN);
      strncpy(p + 5 * ETH_GSTRING_LEN, phy->sfp_vid, ETH_GSTRING_LEN);
      break;
    }
      /* zent end */
  }
}

const struct ethtool_ops ixgbe_ethtool_ops = {
    .get_strings = ixgbe_get_strings,
    .get_sset_count = ixgbe_get_sset_count,
};
}  // namespace

void ixgbe_set_ethtool_ops(struct net_device *netdev) { netdev->ethtool_ops = &ixgbe_ethtool_ops; }
}  // namespace ixgbe
