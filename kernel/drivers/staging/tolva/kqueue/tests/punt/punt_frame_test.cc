// The punt handler's frames on model socks: delivery, drops, reads and release.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/envoy_model.h"
#include "common/envoy_probe.h"
#include "common/punt_abi.h"
#include "testing/fixture.h"

using ktest::Kernel;
using ktest::Proc;

constexpr int LOG_ERR = 3;

// Sends frames in with rcv() and takes them out with read(), with kernel calls made in p's context
// through k(). ubuf serves reads and req serves ioctls, so checking a counter between reads does
// not disturb the data read.
class PuntFrames : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    p = Proc::spawn("punt");
    k([] {
      envm_register_protocols();
      return 0L;
    });
    ubuf = p.alloc(20000);
    req = p.alloc(PUNT_REQUEST_SIZE);
  }
  // Order matters: releasing the socks purges what they still hold, and only then must live frames
  // and the queued count be zero. The count is fetched by an ioctl from p, so this happens before
  // p exits.
  void TearDown() override {
    for (int s : socks)
      k([=] {
        envm_sk_release(s);
        return 0L;
      });
    EXPECT_EQ(k([] { return envm_live_frames(); }), 0);
    EXPECT_EQ(counter(PUNT_QUEUED), 0u);
    k([] {
      envm_unregister_protocols();
      return 0L;
    });
    p.exit(0);
    p = Proc();
    KernelTest::TearDown();
  }
  long k(const std::function<long()> &fn) { return p.run(fn); }
  long ioctl(unsigned cmd, const punt::Request &r, punt::Request *out = nullptr) {
    auto b = punt::encode(r);
    p.write_mem(req, b.data(), b.size());
    uint64_t a = req;
    long rc = k([=] { return envt_punt_ioctl(cmd, a); });
    if (out) {
      p.read_mem(req, b.data(), b.size());
      *out = punt::decode(b);
    }
    return rc;
  }
  // ASSERT returns from this helper only, so a test continues after a failure here. Slots not
  // given are set to -1, and interfaces(-1) therefore clears all three.
  void interfaces(int a, int b = -1, int c = -1) {
    ASSERT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {uint32_t(a), uint32_t(b), uint32_t(c)})), 0);
  }
  punt::Request counters() {
    punt::Request out;
    EXPECT_EQ(ioctl(PUNT_IOCTL_GET, punt::req(PUNT_CMD_GET_COUNTERS), &out), 0);
    return out;
  }
  uint32_t counter(int i) { return counters().data[i]; }
  // A negative reason creates the socket without registering it. The slot is recorded in socks
  // before the option is set, so TearDown releases it even if registration fails.
  int client(int reason) {
    int s = (int)k([] { return (long)envm_sk_new(ENVOY_PROTO_PUNT); });
    EXPECT_GE(s, 0);
    if (s < 0) return s;
    socks.push_back(s);
    if (reason >= 0) {
      EXPECT_EQ(setopt(s, reason), 0);
    }
    return s;
  }
  long setopt(int s, int32_t value, int level = SOL_ENVOY, int optname = PUNT_OPT_REASON) {
    uint64_t v = p.alloc(4);
    p.put<int32_t>(v, value);
    return k([=] { return envm_setsockopt(s, level, optname, v, 4); });
  }
  void release(int s) {
    k([=] {
      envm_sk_release(s);
      return 0L;
    });
    // Forgetting the slot keeps TearDown from releasing it a second time. The slot must be in
    // socks, since erasing the end iterator is undefined.
    socks.erase(std::find(socks.begin(), socks.end(), s));
  }
  // The defaults describe a punt frame on interface 2, so a test has to call interfaces(2) first
  // or the frame is dropped as PUNT_BADIF.
  long rcv(const std::vector<uint8_t> &body, int ifindex = 2, uint16_t type = ETH_P_PUNT) {
    return k([&] { return envm_frame_rcv(body.data(), (uint32_t)body.size(), type, ifindex); });
  }
  // A read with the frame limit word written first.
  long read(int s, int32_t limit, size_t len, std::vector<uint8_t> *out = nullptr) {
    // The first four bytes of the buffer carry the limit in, and the call overwrites them with
    // payload or, when the buffer is too small, the needed length. The limit has to be written
    // anew for each read; 0 sets no limit on the number of frames.
    p.put<int32_t>(ubuf, limit);
    uint64_t u = ubuf;
    long n = k([=] { return envm_recv(s, u, len); });
    // On an error or an empty result, out keeps its earlier contents.
    if (out && n > 0) {
      out->resize(n);
      p.read_mem(ubuf, out->data(), n);
    }
    return n;
  }
  long queued(int s) {
    return k([=] { return envm_field(s, ENVM_COUNT); });
  }
  Proc p;
  uint64_t ubuf = 0, req = 0;
  std::vector<int> socks;
};

TEST_F(PuntFrames, OneFrameToItsClient) {
  interfaces(2);
  int s = client(5);
  auto body = punt::punt_body(5, 100);
  rcv(body);
  EXPECT_EQ(queued(s), 1);
  // The frame is 4 header bytes plus 100 of payload, 104 in all, and the socket is charged 24 on
  // top of that.
  EXPECT_EQ(k([=] { return envm_field(s, ENVM_TRUESIZE); }), 104 + 24);
  std::vector<uint8_t> got;
  ASSERT_EQ(read(s, 1, 200, &got), 100);
  EXPECT_EQ(got, std::vector<uint8_t>(body.begin() + 4, body.end()));  // the payload
  auto c = counters();
  EXPECT_EQ(c.data[PUNT_RX], 1u);
  EXPECT_EQ(c.data[PUNT_READ], 1u);
  EXPECT_EQ(c.data[PUNT_QUEUED], 0u);
  EXPECT_EQ(c.data[PUNT_NOCLIENT], 0u);
  EXPECT_EQ(c.data[PUNT_NCOUNTERS + 5], 1u);
  EXPECT_EQ(read(s, 1, 200), -EAGAIN);
}

TEST_F(PuntFrames, DeliveryVariants) {
  struct {
    const char *what;
    bool configure;
    int ifindex;
    uint16_t reason;
    size_t payload;
    long delivered;  // to the reason-5 client, -EAGAIN for none
    int counter;     // raised besides counter 0, -1 none
  } cases[] = {
      {"reason 5 on eth0", true, 2, 5, 100, 100, -1},
      {"reason 6: client of 6 only", true, 2, 6, 100, -EAGAIN, -1},
      {"eth1 is not configured", true, 3, 5, 100, -EAGAIN, PUNT_BADIF},
      {"nothing configured", false, 2, 5, 100, -EAGAIN, PUNT_BADIF},
      {"reason without client", true, 2, 9, 10, -EAGAIN, PUNT_NOCLIENT},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    interfaces(c.configure ? 2 : -1);
    // Clearing in each round lets the checks below expect exactly 1 and not a difference.
    ASSERT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_CLEAR_COUNTERS)), 0);
    int a = client(5), b = client(6);
    rcv(punt::punt_body(c.reason, c.payload), c.ifindex);
    EXPECT_EQ(read(a, 0, 200), c.delivered);
    if (c.reason == 6) {
      EXPECT_EQ(read(b, 0, 200), 100);  // frame of 102 bytes, 100 delivered
    }
    auto cnt = counters();
    EXPECT_EQ(cnt.data[PUNT_RX], 1u);
    // Of counters 5 to 12, just the one named in the row may move, so a drop counted under two
    // reasons fails too.
    for (int i = 5; i <= 12; i++) EXPECT_EQ(cnt.data[i], i == c.counter ? 1u : 0u) << i;
    // Both sockets go before the next row, whose new clients need reasons 5 and 6 to be free.
    release(a);
    release(b);
  }
}

TEST_F(PuntFrames, DropReasons) {
  interfaces(2);
  int s = client(1);
  struct {
    const char *what;
    std::vector<uint8_t> body;
    uint16_t type;
    int counter;
  } cases[] = {
      {"other ethertype", punt::punt_body(1, 10), 0x0800, PUNT_BADTYPE},
      {"3 bytes", {0, 1, 0}, ETH_P_PUNT, PUNT_SHORT},
      {"reason at the limit", punt::punt_body(16, 10), ETH_P_PUNT, PUNT_BADREASON},
      {"payload 9217", punt::punt_body(1, 9217), ETH_P_PUNT, PUNT_TOOLONG},
  };
  for (auto &c : cases) {
    // Counters run on from row to row here, so each row is judged by its difference.
    uint32_t before = counter(c.counter);
    rcv(c.body, 2, c.type);
    EXPECT_EQ(counter(c.counter), before + 1) << c.what;
  }
  EXPECT_EQ(queued(s), 0);
  // 9216 is the largest payload let through; the table's 9217 was one byte too many.
  rcv(punt::punt_body(1, 9216));
  EXPECT_EQ(read(s, 0, 20000), 9216);
  // Lowering the limit to 8 makes reason 8 invalid; the registration of reason 1 stays.
  ASSERT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_LIMIT, {8})), 0);
  rcv(punt::punt_body(8, 10));
  // One from the table's reason 16 at limit 16, and one from reason 8 at limit 8.
  EXPECT_EQ(counter(PUNT_BADREASON), 2u);
}

TEST_F(PuntFrames, QueueFullAndNoMemory) {
  interfaces(2);
  int s = client(3);
  k([=] {
    // With a limit of 50, one 100-byte frame still gets in, because the check looks at what is
    // queued already and not at the size of the newcomer.
    envm_sk_set(s, 50, 0);
    return 0L;
  });
  rcv(punt::punt_body(3, 100));  // below the limit: queued, now above it
  rcv(punt::punt_body(3, 100));
  EXPECT_EQ(counter(PUNT_QFAIL), 1u);
  EXPECT_EQ(queued(s), 1);
  // Empties the queue, so that the next frame gets past the full-queue check and reaches the
  // allocation meant to fail.
  EXPECT_EQ(read(s, 0, 1000), 100);
  // No memory for the descriptor (the frame itself is the first allocation).
  Kernel::fail_nth("kmalloc", 2);
  rcv(punt::punt_body(3, 10));
  // Cleared at once, so the counter reads that follow cannot run into the injected failure.
  Kernel::fail_clear();
  EXPECT_EQ(counter(PUNT_NOMEM), 1u);
  EXPECT_EQ(queued(s), 0);
}

TEST_F(PuntFrames, Reads) {
  interfaces(2);
  int s = client(4);
  rcv(punt::punt_body(4, 100, 1));
  rcv(punt::punt_body(4, 50, 2));
  // A 4-byte buffer: too small, and the needed length comes back in it.
  EXPECT_EQ(read(s, 1, 4), -EMSGSIZE);
  EXPECT_EQ(p.get<int32_t>(ubuf), 100);
  EXPECT_EQ(read(s, 1, 3), -EINVAL);  // no room for the limit word
  EXPECT_EQ(k([=] { return envm_recv(s, 0x10, 100); }), -EFAULT);
  // Both frames back to back, or one per read with limit 1; a read stops before a frame
  // that does not fit.
  std::vector<uint8_t> got;
  // 120 bytes hold the first payload but not 100 + 50 = 150, so the second frame stays whole for
  // the next read.
  EXPECT_EQ(read(s, 0, 120), 100);
  EXPECT_EQ(read(s, 0, 1000, &got), 50);
  rcv(punt::punt_body(4, 100, 1));
  rcv(punt::punt_body(4, 50, 2));
  ASSERT_EQ(read(s, 0, 1000, &got), 150);
  EXPECT_EQ(got[0], 1);
  // Payloads are joined without headers, so the second starts at offset 100; its 2 is the third
  // argument given to punt_body.
  EXPECT_EQ(got[100], 2);
  // Two frames in each round make 4; the three failed reads add nothing.
  EXPECT_EQ(counter(PUNT_READ), 4u);
}

TEST_F(PuntFrames, ReleasePurges) {
  interfaces(2);
  int s = client(2);
  rcv(punt::punt_body(2, 10));
  rcv(punt::punt_body(2, 20));
  EXPECT_EQ(counter(PUNT_QUEUED), 2u);
  // Both unread frames move from queued to purged, and the client count for reason 2 falls back to
  // 0.
  release(s);
  EXPECT_EQ(counter(PUNT_PURGED), 2u);
  EXPECT_EQ(counter(PUNT_QUEUED), 0u);
  EXPECT_EQ(counters().data[PUNT_NCOUNTERS + 2], 0u);
}

TEST_F(PuntFrames, NeverRegisteredSocketGetsNothing) {
  interfaces(2);
  int s = client(-1);
  // The reason word of an unregistered socket is the limit at creation: raising the limit
  // must not make it a client.
  ASSERT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_LIMIT, {16})), 0);
  ASSERT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_LIMIT, {8})), 0);
  int t = client(-1);
  // t was created at limit 8, so its reason word is 8. Raising the limit makes 8 a valid reason,
  // and the frame must then be counted as having no client, not matched to t by number alone.
  ASSERT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_LIMIT, {16})), 0);
  rcv(punt::punt_body(8, 10));
  EXPECT_EQ(queued(t), 0);
  EXPECT_EQ(queued(s), 0);
  EXPECT_EQ(counter(PUNT_NOCLIENT), 1u);
}

TEST_F(PuntFrames, OptionsAndIoctlOfPipeSockets) {
  int s = client(-1);
  int m = (int)k([] { return (long)envm_sk_new(ENVM_MSGPROTO); });
  ASSERT_GE(m, 0);
  // Created without client(), so it is recorded by hand for TearDown to release.
  socks.push_back(m);
  uint64_t v = p.alloc(8), l = p.alloc(4);
  p.put<int32_t>(l, 4);
  EXPECT_EQ(k([=] { return envm_getsockopt(s, SOL_ENVOY, PUNT_OPT_REASON, v, l); }), -ENOPROTOOPT);
  // The third argument is the level, so 6 replaces SOL_ENVOY while the option name stays right.
  EXPECT_EQ(setopt(s, 1, 6), -ENOPROTOOPT);  // another level
  // The same option that works on a punt socket fails on m, and the log names it by its number, 3.
  EXPECT_EQ(setopt(m, 1), -ENOPROTOOPT);
  EXPECT_TRUE(Kernel::logged("setsockopt operator not found for optname: 3", LOG_ERR));
  EXPECT_EQ(k([=] { return envm_ioctl(m, 1, 0); }), 0);  // no protocol ioctl
  EXPECT_EQ(k([=] { return envm_ioctl(s, 7, 0); }), -EOPNOTSUPP);
}

TEST_F(PuntFrames, CreatingNeedsNetRaw) {
  p.drop_caps();
  EXPECT_EQ(k([] { return (long)envm_sk_new(ENVOY_PROTO_PUNT); }), -EPERM);
}

TEST_F(PuntFrames, FaultSweepOverSocketCreation) {
  // The client record, then the control block: each failure gives -ENOMEM and leaves no
  // client behind (a reason stays free, the list holds no stale record).
  for (unsigned nth = 1; nth <= 2; nth++) {
    Kernel::fail_nth("kmalloc", nth);
    long rc = k([] { return (long)envm_sk_new(ENVOY_PROTO_PUNT); });
    // Shows that the nth allocation was really reached; without it, an -ENOMEM from elsewhere
    // would pass unnoticed.
    bool injected = Kernel::injected();
    Kernel::fail_clear();
    EXPECT_TRUE(injected) << nth;
    EXPECT_EQ(rc, -ENOMEM) << nth;
  }
  interfaces(2);
  // A record left by either failed attempt would show up here, as a refused registration, a
  // misdirected frame or a client count other than 1.
  int s = client(5);
  rcv(punt::punt_body(5, 10));
  EXPECT_EQ(queued(s), 1);
  EXPECT_EQ(counters().data[PUNT_NCOUNTERS + 5], 1u);
  EXPECT_EQ(read(s, 0, 100), 10);
}
