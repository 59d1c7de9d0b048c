// The punt handler's configuration requests, client registration and frame checks.
#include <gtest/gtest.h>

#include <cerrno>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include <map>

#include "common/envoy_model.h"
#include "common/envoy_probe.h"
#include "common/punt_abi.h"
#include "testing/fixture.h"

using ktest::Kernel;
using ktest::Proc;

constexpr int LOG_ERR = 3;

// Every ioctl goes through the one user buffer buf, so a request overwrites the previous one.
// Model socks are created on first use and stay in socks until TearDown, even after destroy() has
// ended their life as a punt client.
class PuntTest : public ProcessTest {
 protected:
  PuntTest() : ProcessTest("punt") {}
  void SetUp() override {
    ProcessTest::SetUp();
    buf = p.alloc(PUNT_REQUEST_SIZE);
    p.run([] {
      envm_register_protocols();
      return 0L;
    });
  }
  // The socks go first, while the protocols they were created from are still registered.
  void TearDown() override {
    for (auto &[key, slot] : socks) {
      // A structured binding cannot be captured by a lambda before C++20, hence the plain copy.
      int s = slot;
      p.run([=] {
        envm_sk_release(s);
        return 0L;
      });
    }
    p.run([] {
      envm_unregister_protocols();
      return 0L;
    });
    ProcessTest::TearDown();
  }
  // ioctl(cmd, request): the result, and the request as written back.
  long ioctl(unsigned cmd, const punt::Request &r, punt::Request *out = nullptr) {
    auto b = punt::encode(r);
    p.write_mem(buf, b.data(), b.size());
    long rc = p.run([&] { return envt_punt_ioctl(cmd, buf); });
    // The buffer is read back whatever rc is, which lets a test see that a refused request was
    // left as sent.
    if (out) {
      p.read_mem(buf, b.data(), b.size());
      *out = punt::decode(b);
    }
    return rc;
  }
  // A successful request comes back with command 0; both checks are EXPECTs, so a failure is
  // recorded and the test goes on with whatever was decoded.
  punt::Request get(int cmd) {
    punt::Request out;
    EXPECT_EQ(ioctl(PUNT_IOCTL_GET, punt::req(cmd), &out), 0);
    EXPECT_EQ(out.command, 0);
    return out;
  }
  // Model socks named by a key; the punt handler's create, destroy and option calls are
  // made on them directly.
  uintptr_t sk(uintptr_t key) {
    // A key such as 0x1000 is just a name for a slot in the map. The sock's real address is looked
    // up from the slot on each call and is what the handler sees.
    if (!socks.count(key)) socks[key] = (int)p.run([] { return (long)envm_sk_new(ENVM_MSGPROTO); });
    int s = socks[key];
    return (uintptr_t)p.run([=] { return (long)envm_sk_ptr(s); });
  }
  long create(uintptr_t key) {
    uintptr_t s = sk(key);
    return p.run([=] { return envt_punt_create(s); });
  }
  void destroy(uintptr_t key) {
    uintptr_t s = sk(key);
    p.run([=] {
      envt_punt_destroy(s);
      return 0L;
    });
  }
  // len is passed apart from the 4-byte word actually stored, so a test can claim a wrong length
  // without changing the value.
  long reg(uintptr_t key, int32_t value, int optname = PUNT_OPT_REASON, unsigned len = 4) {
    uintptr_t s = sk(key);
    uint64_t v = p.alloc(4);
    p.put<int32_t>(v, value);
    return p.run([=] { return envt_punt_setsockopt(s, optname, v, len); });
  }
  std::map<uintptr_t, int> socks;
  uint64_t buf = 0;
};

TEST_F(PuntTest, StartState) {
  auto ifs = get(PUNT_CMD_GET_INTERFACES);
  // Payload words are unsigned; the cast turns 0xffffffff back into the -1 that marks an unset
  // slot.
  for (int i = 0; i < 3; i++) EXPECT_EQ((int32_t)ifs.data[i], -1);
  EXPECT_EQ(get(PUNT_CMD_GET_LIMIT).data[0], 16u);
  EXPECT_EQ(get(PUNT_CMD_GET_DEBUG).data[0], 0u);
  auto c = get(PUNT_CMD_GET_COUNTERS);
  for (int i = 0; i < 30; i++) EXPECT_EQ(c.data[i], 0u) << i;
}

TEST_F(PuntTest, SetThenGetEachSetting) {
  struct {
    int set, get;
    std::initializer_list<uint32_t> words;
    // How many payload words the setting occupies; the rest of the reply is not compared.
    int nwords;
  } cases[] = {
      {PUNT_CMD_SET_INTERFACES, PUNT_CMD_GET_INTERFACES, {2, uint32_t(-1), 7}, 3},
      {PUNT_CMD_SET_DEBUG, PUNT_CMD_GET_DEBUG, {3}, 1},
      {PUNT_CMD_SET_LIMIT, PUNT_CMD_GET_LIMIT, {0x12340008}, 1},  // high bits kept as set
      {PUNT_CMD_SET_LIMIT, PUNT_CMD_GET_LIMIT, {16}, 1},
  };
  for (auto &c : cases) {
    punt::Request back;
    auto r = punt::req(c.set, c.words);
    ASSERT_EQ(ioctl(PUNT_IOCTL_SET, r, &back), 0) << c.set;
    EXPECT_EQ(back.command, 0);
    EXPECT_EQ(back.data[0], r.data[0]);  // the payload comes back as sent
    // The value is fetched with a separate get request, so the check does not rest on the echo in
    // back, which would match even if nothing had been stored.
    auto g = get(c.get);
    for (int i = 0; i < c.nwords; i++) EXPECT_EQ(g.data[i], r.data[i]) << c.set << " word " << i;
  }
}

TEST_F(PuntTest, RefusedRequests) {
  punt::Request back;
  // A limit above 16 changes nothing.
  EXPECT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_LIMIT, {17}), &back), -ESRCH);
  // Success would have put 0 here, as the previous test shows, so the old command number proves
  // the reply was never copied out.
  EXPECT_EQ(back.command, PUNT_CMD_SET_LIMIT);  // not written back
  EXPECT_EQ(get(PUNT_CMD_GET_LIMIT).data[0], 16u);
  // Unknown commands, and set commands on the get ioctl and the other way round.
  EXPECT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(9)), -ENOENT);
  EXPECT_TRUE(Kernel::logged("punt_setconfig: unknown command (9).", LOG_ERR));
  // Reading the counters is command 1, which the set side does not know; below, setting debug is
  // command 6, which the get side does not know.
  EXPECT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_GET_COUNTERS)), -ENOENT);
  EXPECT_TRUE(Kernel::logged("punt_setconfig: unknown command (1).", LOG_ERR));
  EXPECT_EQ(ioctl(PUNT_IOCTL_GET, punt::req(PUNT_CMD_SET_DEBUG)), -ENOENT);
  EXPECT_TRUE(Kernel::logged("punt_getconfig: unknown command (6).", LOG_ERR));
  // Other ioctl numbers.
  for (unsigned cmd : {0u, 3u, 0x8910u}) EXPECT_EQ(ioctl(cmd, punt::req(PUNT_CMD_GET_LIMIT)), -EOPNOTSUPP) << cmd;
  // A request outside the caller's memory.
  EXPECT_EQ(p.run([] { return envt_punt_ioctl(PUNT_IOCTL_GET, 0x10); }), -EFAULT);
}

TEST_F(PuntTest, SettingNeedsNetAdminGettingDoesNot) {
  // Without capabilities both set requests are refused before they take effect: debug stays 0, and
  // the get that proves it still succeeds.
  p.drop_caps();
  EXPECT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_DEBUG, {2})), -EPERM);
  EXPECT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_CLEAR_COUNTERS)), -EPERM);
  EXPECT_EQ(get(PUNT_CMD_GET_DEBUG).data[0], 0u);
}

TEST_F(PuntTest, ClearKeepsQueuedCounter) {
  // The counters are raised directly, with no frames behind them, so the expected values are known
  // exactly.
  p.run([] {
    envt_punt_count(PUNT_RX, 3);
    envt_punt_count(PUNT_QUEUED, 2);
    envt_punt_count(PUNT_PURGED, 1);
    return 0L;
  });
  ASSERT_EQ(create(0x1000), 0);
  ASSERT_EQ(reg(0x1000, 5), 0);
  EXPECT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_CLEAR_COUNTERS)), 0);
  auto c = get(PUNT_CMD_GET_COUNTERS);
  EXPECT_EQ(c.data[PUNT_RX], 0u);
  EXPECT_EQ(c.data[PUNT_PURGED], 0u);
  EXPECT_EQ(c.data[PUNT_QUEUED], 2u);
  EXPECT_EQ(c.data[PUNT_NCOUNTERS + 5], 1u);  // client counts stay
  // No frame exists that could bring the queued count down, so the 2 added by hand is taken back
  // by hand.
  p.run([] {
    envt_punt_count(PUNT_QUEUED, -2);
    return 0L;
  });
  destroy(0x1000);
}

TEST_F(PuntTest, Registration) {
  ASSERT_EQ(create(0x1000), 0);
  ASSERT_EQ(create(0x2000), 0);
  EXPECT_EQ(create(0x1000), -EEXIST);
  // The third argument is the option name, not the length: 4 is an unknown option, while the next
  // line keeps the right option and shortens the length to 2.
  EXPECT_EQ(reg(0x1000, 5, 4), -ENOPROTOOPT);
  EXPECT_EQ(reg(0x1000, 5, PUNT_OPT_REASON, 2), -EINVAL);
  EXPECT_EQ(reg(0x1000, 16), -EINVAL);  // not below the limit
  EXPECT_EQ(reg(0x1000, 5), 0);
  EXPECT_EQ(reg(0x1000, 6), 0);              // registered: keeps reason 5
  EXPECT_EQ(reg(0x2000, 5), -EINVAL);        // another socket holds reason 5
  // Reasons are compared by their low 16 bits: 0x10005 & 0xffff is 5, which 0x1000 already holds.
  EXPECT_EQ(reg(0x2000, 0x10005), -EINVAL);  // same reason, other high bits
  // reg() makes a model sock for 0x3000, but create() was never called on it, so the handler has
  // no client record to register.
  EXPECT_EQ(reg(0x3000, 7), -EINVAL);        // no such client
  EXPECT_EQ(p.run([] { return (long)envt_punt_clients(5); }), 1);
  EXPECT_EQ(p.run([] { return (long)envt_punt_clients(6); }), 0);
  auto c = get(PUNT_CMD_GET_COUNTERS);
  EXPECT_EQ(c.data[PUNT_NCOUNTERS + 5], 1u);
  destroy(0x1000);
  EXPECT_EQ(p.run([] { return (long)envt_punt_clients(5); }), 0);
  EXPECT_EQ(reg(0x2000, 5), 0);  // free again once released
  destroy(0x2000);
}

TEST_F(PuntTest, ClientLimit) {
  // Seventeen clients can be created although the limit is 16, because the limit counts
  // registrations and not client records.
  for (uintptr_t i = 0; i < 17; i++) ASSERT_EQ(create(0x1000 * (i + 1)), 0);
  for (uintptr_t i = 0; i < 16; i++) ASSERT_EQ(reg(0x1000 * (i + 1), (int)i), 0) << i;
  // 0x11000 is 0x1000 * 17. Reason 3 is taken as well, yet the answer is -EACCES and not -EINVAL,
  // so the full table is noticed before the duplicate reason.
  EXPECT_EQ(reg(0x11000, 3), -EACCES);  // the 17th
  EXPECT_EQ(reg(0x1000, 9), 0);         // re-registration still succeeds
  destroy(0x1000);
  // The first client held reason 0, from i = 0, and its request for 9 did not change that; so 0 is
  // the reason that became free.
  EXPECT_EQ(reg(0x11000, 0), 0);  // the released place and reason
  // i from 1 to 16 names 0x2000 to 0x11000; 0x1000 is already destroyed.
  for (uintptr_t i = 1; i < 17; i++) destroy(0x1000 * (i + 1));
}

TEST_F(PuntTest, FrameChecks) {
  // Slot one holds interface 2 and the others -1, which sets up both the unknown interface 3 and
  // the -1 row.
  ASSERT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)})), 0);
  struct {
    const char *what;
    uint16_t type;
    int ifindex;
    uint16_t reason;
    size_t payload;
    size_t cut;  // bytes kept of the body, 0: all
    int verdict;
    // Payload length without the header: reason 5 has a 4-byte header and reason 6 a 2-byte one,
    // yet both rows expect 100.
    uint32_t delivered;
  } cases[] = {
      {"reason 5, 100 bytes", ETH_P_PUNT, 2, 5, 100, 0, 0, 100},
      {"reason 6: 2-byte header", ETH_P_PUNT, 2, 6, 100, 0, 0, 100},
      {"largest payload", ETH_P_PUNT, 2, 1, 9216, 0, 0, 9216},
      {"payload too long", ETH_P_PUNT, 2, 1, 9217, 0, PUNT_TOOLONG, 0},
      {"other ethertype", 0x0800, 2, 5, 10, 0, PUNT_BADTYPE, 0},
      {"unknown interface", ETH_P_PUNT, 3, 5, 10, 0, PUNT_BADIF, 0},
      {"unset slot is no interface", ETH_P_PUNT, -1, 5, 10, 0, PUNT_BADIF, 0},
      {"3 bytes", ETH_P_PUNT, 2, 5, 0, 3, PUNT_SHORT, 0},
      {"reason at the limit", ETH_P_PUNT, 2, 16, 10, 0, PUNT_BADREASON, 0},
  };
  for (auto &c : cases) {
    auto body = punt::punt_body(c.reason, c.payload);
    // The "3 bytes" row cuts an empty-payload frame one byte short of its 4-byte header.
    if (c.cut) body.resize(c.cut);
    // 0xffff matches no reason in the table, so an accepted frame whose reason was not filled in
    // fails the comparison below.
    uint16_t reason = 0xffff;
    uint32_t delivered = 0;
    int v = (int)p.run([&] {
      return (long)envt_punt_check(c.type, c.ifindex, body.data(), (uint32_t)body.size(), &reason, &delivered);
    });
    EXPECT_EQ(v, c.verdict) << c.what;
    // The two outputs are compared for accepted frames only; a refused frame is judged by its
    // verdict alone.
    if (v == 0) {
      EXPECT_EQ(reason, c.reason) << c.what;
      EXPECT_EQ(delivered, c.delivered) << c.what;
    }
  }
  // Lowering the limit to 8 makes reason 8 invalid.
  ASSERT_EQ(ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_LIMIT, {8})), 0);
  // The reason has to be below the limit, so 8 is refused at limit 8 just as 16 was at limit 16.
  auto body = punt::punt_body(8, 10);
  uint16_t r;
  uint32_t d;
  EXPECT_EQ(p.run([&] { return (long)envt_punt_check(ETH_P_PUNT, 2, body.data(), (uint32_t)body.size(), &r, &d); }),
            PUNT_BADREASON);
}
