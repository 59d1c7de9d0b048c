// The road of one event through kqueue and kevent: a punt client's read filter fires when
// a frame of its reason arrives, and its variants; envoy read filters through kevent.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "envoy_af_probe.h"
#include "common/envoy_probe.h"
#include "common/kqueue_abi.h"
#include "common/punt_abi.h"
#include "testing/fixture.h"

using ktest::Proc;

namespace {
enum : unsigned { NR_socket = 41, NR_recvfrom = 45, NR_socketpair = 53, NR_setsockopt = 54 };
constexpr int SOCK_SEQPACKET_ = 5, SOL_SOCKET_ = 1;
}  // namespace

// Fixture for tests that drive real envoy sockets through kevent in one process, p. SetUp
// registers the protocols and raises the network devices before any socket is made. Each test then
// makes sockets, puts a filter on the shared kqueue kq, causes something to happen and polls kq
// with collect(). TearDown goes the other way: descriptors first, then devices and protocols, so
// no socket from fds is still open when its protocol goes.
class EnvoyKevent : public ProcessTest {
 protected:
  EnvoyKevent() : ProcessTest("road") {}
  void SetUp() override {
    ProcessTest::SetUp();
    p.run([] {
      envaf_register_protocols();
      envaf_netdevs_up();
      return 0L;
    });
    buf = p.alloc(4096);
    req = p.alloc(PUNT_REQUEST_SIZE);
    kq = (int)kqt::kqueue(p);
    ASSERT_GE(kq, 0);
  }
  void TearDown() override {
    for (int fd : fds) p.close(fd);
    p.close(kq);
    p.run([] {
      envaf_netdevs_down();
      envaf_unregister_protocols();
      return 0L;
    });
    ProcessTest::TearDown();
  }
  int sock(int proto) {
    int fd = (int)p.syscall(NR_socket, AF_ENVOY, SOCK_SEQPACKET_, proto);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  // The option value travels by user address, so it is first stored in four freshly allocated
  // bytes of p.
  long setopt(int fd, int level, int opt, int32_t v) {
    uint64_t a = p.alloc(4);
    p.put<int32_t>(a, v);
    return p.syscall(NR_setsockopt, fd, level, opt, a, 4);
  }
  // Every call encodes its request into the one user buffer at req and decodes the same bytes
  // afterwards. The copy back happens whatever rc is, so *out is filled even when the ioctl
  // failed.
  long ioctl(int fd, unsigned cmd, const punt::Request &r, punt::Request *out = nullptr) {
    auto b = punt::encode(r);
    p.write_mem(req, b.data(), b.size());
    long rc = p.ioctl(fd, cmd, req);
    p.read_mem(req, b.data(), b.size());
    if (out) *out = punt::decode(b);
    return rc;
  }
  kqt::Result add_read(int fd) {
    kqt::Call c;
    c.changes = {kqt::kev((uint64_t)fd, EVFILT_READ, EV_ADD)};
    return kqt::kevent(p, kq, c);
  }
  // The zero timeout makes this a poll: a ret of 0 means nothing was ready at that moment, and the
  // test never blocks.
  kqt::Result collect() {
    kqt::Call c;
    c.nevents = 4;
    c.timeout_ms = 0;
    return kqt::kevent(p, kq, c);
  }
  long inject(int ifindex, const std::vector<uint8_t> &body) {
    return p.run([&] { return envaf_inject(ifindex, ETH_P_PUNT, body.data(), body.size()); });
  }
  int kq = -1;
  uint64_t buf = 0, req = 0;
  std::vector<int> fds;
};

TEST_F(EnvoyKevent, RoadOfOneEvent) {
  // Only socket a is put on the kqueue, so a frame for reason 6 reaches b and still yields no
  // event. delivered is what a read on a returns: a byte count or a negative errno.
  struct {
    const char *what;
    bool configure;
    int ifindex;
    uint16_t reason;
    int events;  // for the reason-5 socket
    long delivered;
    int counter;  // raised besides counter 0, -1 none
  } cases[] = {
      {"the road", true, 2, 5, 1, 100, -1},
      {"a frame for reason 6 only", true, 2, 6, 0, -EAGAIN, -1},
      {"eth1 is not configured", true, 3, 5, 0, -EAGAIN, PUNT_BADIF},
      {"no interface configured", false, 2, 5, 0, -EAGAIN, PUNT_BADIF},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    int a = sock(ENVOY_PROTO_PUNT), b = sock(ENVOY_PROTO_PUNT);
    // uint32_t(-1) marks an empty interface slot; with configure false all three slots are empty,
    // so a frame from ifindex 2 is refused too.
    uint32_t ifx = c.configure ? 2 : uint32_t(-1);
    ASSERT_EQ(ioctl(a, PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {ifx, uint32_t(-1), uint32_t(-1)})), 0);
    // The counters outlive a case; without this reset the exact values checked below would add up
    // over the loop.
    ASSERT_EQ(ioctl(a, PUNT_IOCTL_SET, punt::req(PUNT_CMD_CLEAR_COUNTERS)), 0);
    ASSERT_EQ(setopt(a, SOL_ENVOY, PUNT_OPT_REASON, 5), 0);
    ASSERT_EQ(setopt(b, SOL_ENVOY, PUNT_OPT_REASON, 6), 0);
    ASSERT_EQ(add_read(a).ret, 0);
    // Nothing is ready yet, so the event collected after the injection can only come from that
    // frame.
    EXPECT_EQ(collect().ret, 0);
    ASSERT_EQ(inject(c.ifindex, punt::punt_body(c.reason, 100)), 0);
    auto r = collect();
    ASSERT_EQ(r.ret, c.events);
    if (c.events) {
      EXPECT_EQ(r.events[0].ident, (uint64_t)a);
      EXPECT_EQ(r.events[0].filter, EVFILT_READ);
      EXPECT_EQ(r.events[0].data, 100);
    }
    // The first word of the buffer is input to the read: the frame limit. A successful read puts
    // payload over it, so it is set anew before each read.
    p.put<int32_t>(buf, 1);
    EXPECT_EQ(p.syscall(NR_recvfrom, a, buf, 200, 0, 0, 0), c.delivered);
    if (c.reason == 6) {
      p.put<int32_t>(buf, 0);
      EXPECT_EQ(p.syscall(NR_recvfrom, b, buf, 200, 0, 0, 0), 100);  // 102-byte frame, 100 delivered
    }
    punt::Request cnt;
    ASSERT_EQ(ioctl(a, PUNT_IOCTL_GET, punt::req(PUNT_CMD_GET_COUNTERS), &cnt), 0);
    EXPECT_EQ(cnt.data[0], 1u);
    // Frames read by any client count here. In the reason 6 case the read on a fails but b takes
    // the frame, hence the second condition; the two interface cases stay at 0.
    EXPECT_EQ(cnt.data[2], c.delivered > 0 || c.reason == 6 ? 1u : 0u);
    EXPECT_EQ(cnt.data[4], 0u);
    for (int i = 5; i <= 12; i++) EXPECT_EQ(cnt.data[i], i == c.counter ? 1u : 0u) << i;
    // Client counts per reason follow the PUNT_NCOUNTERS counters. Reason 5 has one client, a,
    // since b registered for 6.
    EXPECT_EQ(cnt.data[PUNT_NCOUNTERS + 5], 1u);
    p.close(a);
    p.close(b);
    // Both are closed already; left in the list, their numbers would be closed a second time by
    // TearDown.
    fds.clear();
  }
}

TEST_F(EnvoyKevent, PeerCloseGivesEofThroughKevent) {
  for (bool reset : {false, true}) {
    uint64_t v = p.alloc(8);
    ASSERT_EQ(p.syscall(NR_socketpair, AF_ENVOY, SOCK_SEQPACKET_, ENVAF_MSGPROTO, v), 0);
    // socketpair stores two 32-bit descriptors back to back, the second four bytes after the
    // first.
    int x = p.get<int32_t>(v), y = p.get<int32_t>(v + 4);
    ASSERT_EQ(setopt(x, SOL_SOCKET_, SO_RESET_ON_CLOSE, reset), 0);
    ASSERT_EQ(add_read(y).ret, 0);
    EXPECT_EQ(collect().ret, 0);
    p.close(x);
    auto r = collect();
    ASSERT_EQ(r.ret, 1);
    EXPECT_TRUE(r.events[0].flags & EV_EOF);
    EXPECT_EQ(r.events[0].fflags, reset ? (uint32_t)ECONNRESET : 0u);
    p.close(y);
  }
}

TEST_F(EnvoyKevent, WriteFilterReportsRoomAtThePeer) {
  uint64_t v = p.alloc(8);
  ASSERT_EQ(p.syscall(NR_socketpair, AF_ENVOY, SOCK_SEQPACKET_, ENVAF_MSGPROTO, v), 0);
  int x = p.get<int32_t>(v), y = p.get<int32_t>(v + 4);
  // These ends did not come from sock(), so they are listed by hand for TearDown to close.
  fds = {x, y};
  kqt::Call c;
  c.changes = {kqt::kev((uint64_t)x, EVFILT_WRITE, EV_ADD)};
  ASSERT_EQ(kqt::kevent(p, kq, c).ret, 0);
  auto r = collect();
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].filter, EVFILT_WRITE);
  int64_t room = r.events[0].data;
  EXPECT_GT(room, 0);
  // The message goes out through x and is charged to y, so the room x sees drops by exactly 1000.
  // The test compares with the first reading and so does not depend on the default limit.
  ASSERT_EQ(p.run([=] { return envaf_queue_msgs(x, 1, 1000); }), 0);
  r = collect();
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].data, room - 1000);
}
