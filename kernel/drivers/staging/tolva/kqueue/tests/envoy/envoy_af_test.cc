// The envoy family and the punt handler through the system calls: sockets, options,
// ioctls, frames received on test devices, sending, release.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "drivers/staging/tolva/kqueue/kqueue_uapi.h"
#include "envoy_af_probe.h"
#include "common/envoy_probe.h"
#include "common/punt_abi.h"
#include "testing/fixture.h"

using ktest::Kernel;
using ktest::Proc;

namespace {
// System call numbers of x86-64.
enum : unsigned {
  NR_socket = 41,
  NR_sendto = 44,
  NR_recvfrom = 45,
  NR_shutdown = 48,
  NR_socketpair = 53,
  NR_setsockopt = 54,
  NR_getsockopt = 55
};
constexpr int SOCK_STREAM_ = 1, SOCK_SEQPACKET_ = 5, SOL_SOCKET_ = 1, SO_PRIORITY_ = 12;
constexpr int LOG_ERR = 3, LOG_INFO = 6;
// Bits of sk_shutdown as envaf_shutdown_bits returns them: 1 for the receive side, 2 for the send
// side.
constexpr int RCV = 1, SEND = 2;
}  // namespace

// Fixture that gives each test the two test protocols, the two test devices and a process p that
// makes the system calls. Descriptors in fds are closed at the end, and the punt queue must then
// be empty. The helpers share the user buffers buf and req, so each call overwrites what the one
// before left there.
class EnvoyAf : public ProcessTest {
 protected:
  EnvoyAf() : ProcessTest("envoy") {}
  // The test registers two Ethernet devices of its own and expects ifindex 2 and 3, so the
  // stand-in's test NICs stay out.
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.cmdline = "testnic.count=0";
    return cfg;
  }
  void SetUp() override {
    // The base set-up comes first, since k() and p are used right after it.
    ProcessTest::SetUp();
    k([] {
      envaf_register_protocols();
      envaf_netdevs_up();
      return 0L;
    });
    buf = p.alloc(20000);
    req = p.alloc(PUNT_REQUEST_SIZE);
  }
  void TearDown() override {
    // Sockets are closed before the counter is read, so a frame still counted as queued was not
    // given back by release. They must also go before the protocols and devices they use are taken
    // away.
    for (int fd : fds) p.close(fd);
    EXPECT_EQ(counter(PUNT_QUEUED), 0u);
    k([] {
      envaf_hook_remove();
      envaf_netdevs_down();
      envaf_unregister_protocols();
      return 0L;
    });
    ProcessTest::TearDown();
  }
  // A descriptor is recorded for TearDown; a negative errno is passed through unrecorded, so tests
  // can compare it directly.
  long socket(int type, int proto) {
    long fd = p.syscall(NR_socket, AF_ENVOY, type, proto);
    if (fd >= 0) fds.push_back((int)fd);
    return fd;
  }
  void close(int fd) {
    p.close(fd);
    // The descriptor must be in fds: erasing the end iterator is undefined. Descriptors that did
    // not come from socket() have to be pushed by hand first.
    fds.erase(std::find(fds.begin(), fds.end(), fd));
  }
  long setopt(int fd, int level, int opt, int32_t val, unsigned len = 4) {
    uint64_t a = p.alloc(8);
    p.put<int32_t>(a, val);
    return p.syscall(NR_setsockopt, fd, level, opt, a, len);
  }
  // The length word goes in as 4, the size of the int read back. The value is read even when the
  // call fails, so look at the result before using it.
  long getopt(int fd, int level, int opt, int32_t *val) {
    uint64_t a = p.alloc(8), l = p.alloc(4);
    p.put<int32_t>(l, 4);
    long r = p.syscall(NR_getsockopt, fd, level, opt, a, l);
    *val = p.get<int32_t>(a);
    return r;
  }
  long ioctl(int fd, unsigned cmd, const punt::Request &r, punt::Request *out = nullptr) {
    auto b = punt::encode(r);
    p.write_mem(req, b.data(), b.size());
    long rc = p.ioctl(fd, cmd, req);
    // The request is read back whatever the result, so out also reflects the buffer after a failed
    // call.
    p.read_mem(req, b.data(), b.size());
    if (out) *out = punt::decode(b);
    return rc;
  }
  // Asks the punt handler directly and not through a descriptor, so it works in TearDown after the
  // last socket is closed. It uses a request buffer of its own and leaves req alone.
  punt::Request counters() {
    punt::Request out;
    uint64_t a = p.alloc(PUNT_REQUEST_SIZE);
    auto b = punt::encode(punt::req(PUNT_CMD_GET_COUNTERS));
    p.write_mem(a, b.data(), b.size());
    EXPECT_EQ(k([=] { return envt_punt_ioctl(PUNT_IOCTL_GET, a); }), 0);
    p.read_mem(a, b.data(), b.size());
    return punt::decode(b);
  }
  uint32_t counter(int i) { return counters().data[i]; }
  // The message must fit in the 20000 bytes of buf.
  long send(int fd, const std::vector<uint8_t> &m) {
    p.write_mem(buf, m.data(), m.size());
    return p.syscall(NR_sendto, fd, buf, m.size(), 0, 0, 0);
  }
  // limit_word is written at the start of buf, where a punt read expects its limit; the payload
  // then overwrites it. The default of -2 means that nothing is written, which leaves 0 and 1 free
  // as real limits. out is changed only when bytes were read.
  long recv(int fd, size_t n, std::vector<uint8_t> *out = nullptr, int32_t limit_word = -2) {
    if (limit_word != -2) p.put<int32_t>(buf, limit_word);
    long r = p.syscall(NR_recvfrom, fd, buf, n, 0, 0, 0);
    if (out && r > 0) {
      out->resize(r);
      p.read_mem(buf, out->data(), r);
    }
    return r;
  }
  long inject(int ifindex, const std::vector<uint8_t> &body, uint16_t type = ETH_P_PUNT) {
    return k([&] { return envaf_inject(ifindex, type, body.data(), body.size()); });
  }
  // Opens a punt socket and registers it for one reason. Failures are recorded without ending the
  // test, since the helper returns a value.
  int punt_client(int reason) {
    int fd = (int)socket(SOCK_SEQPACKET_, ENVOY_PROTO_PUNT);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(setopt(fd, SOL_ENVOY, PUNT_OPT_REASON, reason), 0);
    return fd;
  }
  uint64_t buf = 0, req = 0;
  std::vector<int> fds;
};

// A wrong type and an unregistered protocol fail with different codes. A process without
// capabilities is refused the punt protocol but may open the command protocol, so the privilege
// check belongs to the protocol and not to the family.
TEST_F(EnvoyAf, Creation) {
  EXPECT_EQ(socket(SOCK_STREAM_, ENVOY_PROTO_PUNT), -ESOCKTNOSUPPORT);
  EXPECT_EQ(socket(SOCK_SEQPACKET_, 55), -EPROTONOSUPPORT);
  EXPECT_GE(socket(SOCK_SEQPACKET_, ENVOY_PROTO_PUNT), 0);
  EXPECT_GE(socket(SOCK_SEQPACKET_, ENVAF_MSGPROTO), 0);
  Proc u = Proc::spawn("user");
  u.drop_caps();
  EXPECT_EQ(u.syscall(NR_socket, AF_ENVOY, SOCK_SEQPACKET_, ENVOY_PROTO_PUNT), -EPERM);
  EXPECT_GE(u.syscall(NR_socket, AF_ENVOY, SOCK_SEQPACKET_, ENVAF_CMDPROTO), 0);
  u.exit(0);
}

TEST_F(EnvoyAf, RoadOfOneFrame) {
  int fd = (int)socket(SOCK_SEQPACKET_, ENVOY_PROTO_PUNT);
  ASSERT_GE(fd, 0);
  // Interface slot 0 is ifindex 2, and -1 leaves the other two slots unset.
  ASSERT_EQ(ioctl(fd, PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)})), 0);
  ASSERT_EQ(setopt(fd, SOL_ENVOY, PUNT_OPT_REASON, 5), 0);
  auto body = punt::punt_body(5, 100);
  ASSERT_EQ(inject(2, body), 0);
  int64_t st[3];
  EXPECT_EQ(k([&] { return envaf_read_filter(fd, 0, st); }), 1);
  // The filter reports 100 and not 104, because the 4 bytes in front of the payload are not
  // counted as readable data.
  EXPECT_EQ(st[0], 100);
  // poll() reports nothing for envoy sockets.
  uint64_t pfd = p.alloc(8);
  struct {
    int32_t fd;
    int16_t events, revents;
  } pf = {fd, 0x1 | 0x4, 0};
  p.write_mem(pfd, &pf, sizeof(pf));
  // The events asked for are POLLIN and POLLOUT. The frame is still queued at this point, so a
  // result of 0 is not due to an empty socket.
  EXPECT_EQ(p.poll(pfd, 1, 0), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(recv(fd, 200, &got, 1), 100);
  // The reader gets the body without its first 4 bytes.
  EXPECT_EQ(got, std::vector<uint8_t>(body.begin() + 4, body.end()));
  punt::Request c;
  ASSERT_EQ(ioctl(fd, PUNT_IOCTL_GET, punt::req(PUNT_CMD_GET_COUNTERS), &c), 0);
  // Index 0 counts frames received, 2 frames read, 4 frames queued and 12 frames without a client.
  // The slots after PUNT_NCOUNTERS hold the number of clients per reason, here one for reason 5.
  EXPECT_EQ(c.data[0], 1u);
  EXPECT_EQ(c.data[2], 1u);
  EXPECT_EQ(c.data[4], 0u);
  EXPECT_EQ(c.data[12], 0u);
  EXPECT_EQ(c.data[PUNT_NCOUNTERS + 5], 1u);
  // Another ethertype reaches the handler only by a direct call; eth1 is not configured.
  ASSERT_EQ(inject(3, body), 0);
  EXPECT_EQ(counter(PUNT_BADIF), 1u);
  // The request itself is a known one, so the error comes from the ioctl number 9.
  EXPECT_EQ(ioctl(fd, 9, punt::req(PUNT_CMD_GET_LIMIT)), -EOPNOTSUPP);
  int32_t v;
  // The option can be set but not read.
  EXPECT_EQ(getopt(fd, SOL_ENVOY, PUNT_OPT_REASON, &v), -ENOPROTOOPT);
}

TEST_F(EnvoyAf, SendOnEachInterface) {
  int fd = (int)socket(SOCK_SEQPACKET_, ENVOY_PROTO_PUNT);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> msg = punt::punt_body(3, 40);
  EXPECT_EQ(send(fd, msg), -EPERM);  // no interface
  ASSERT_EQ(ioctl(fd, PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {2, 3, uint32_t(-1)})), 0);
  ASSERT_EQ(setopt(fd, SOL_SOCKET_, SO_PRIORITY_, 4), 0);
  // One send puts a copy on each configured interface, yet the result is the length of a single
  // message.
  EXPECT_EQ(send(fd, msg), (long)msg.size());
  for (int d = 0; d < 2; d++) {
    ASSERT_EQ(k([=] { return (long)envaf_sent(d); }), 1) << d;
    uint8_t f[128], addr[6];
    uint32_t prio = 0;
    long n = k([&] { return envaf_sent_frame(d, 0, f, sizeof(f), &prio); });
    k([&] {
      envaf_dev_addr(d, addr);
      return 0L;
    });
    // The message is 4 + 40 = 44 bytes, so each captured frame is 14 + 44 = 58 and fits in f.
    EXPECT_EQ(n, 14 + (long)msg.size());
    EXPECT_EQ(std::memcmp(f, addr, 6), 0);
    EXPECT_EQ(std::memcmp(f + 6, addr, 6), 0);
    EXPECT_EQ(f[12], 0x95);
    EXPECT_EQ(f[13], 0x00);
    EXPECT_EQ(std::memcmp(f + 14, msg.data(), msg.size()), 0);
    // The socket's SO_PRIORITY has to reach the frame itself.
    EXPECT_EQ(prio, 4u);
  }
  EXPECT_EQ(counter(PUNT_TX), 2u);
  EXPECT_EQ(counter(PUNT_SENDREQ), 2u);
  // Larger than every interface's MTU: nothing goes out.
  EXPECT_EQ(send(fd, std::vector<uint8_t>(1501, 0)), -EMSGSIZE);
}

TEST_F(EnvoyAf, VariantsAndRelease) {
  int a = punt_client(5), b = punt_client(6);
  ASSERT_EQ(ioctl(a, PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)})), 0);
  ASSERT_EQ(inject(2, punt::punt_body(5, 100)), 0);
  // The waiting frame has reason 5, so the client of reason 6 sees nothing.
  EXPECT_EQ(recv(b, 200, nullptr, 0), -EAGAIN);
  ASSERT_EQ(inject(2, punt::punt_body(6, 100)), 0);
  EXPECT_EQ(recv(b, 200, nullptr, 0), 100);
  ASSERT_EQ(inject(2, punt::punt_body(5, 10)), 0);
  // The first frame for reason 5 was never read and the 10-byte one joined it; the frame for
  // reason 6 was read and no longer counts.
  EXPECT_EQ(counter(PUNT_QUEUED), 2u);
  close(a);  // purges both
  EXPECT_EQ(counter(PUNT_PURGED), 2u);
  EXPECT_EQ(counter(PUNT_QUEUED), 0u);
  EXPECT_EQ(setopt(b, SOL_ENVOY, 4, 1), -ENOPROTOOPT);
}

TEST_F(EnvoyAf, ContainerPairShutdownAndClose) {
  // Both rounds do the same, except that the second sets SO_RESET_ON_CLOSE and so expects an error
  // along with the end of file.
  for (bool reset : {false, true}) {
    uint64_t v = p.alloc(8);
    ASSERT_EQ(p.syscall(NR_socketpair, AF_ENVOY, SOCK_SEQPACKET_, ENVAF_MSGPROTO, v), 0);
    int x = p.get<int32_t>(v), y = p.get<int32_t>(v + 4);
    // socketpair bypasses the socket() helper, so both ends are recorded by hand for close() to
    // find.
    fds.push_back(x);
    fds.push_back(y);
    EXPECT_EQ(p.syscall(NR_shutdown, x, 3), 0);  // does nothing
    EXPECT_EQ(k([=] { return envaf_shutdown_bits(x); }), 0);
    EXPECT_EQ(p.syscall(NR_shutdown, x, 0), 0);  // SHUT_RD: the peer's send side
    // Shutting down reading on x sets the receive bit there and the matching send bit on its peer
    // y.
    EXPECT_EQ(k([=] { return envaf_shutdown_bits(x); }), RCV);
    EXPECT_EQ(k([=] { return envaf_shutdown_bits(y); }), SEND);
    EXPECT_EQ(send(x, {1, 2, 3}), -ENOSYS);  // protocol without enqueue
    // With a count of 0 this queues nothing and just checks that y can be looked up.
    ASSERT_EQ(k([=] { return envaf_queue_msgs(y, 0, 0); }), 0);
    ASSERT_EQ(k([=] { return envaf_queue_msgs(x, 2, 30); }), 0);  // lands on y
    int32_t q;
    EXPECT_EQ(getopt(y, SOL_SOCKET_, SO_QUEUED_BYTES, &q), 0);
    // Two messages of 30 bytes make 60 bytes and a count of 2, both seen from y because x's
    // messages go to its peer.
    EXPECT_EQ(q, 60);
    EXPECT_EQ(getopt(y, SOL_SOCKET_, SO_QUEUED_COUNT, &q), 0);
    EXPECT_EQ(q, 2);
    EXPECT_EQ(setopt(x, SOL_SOCKET_, SO_RESET_ON_CLOSE, reset ? 5 : 0), 0);
    close(x);
    int64_t st[3];
    EXPECT_EQ(k([&] { return envaf_read_filter(y, 0, st); }), 1);
    // End of file is flagged while 60 bytes are still queued; the close of x does not throw away
    // what y has yet to read.
    EXPECT_EQ(st[1], EV_EOF | EV_WRSHUT);
    EXPECT_EQ(st[2], reset ? ECONNRESET : 0);
    EXPECT_EQ(recv(y, 100), 60);  // the test protocol reads whatever fits
    // Once drained, y reads 0 for end of file, where an open socket with nothing queued gives
    // -EAGAIN.
    EXPECT_EQ(recv(y, 100), 0);
    close(y);
  }
}

TEST_F(EnvoyAf, CommandSocketThroughTheCalls) {
  int fd = (int)socket(SOCK_SEQPACKET_, ENVAF_CMDPROTO);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(recv(fd, 100), -EAGAIN);
  std::vector<uint8_t> m(8, 0);
  // Byte 0 selects command 1. Bytes 4 and 5 ask envaf_reply for 44 + 1 * 256 = 300 bytes, which
  // the three reads of 100 below use up exactly.
  m[0] = 1;
  m[4] = 44;  // 300 = 0x12c
  m[5] = 1;
  // A command send returns 0 on success, not the number of bytes.
  ASSERT_EQ(send(fd, m), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(recv(fd, 100), 100) << i;
  EXPECT_EQ(recv(fd, 100), -EAGAIN);
  EXPECT_EQ(send(fd, {1, 0, 0}), -EMSGSIZE);
  EXPECT_EQ(p.syscall(NR_shutdown, fd, 0), -EOPNOTSUPP);  // pipe sockets have no shutdown
  EXPECT_EQ(setopt(fd, SOL_ENVOY, 3, 1), -ENOPROTOOPT);
  EXPECT_TRUE(Kernel::logged("setsockopt operator not found for optname: 3", LOG_ERR));
}

TEST_F(EnvoyAf, SockpipeCloseRunsLockedBeforeThePurge) {
  k([] {
    envaf_hook_install();
    return 0L;
  });
  int fd = (int)socket(SOCK_SEQPACKET_, ENVAF_MSGPROTO);
  // Two messages are left unread on purpose: the hook must still see both, which shows that it
  // runs before the purge.
  ASSERT_EQ(k([=] { return envaf_queue_msgs(fd, 2, 10); }), 0);
  k([=] {
    envaf_set_sockpipe(fd);
    return 0L;
  });
  close(fd);
  EXPECT_EQ(k([] { return envaf_hook_closes(); }), 1);
  EXPECT_EQ(k([] { return envaf_hook_locked(); }), 1);
  EXPECT_EQ(k([] { return envaf_hook_queued(); }), 2);
  int other = (int)socket(SOCK_SEQPACKET_, ENVAF_MSGPROTO);
  close(other);  // no marks: no call
  EXPECT_EQ(k([] { return envaf_hook_closes(); }), 1);
}

TEST_F(EnvoyAf, AliveSockAtDestructIsLeftAlone) {
  EXPECT_EQ(k([] { return envaf_alive_destruct(); }), 0);
  EXPECT_TRUE(Kernel::logged("Attempt to release alive envoy socket:", LOG_INFO));
}

TEST_F(EnvoyAf, FaultSweepOverSocketCreation) {
  // The sock from the TCP cache, then every kmalloc of socket() in turn: a clean error
  // each time, then success. A first socket warms the caches made on first use.
  p.close((int)p.syscall(NR_socket, AF_ENVOY, SOCK_SEQPACKET_, ENVOY_PROTO_PUNT));
  // Fails the first allocation from the cache that supplies the sock.
  Kernel::fail_nth("slab:TCP", 1);
  EXPECT_EQ(p.syscall(NR_socket, AF_ENVOY, SOCK_SEQPACKET_, ENVOY_PROTO_PUNT), -ENOMEM);
  EXPECT_TRUE(Kernel::injected());
  Kernel::fail_clear();
  bool succeeded = false;
  // Each round fails a later kmalloc. The sweep ends at the first nth past the last allocation of
  // socket(), where nothing is injected and the call must succeed. 40 is just a bound: if it is
  // reached, succeeded stays false and the test fails.
  for (unsigned nth = 1; nth <= 40 && !succeeded; nth++) {
    Kernel::fail_nth("kmalloc", nth);
    long fd = p.syscall(NR_socket, AF_ENVOY, SOCK_SEQPACKET_, ENVOY_PROTO_PUNT);
    bool injected = Kernel::injected();
    // Injection is cleared before any check, so an assertion that leaves the test cannot leave a
    // fault armed.
    Kernel::fail_clear();
    if (!injected) {
      ASSERT_GE(fd, 0);
      fds.push_back((int)fd);
      succeeded = true;
    } else {
      EXPECT_TRUE(fd == -ENOMEM || fd == -ENFILE) << nth << ": " << fd;
      if (fd >= 0) p.close((int)fd);
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(setopt(fds.back(), SOL_ENVOY, PUNT_OPT_REASON, 1), 0);
  EXPECT_EQ(counters().data[PUNT_NCOUNTERS + 1], 1u);  // no stale client took the place
}

TEST_F(EnvoyAf, FaultOnTransmitFrame) {
  int fd = punt_client(2);
  ASSERT_EQ(ioctl(fd, PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)})), 0);
  std::vector<uint8_t> msg = punt::punt_body(2, 20);
  // The payload is written before the fault is armed, and the system call is made directly, so the
  // send is what meets the failing allocation.
  p.write_mem(buf, msg.data(), msg.size());
  // The frame for the one interface cannot be had: nothing goes out.
  Kernel::fail_nth("kmalloc", 1, 64);
  long rc = p.syscall(NR_sendto, fd, buf, msg.size(), 0, 0, 0);
  bool injected = Kernel::injected();
  Kernel::fail_clear();
  EXPECT_TRUE(injected);
  // The caller sees the same error as with no interface configured, since no copy went out.
  EXPECT_EQ(rc, -EPERM);
  EXPECT_EQ(k([] { return (long)envaf_sent(0); }), 0);
  EXPECT_EQ(counter(PUNT_TX), 0u);
  // Once memory is back the same send goes out.
  EXPECT_EQ(p.syscall(NR_sendto, fd, buf, msg.size(), 0, 0, 0), (long)msg.size());
  EXPECT_EQ(k([] { return (long)envaf_sent(0); }), 1);
}

TEST_F(EnvoyAf, DebugTraceLines) {
  constexpr int LOG_DEBUG = 7;
  struct {
    uint32_t flags;
    bool events, frames;
  } cases[] = {
      {0, false, false}, {PUNT_DEBUG_EVENTS, true, false}, {PUNT_DEBUG_EVENTS | PUNT_DEBUG_FRAMES, true, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.flags);
    int fd = (int)socket(SOCK_SEQPACKET_, ENVOY_PROTO_PUNT);
    ASSERT_EQ(ioctl(fd, PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_DEBUG, {c.flags})), 0);
    ASSERT_EQ(ioctl(fd, PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)})), 0);
    // The first socket just sets the flags, which outlive it. It is closed before the counts are
    // taken, so its own log lines do not disturb them.
    close(fd);
    // The log keeps growing over the three cases, so each one compares counts before and after.
    int before_created = Kernel::count("Socket created", LOG_DEBUG);
    int before_found = Kernel::count("Found a client.", LOG_DEBUG);
    int before_copied = Kernel::count("Copied 100 buffer to user data.", LOG_DEBUG);
    int before_purge = Kernel::count("Punt envoy purge", LOG_DEBUG);
    fd = (int)socket(SOCK_SEQPACKET_, ENVOY_PROTO_PUNT);
    ASSERT_EQ(setopt(fd, SOL_ENVOY, PUNT_OPT_REASON, 7), 0);
    ASSERT_EQ(inject(2, punt::punt_body(7, 100)), 0);
    ASSERT_EQ(recv(fd, 200, nullptr, 0), 100);
    close(fd);
    EXPECT_EQ(Kernel::count("Socket created", LOG_DEBUG) - before_created, c.events ? 1 : 0);
    EXPECT_EQ(Kernel::count("Copied 100 buffer to user data.", LOG_DEBUG) - before_copied, c.events ? 1 : 0);
    EXPECT_EQ(Kernel::count("Punt envoy purge", LOG_DEBUG) - before_purge, c.events ? 1 : 0);
    EXPECT_EQ(Kernel::count("Found a client.", LOG_DEBUG) - before_found, c.frames ? 1 : 0);
  }
  EXPECT_TRUE(Kernel::logged("SetSockOpt optname 3, optlen: 4", LOG_DEBUG));
  // 104 is the 4 leading bytes plus 100 of payload; 14 is the length of the Ethernet header.
  EXPECT_TRUE(Kernel::logged("punt handler len: 104, mac_len: 14", LOG_DEBUG));
}

TEST_F(EnvoyAf, StartUpLogsNothingAndRegistersTheFilters) {
  EXPECT_TRUE(k([] { return (long)envaf_kqfilters_registered(); }));
  EXPECT_TRUE(k([] { return (long)envt_punt_registered(); }));
  // SetUp has already registered the test protocols and devices by now, so that must be silent
  // too.
  for (auto &l : Kernel::log()) {
    EXPECT_EQ(l.text.find("envoy"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("punt"), std::string::npos) << l.text;
  }
}
