#pragma once
// ixgbe on the board "ixgbe-sfp" (eth0 the 82598, eth1 and eth2 the two functions of the
// 82599, each with an SFP+ cage that holds the maker's module at boot): ports, the kernel
// log from a mark, and a listener of the new-SFP notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"
#include "linux/khost_sfp.h"
#include "linux/netdevice.h"
#include "linux/net.h"
#include "linux/netlink.h"
#include "net/net_namespace.h"
#include "testing/abi.h"
#include "testing/fixture.h"

class IxgbeSfpTest : public ProcessTest {
 protected:
  static constexpr unsigned NR_socket = 41, NR_recvfrom = 45, NR_bind = 49;
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.board = "ixgbe-sfp";
    return cfg;
  }
  static struct net_device *dev(int port) {
    struct net_device *d = dev_get_by_name(&init_net, ("eth" + std::to_string(port)).c_str());
    if (d) dev_put(d);
    return d;
  }
  static ixgbe::ixgbe_adapter *adapter(int port) { return (ixgbe::ixgbe_adapter *)netdev_priv(dev(port)); }
  static ixgbe::ixgbe_phy_info &phy(int port) { return adapter(port)->hw.phy; }
  // A module in the port's cage, its module event handled by the service task.
  void insert(int port, khost_sfp_module m) {
    khost_sfp_insert(port, m);
    ktest::Kernel::run_pending();
  }
  long identify(int port) {
    return p.run([&] { return (long)phy(port).ops.identify_sfp(&adapter(port)->hw); });
  }
  // Kernel log lines from the mark on.
  void mark() { mark_ = ktest::Kernel::log().size(); }
  std::vector<std::string> lines() const {
    auto log = ktest::Kernel::log();
    std::vector<std::string> out;
    for (size_t i = mark_; i < log.size(); i++) out.push_back(log[i].text);
    return out;
  }
  // A socket of protocol 22 bound to group 1: its descriptor, or the error.
  long listen(ktest::Proc &proc, uint32_t groups = 1) {
    long fd = proc.syscall(NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_SFP_NOTIFY);
    if (fd < 0) return fd;
    auto a = ktest::encode_sockaddr_nl(0, groups);
    uint64_t u = proc.alloc(a.size());
    proc.write_mem(u, a.data(), a.size());
    long r = proc.syscall(NR_bind, fd, u, a.size());
    if (r < 0) {
      proc.close((int)fd);
      return r;
    }
    return fd;
  }
  struct Notice {
    long len;
    std::vector<uint8_t> msg, from;
  };
  // The next message without waiting (len: its length or the error) with the sender's address.
  Notice receive(int fd) {
    Notice n;
    uint64_t buf = p.alloc(64), a = p.alloc(ktest::kSockaddrNlSize), l = p.alloc(4);
    p.put<int>(l, ktest::kSockaddrNlSize);
    n.len = p.syscall(NR_recvfrom, fd, buf, 64, MSG_DONTWAIT, a, l);
    if (n.len > 0) {
      n.msg.resize((size_t)n.len);
      p.read_mem(buf, n.msg.data(), n.msg.size());
      n.from.resize(ktest::kSockaddrNlSize);
      p.read_mem(a, n.from.data(), n.from.size());
    }
    return n;
  }

 private:
  size_t mark_ = 0;
};
