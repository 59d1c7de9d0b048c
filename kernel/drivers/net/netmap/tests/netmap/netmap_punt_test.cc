// netmap's host rings meet the punt handler: a punt frame written into the host transmit ring
// reaches a punt client, and a punt socket's send on the interface lands in the host receive
// ring while the interface is in netmap mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/net/netmap/tests/netmap/netmap_fixture.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "drivers/staging/tolva/kqueue/tests/common/punt_abi.h"
#include "drivers/staging/tolva/kqueue/tests/envoy/envoy_af_probe.h"
#include "linux/khost_net.h"
#include "linux/netdevice.h"

namespace {

constexpr unsigned NR_socket = 41, NR_sendto = 44, NR_recvfrom = 45, NR_setsockopt = 54;
constexpr int SOCK_SEQPACKET_ = 5;

class NetmapPunt : public NetmapDevTest {
 protected:
  long punt_socket() {
    long fd = p.syscall(NR_socket, AF_ENVOY, SOCK_SEQPACKET_, ENVOY_PROTO_PUNT);
    if (fd < 0) return fd;
    uint64_t req = p.alloc(PUNT_REQUEST_SIZE);
    auto b = punt::encode(punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)}));
    p.write_mem(req, b.data(), b.size());
    EXPECT_EQ(p.ioctl((int)fd, PUNT_IOCTL_SET, req), 0);
    uint64_t v = p.alloc(4);
    p.put<int32_t>(v, 5);
    EXPECT_EQ(p.syscall(NR_setsockopt, fd, SOL_ENVOY, PUNT_OPT_REASON, v, 4), 0);
    return fd;
  }
};

TEST_F(NetmapPunt, HostRingsAndPuntSockets) {
  ASSERT_EQ(attach("eth0"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth0", 1024, nmt::SW_RING);
  int fd = (int)punt_socket();
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> f(12);
  k([&] {
    memcpy(f.data(), dev("eth0")->dev_addr, 6);
    memcpy(f.data() + 6, dev("eth0")->dev_addr, 6);
    return 0L;
  });

  // User space to the stack: the punt client gets the payload.
  auto body = punt::punt_body(5, 100);
  f.push_back(ETH_P_PUNT >> 8);
  f.push_back(ETH_P_PUNT & 0xff);
  f.insert(f.end(), body.begin(), body.end());
  ASSERT_EQ(u.put_frames(true, 1, {f}), 1u);
  ASSERT_EQ(u.txsync(), 0);
  ktest::Kernel::run_pending();
  int64_t st[3];
  EXPECT_EQ(k([&] { return envaf_read_filter(fd, 0, st); }), 1);
  EXPECT_EQ(st[0], 100);
  uint64_t buf = p.alloc(4096);
  p.put<int32_t>(buf, 1);  // the frame limit word
  long n = p.syscall(NR_recvfrom, fd, buf, 200, 0, 0, 0);
  ASSERT_EQ(n, 100);
  std::vector<uint8_t> got(n);
  p.read_mem(buf, got.data(), n);
  EXPECT_EQ(got, std::vector<uint8_t>(body.begin() + 4, body.end()));

  // The punt socket's send: the stack transmits on eth0, netmap takes it to the host ring.
  auto msg = punt::punt_body(3, 40);
  p.write_mem(buf, msg.data(), msg.size());
  ASSERT_EQ(p.syscall(NR_sendto, fd, buf, msg.size(), 0, 0, 0), (long)msg.size());
  ASSERT_EQ(u.rxsync(), 0);
  auto frames = u.take_frames(false, 1);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 14 + msg.size());
  EXPECT_EQ(frames[0][12], 0x95);
  EXPECT_EQ(frames[0][13], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(frames[0].begin() + 14, frames[0].end()), msg);
  EXPECT_TRUE(khost_tx_capture().empty());  // nothing reached the NIC
  p.close(fd);
}

}  // namespace
