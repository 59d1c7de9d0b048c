// ixgbe's new-SFP notice, the SFP page ioctl, the MII requests, the SFP string set and the
// notice socket's life in module init and exit.
#include <cstring>

#include "drivers/net/ethernet/intel/ixgbe/tests/ixgbe_sfp_fixture.h"
#include "linux/ethtool.h"
#include "linux/khost.h"
#include "linux/khost_net.h"
#include "linux/khost_trace.h"
#include "linux/sockios.h"

namespace {
using namespace ixgbe;
using ktest::Kernel;
// Checks what user space sees of ixgbe's SFP+ support: netlink notices, device ioctls and the
// notice socket across module load and unload. The notice tests open a listener, insert a module,
// which runs the pending service work, and then read without blocking, so an empty queue shows up
// as -EAGAIN. The request tests pass encoded structures through process memory and inspect what
// comes back. The module tests boot with the driver's initcall skipped and call init and exit
// themselves, so nothing there may use a port before init.
constexpr int kPort = 1;

class IxgbeSfpNotice : public IxgbeSfpTest {
 protected:
  // Needs an empty queue on entry, since it takes the first message as the one for this port. The
  // 20 bytes are a 16-byte netlink header and the 4-byte interface index at offset 16.
  void expect_one_notice(int fd, int port) {
    Notice n = receive(fd);
    ASSERT_EQ(n.len, 20);
    EXPECT_EQ(n.msg, ktest::RecordWriter(20)
                         .bytes(0, ktest::encode_nlmsghdr(20, 0, 0x00D0, 0, 0).data(), ktest::kNlmsghdrSize)
                         .i32(16, dev(port)->ifindex)
                         .data());
    // Port id 0 marks the kernel as sender, and 1 is the mask of the group it was sent to.
    EXPECT_EQ(n.from, ktest::encode_sockaddr_nl(0, 1));
    // A second read that finds nothing proves the notice was not sent twice.
    EXPECT_EQ(receive(fd).len, -EAGAIN);
  }
  bool probe_line() const {
    for (auto &l : lines())
      if (l.find("detected SFP+: ") != std::string::npos) return true;
    return false;
  }
};

TEST_F(IxgbeSfpNotice, ASetUpModuleIsAnnouncedOnceToEachListener) {
  int fd = (int)listen(p);
  ASSERT_GE(fd, 0);
  mark();
  insert(kPort, KHOST_SFP_TOLVA);
  expect_one_notice(fd, kPort);
  EXPECT_EQ(lines(), std::vector<std::string>{"eth1: detected SFP+: 5"});
  p.run([] {  // identified again, as while searching for a module, nothing changed
    adapter(kPort)->flags2 |= IXGBE_FLAG2_SEARCH_FOR_SFP;
    ixgbe_service_event_schedule(adapter(kPort));
    return 0L;
  });
  // The read counter shows that the service task really identified the module again. Without that
  // check, the missing notice would also fit a task that never ran.
  unsigned long reads = khost_sfp_reads(kPort);
  Kernel::run_pending();
  EXPECT_GT(khost_sfp_reads(kPort), reads);
  EXPECT_EQ(receive(fd).len, -EAGAIN);
  insert(kPort, KHOST_SFP_UNSUPPORTED);
  EXPECT_EQ(receive(fd).len, -EAGAIN);
  // This module and the next one get the same sfp_type on this port, yet each swap is announced,
  // so an unchanged type alone must not suppress a notice.
  insert(kPort, KHOST_SFP_FOREIGN_SR);  // a swap, after the refused module
  expect_one_notice(fd, kPort);
  insert(kPort, KHOST_SFP_TOLVA);
  expect_one_notice(fd, kPort);
  khost_sfp_remove(kPort);
  Kernel::run_pending();
  EXPECT_EQ(receive(fd).len, -EAGAIN);
  // The same socket hears the other port too, and the interface index in the message tells them
  // apart.
  insert(2, KHOST_SFP_DA_PASSIVE);  // the other core
  expect_one_notice(fd, 2);
  p.close(fd);
}

TEST_F(IxgbeSfpNotice, TheNoticeDoesNotDependOnTheMessageLevel) {
  int fd = (int)listen(p);
  p.run([] {
    // Leaves only the driver message class on, which silences the probe line. The check that the
    // line is absent confirms the mask took effect before the notice is expected.
    adapter(kPort)->msg_enable = NETIF_MSG_DRV;
    return 0L;
  });
  mark();
  insert(kPort, KHOST_SFP_TOLVA);
  EXPECT_FALSE(probe_line());
  expect_one_notice(fd, kPort);
  p.close(fd);
}

TEST_F(IxgbeSfpNotice, WithoutListenersNoMessageIsBuilt) {
  // Counting allocations shows that the message was never built, which an empty receive queue
  // could not tell from one built and dropped.
  unsigned long calls = khost_nlmsg_new_calls();
  int fd = (int)listen(p, 0);  // a socket of the protocol in no group
  insert(kPort, KHOST_SFP_TOLVA);
  EXPECT_EQ(khost_nlmsg_new_calls(), calls);
  p.close(fd);
}

TEST_F(IxgbeSfpNotice, AFailedAllocationDropsTheNoticeWithItsLine) {
  int fd = (int)listen(p);
  mark();
  // The bare insert leaves the service task pending, so the failure can be armed before the task
  // allocates. The insert() helper would have run it already.
  khost_sfp_insert(kPort, KHOST_SFP_TOLVA);
  Kernel::fail_nth("slab:skbuff_head_cache", 1);
  Kernel::run_pending();
  // Read before fail_clear, and needed because a failure that never fired would make the test
  // meaningless.
  bool hit = Kernel::injected();
  Kernel::fail_clear();
  EXPECT_TRUE(hit);
  EXPECT_EQ(lines(), (std::vector<std::string>{"eth1: detected SFP+: 5", "ixgbe_notify_new_sfp: skb alloc failure"}));
  EXPECT_TRUE(Kernel::logged("ixgbe_notify_new_sfp: skb alloc failure", 3));
  EXPECT_EQ(receive(fd).len, -EAGAIN);
  p.close(fd);
}

TEST_F(IxgbeSfpNotice, JoiningTheGroupNeedsNetAdmin) {
  // A forked child gives up its capabilities, so the main process keeps its own.
  ktest::Proc q = p.fork();
  q.drop_caps();
  EXPECT_EQ(listen(q), -EPERM);
  q.exit(0);
  p.wait(q.pid());
}

// Device ioctls need some socket to travel through and find the interface by the name in the
// request, so a plain datagram socket serves all the tests here.
class IxgbeSfpRequests : public IxgbeSfpTest {
 protected:
  void SetUp() override {
    IxgbeSfpTest::SetUp();
    fd = (int)p.syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  }
  void TearDown() override {
    p.close(fd);
    IxgbeSfpTest::TearDown();
  }
  // Copies the request back even after an error, so the caller's vector holds whatever the kernel
  // left there.
  long ioctl(unsigned cmd, std::vector<uint8_t> *ifr) {
    uint64_t u = p.alloc(ifr->size());
    p.write_mem(u, ifr->data(), ifr->size());
    long r = p.ioctl(fd, cmd, u);
    p.read_mem(u, ifr->data(), ifr->size());
    return r;
  }
  // SIOCETHTOOL on eth1 with the request; the request as it came back.
  long ethtool(std::vector<uint8_t> *req) {
    // Two buffers are in play: the ifreq carries only this address, so the request itself has to
    // be written and read back separately.
    uint64_t data = p.alloc(req->size());
    p.write_mem(data, req->data(), req->size());
    auto ifr = ktest::encode_ifreq_data("eth1", data);
    long r = ioctl(SIOCETHTOOL, &ifr);
    p.read_mem(data, req->data(), req->size());
    return r;
  }
  int fd = -1;
};

TEST_F(IxgbeSfpRequests, ThePrivateRequestGivesBothPages) {
  uint64_t out = p.alloc(512);
  auto ifr = ktest::encode_ifreq_data("eth1", out);
  ASSERT_EQ(ioctl(SIOCDEVPRIVATE, &ifr), 0);
  std::vector<uint8_t> got(512), want(512);
  p.read_mem(out, got.data(), 512);
  // Builds the expected 512 bytes in the order the ioctl delivers them: the 0xA0 page in the first
  // 256, the 0xA2 page after it.
  khost_sfp_pages(kPort, want.data(), want.data() + 256);  // the maker's module since boot
  EXPECT_EQ(got, want);
  ifr = ktest::encode_ifreq_data("eth1", 0x10);
  EXPECT_EQ(ioctl(SIOCDEVPRIVATE, &ifr), -EFAULT);
  ifr = ktest::encode_ifreq_data("eth1", out);
  EXPECT_EQ(ioctl(SIOCDEVPRIVATE + 1, &ifr), -EOPNOTSUPP);
  EXPECT_EQ(ioctl(SIOCGMIIPHY, &ifr), -EOPNOTSUPP);
}

TEST_F(IxgbeSfpRequests, MiiRequestsReachThePhyRegisters) {
  constexpr uint16_t kPmaPmd = 0x8000 | 1;  // clause 45: port 0, device 1
  auto ifr = ktest::encode_ifreq_mii("eth1", kPmaPmd, 2);
  ASSERT_EQ(ioctl(SIOCGMIIREG, &ifr), 0);
  EXPECT_EQ(ktest::RecordReader(ifr).u16(ktest::kMiiValOut), 0x0141);
  ifr = ktest::encode_ifreq_mii("eth1", kPmaPmd, 0x20, 0xBEEF);
  ASSERT_EQ(ioctl(SIOCSMIIREG, &ifr), 0);
  // A fresh request without the value, so 0xBEEF can only come back from the register and not from
  // the earlier buffer.
  ifr = ktest::encode_ifreq_mii("eth1", kPmaPmd, 0x20);
  ASSERT_EQ(ioctl(SIOCGMIIREG, &ifr), 0);
  EXPECT_EQ(ktest::RecordReader(ifr).u16(ktest::kMiiValOut), 0xBEEF);
  // The port sits above the five device bits: 0x8000 | 3 << 5 | 1 is 0x8061.
  ifr = ktest::encode_ifreq_mii("eth1", 0x8000 | 3 << 5 | 1, 2);  // no PHY at port 3
  EXPECT_EQ(ioctl(SIOCGMIIREG, &ifr), -EINVAL);
  // Comes last because the process stays without capabilities for the rest of the test. Even a
  // register read is refused then.
  p.drop_caps();
  ifr = ktest::encode_ifreq_mii("eth1", kPmaPmd, 2);
  EXPECT_EQ(ioctl(SIOCGMIIREG, &ifr), -EPERM);
}

TEST_F(IxgbeSfpRequests, TheSfpStringSetHoldsSixStrings) {
  auto info = ktest::encode_ethtool_sset_info(1u << ETH_SS_SFP_INFO | 1u << ETH_SS_FEATURES | 1u << 4, 3);
  ASSERT_EQ(ethtool(&info), 0);
  ktest::RecordReader r(info);
  // The reply mask keeps just these two sets, and their counts follow it packed: 6 at offset 16
  // and 15 at offset 20.
  EXPECT_EQ(r.u64(8), 1u << ETH_SS_SFP_INFO | 1u << ETH_SS_FEATURES);
  EXPECT_EQ(r.u32(16), 6u);
  EXPECT_EQ(r.u32(20), 15u);
  auto req = ktest::encode_ethtool_gstrings(ETH_SS_SFP_INFO, 6);
  ASSERT_EQ(ethtool(&req), 0);
  EXPECT_EQ(ktest::RecordReader(req).u32(8), 6u);
  // Strings are fixed 32-byte slots after a 12-byte header, so string 2 starts at 12 + 64 = 76.
  auto str = [&](int i) { return std::string((const char *)req.data() + 12 + 32 * i, 32); };
  auto text = [](const std::string &s) { return std::string(s.c_str()); };
  EXPECT_EQ(text(str(0)), std::to_string(ixgbe_phy_sfp_unknown));
  EXPECT_EQ(text(str(1)), std::to_string(ixgbe_sfp_type_srlr_core0));
  u8 a0[256], a2[256];
  khost_sfp_pages(kPort, a0, a2);
  // Compared over the full slot and not as text, since the serial is 16 raw page bytes and the
  // other 16 must be zero.
  EXPECT_EQ(str(2), std::string((const char *)a0 + 68, 16) + std::string(16, '\0'));
  EXPECT_EQ(text(str(3)), "TOLVA   ");
  EXPECT_EQ(text(str(4)), "TLV-10SR");
  EXPECT_EQ(text(str(5)), "0103");
  req = ktest::encode_ethtool_gstrings(ETH_SS_FEATURES, 15);  // answered by the core
  ASSERT_EQ(ethtool(&req), 0);
  EXPECT_STREQ((const char *)req.data() + 12, "tx-scatter-gather");
  req = ktest::encode_ethtool_gstrings(ETH_SS_TEST, 5);
  ASSERT_EQ(ethtool(&req), 0);
  EXPECT_EQ(ktest::RecordReader(req).u32(8), 5u);
}

// Booted without the driver's initcall: the test runs module init and exit itself.
class IxgbeSfpModule : public IxgbeSfpTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = IxgbeSfpTest::boot_config();
    cfg.initcalls_skip = {"ixgbe_init_module"};
    return cfg;
  }
  long init() {
    return p.run([] { return (long)ixgbe_init_module(); });
  }
  void exit() {
    p.run([] {
      ixgbe_exit_module();
      return 0L;
    });
  }
};

TEST_F(IxgbeSfpModule, TheSocketComesAfterTheRegistrationAndGoesBeforeIt) {
  // This error means no kernel socket is registered for the protocol, so the same check before
  // init and after exit brackets the socket's life.
  EXPECT_EQ(listen(p), -EPROTONOSUPPORT);
  ASSERT_EQ(init(), 0);
  EXPECT_NE(dev(kPort), nullptr);
  int fd = (int)listen(p);
  ASSERT_GE(fd, 0);
  insert(kPort, KHOST_SFP_TOLVA);
  Notice n = receive(fd);
  EXPECT_EQ(n.len, 20);
  p.close(fd);
  exit();
  EXPECT_EQ(dev(kPort), nullptr);
  // The socket exists only while the driver is registered: it is created after registration and
  // deleted before unregistration.
  EXPECT_EQ(khost_trace_expect_sequence(&sfp_nl_sock, {"pci_register_driver", "ixgbe_sfp_netlink_create",
                                                       "ixgbe_sfp_netlink_delete", "pci_unregister_driver"}),
            "");
  EXPECT_EQ(listen(p), -EPROTONOSUPPORT);
}

TEST_F(IxgbeSfpModule, WithoutItsSocketTheDriverLoadsAndSendsNothing) {
  // Makes the socket creation fail during init, which must still return 0 and leave sfp_nl_sock
  // null.
  Kernel::fail_nth("netlink", 1);
  EXPECT_EQ(init(), 0);
  Kernel::fail_clear();
  EXPECT_EQ(sfp_nl_sock, nullptr);
  EXPECT_EQ(listen(p), -EPROTONOSUPPORT);
  unsigned long calls = khost_nlmsg_new_calls();
  insert(kPort, KHOST_SFP_TOLVA);
  EXPECT_EQ(khost_nlmsg_new_calls(), calls);
  // Identification still fills in the module data; only the notice is lost.
  EXPECT_STREQ(phy(kPort).sfp_pid, "TLV-10SR");
  exit();
  EXPECT_EQ(
      khost_trace_expect_sequence(&sfp_nl_sock, {"pci_register_driver", "no netlink socket", "pci_unregister_driver"}),
      "");
}
}  // namespace
