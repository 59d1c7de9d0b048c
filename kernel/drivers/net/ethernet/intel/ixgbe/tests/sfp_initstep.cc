// The sfp step: on the ixgbe-sfp board, the maker's module on the 82599's first port: its
// vendor name, product and version ids, the new-SFP notice a listener gets when the module is
// set up again, and the port's SFP string set. Other boards skip it.
#include <cstdio>
#include <cstring>

#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"
#include "linux/khost_board.h"
#include "linux/khost_sfp.h"
#include "linux/net.h"
#include "linux/netlink.h"
#include "linux/sockios.h"
#include "net/net_namespace.h"
#include "testing/abi.h"
#include "testing/init_steps.h"

namespace {
constexpr unsigned NR_socket = 41, NR_recvfrom = 45, NR_bind = 49;
constexpr int kPort = 1;

// Raw bytes as text, \xNN for those that are not printable ASCII.
std::string escaped(const std::string &raw) {
  std::string s;
  char b[8];
  for (unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7f) {
      s += (char)c;
    } else {
      snprintf(b, sizeof(b), "\\x%02x", c);
      s += b;
    }
  }
  return s;
}

// The six strings of set 3 through SIOCETHTOOL.
std::vector<std::string> sfp_strings(ktest::Proc &init, int fd, const char *dev) {
  auto req = ktest::encode_ethtool_gstrings(3, 6);
  uint64_t data = init.alloc(req.size());
  init.write_mem(data, req.data(), req.size());
  auto ifr = ktest::encode_ifreq_data(dev, data);
  uint64_t u = init.alloc(ifr.size());
  init.write_mem(u, ifr.data(), ifr.size());
  if (init.ioctl(fd, SIOCETHTOOL, u)) return {};
  init.read_mem(data, req.data(), req.size());
  std::vector<std::string> out;
  for (int i = 0; i < 6; i++) {
    const char *s = (const char *)req.data() + 12 + 32 * i;
    out.push_back(i == 2 ? std::string(s, 16) : std::string(s, strnlen(s, 32)));
  }
  return out;
}

ktest::InitStepRegistrar sfp("sfp", [](ktest::Proc &init, const auto &say) -> std::string {
  if (khost_board_name() != "ixgbe-sfp") {
    say("no ixgbe-sfp board: skipped");
    return "";
  }
  struct net_device *dev = dev_get_by_name(&init_net, "eth1");
  if (!dev) return "no eth1";
  int ifindex = dev->ifindex;
  const ixgbe::ixgbe_phy_info &phy = ((ixgbe::ixgbe_adapter *)netdev_priv(dev))->hw.phy;
  say(std::string("eth1: vendor \"") + phy.sfp_vendor_name + "\", pid \"" + phy.sfp_pid + "\", vid \"" + phy.sfp_vid +
      "\"");
  dev_put(dev);

  long nl = init.syscall(NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_SFP_NOTIFY);
  if (nl < 0) return "netlink socket: " + std::to_string(nl);
  auto addr = ktest::encode_sockaddr_nl(0, 1);
  uint64_t a = init.alloc(addr.size());
  init.write_mem(a, addr.data(), addr.size());
  if (long r = init.syscall(NR_bind, nl, a, addr.size())) return "bind to group 1: " + std::to_string(r);
  khost_sfp_insert(kPort, KHOST_SFP_TOLVA);  // the module is seated again
  ktest::Kernel::run_pending();
  uint64_t buf = init.alloc(64), from = init.alloc(12), len = init.alloc(4);
  init.put<int>(len, 12);
  long n = init.syscall(NR_recvfrom, nl, buf, 64, MSG_DONTWAIT, from, len);
  if (n != 20) return "notice: " + std::to_string(n);
  std::vector<uint8_t> msg(20), sender(12);
  init.read_mem(buf, msg.data(), 20);
  init.read_mem(from, sender.data(), 12);
  ktest::RecordReader m(msg), s(sender);
  char line[160];
  snprintf(line, sizeof(line), "notice: len %u type %u flags 0x%04x seq %u pid %u ifindex %d, from pid %u groups %u",
           m.u32(0), m.u16(4), m.u16(6), m.u32(8), m.u32(12), m.i32(16), s.u32(4), s.u32(8));
  say(line);
  init.close((int)nl);
  if (m.i32(16) != ifindex) return "the notice names ifindex " + std::to_string(m.i32(16));

  int fd = (int)init.syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  auto strings = sfp_strings(init, fd, "eth1");
  init.close(fd);
  if (strings.size() != 6) return "no SFP string set";
  say("set 3: phy type " + strings[0] + ", sfp type " + strings[1] + ", serial \"" + escaped(strings[2]) +
      "\", vendor \"" + strings[3] + "\", pid \"" + strings[4] + "\", vid \"" + strings[5] + "\"");
  return "";
});
}  // namespace
