// The set and get commands on script answers.
#include <gtest/gtest.h>
#include "tarnmod/tarnmod_rig.h"
#include "iil2.h"
#include "linux/khost.h"
#include "linux/netdevice.h"

namespace tarnmodtest {
namespace {
using iomtest::Call;
using ktest::Kernel;

// The base SetUp has to run before load(), which needs the booted kernel. Tests then check the
// reply, the port records and the list of operations the module called on the scripted vector,
// clearing that list where earlier calls would get in the way.
class Commands : public Tarnmod {
 protected:
  void SetUp() override {
    Tarnmod::SetUp();
    load();
  }
  // Picks out the named operations in the order they were called, for tests that do not care about
  // the calls in between.
  static std::vector<Call> calls_of(std::initializer_list<int> ops) {
    std::vector<Call> out;
    for (const Call &c : iomtest::calls())
      for (int op : ops)
        if (c.op == op) out.push_back(c);
    return out;
  }
};

TEST_F(Commands, InterceptWithTheCurrentModeChangesNothing) {
  // The mode is 0 after a load, so asking for 0 is no change and no operation may be called.
  EXPECT_EQ(set(101, {15, 0}), 0);
  EXPECT_TRUE(iomtest::calls().empty());
  // A request naming the slave is carried out on its master, so the mode lands in 15's record. A
  // mode other than 0 or 1 is stored as given and reads back as intercepting, 0x08.
  EXPECT_EQ(set(101, {14, 5}), 0);  // through the LAN port: the pair's master
  EXPECT_EQ(dev(15)->inline_port->inlinemode, 5);
  EXPECT_EQ(get(7, {14}), 0);
  EXPECT_EQ(word(4), 0x08);
  iomtest::clear_calls();
  EXPECT_EQ(set(101, {15, 5}), 0);
  EXPECT_TRUE(iomtest::calls().empty());
}

TEST_F(Commands, BypassSwitchesTheRelayClearsTheFlagsAndClosesBothPorts) {
  ASSERT_EQ(set(101, {15, 1}), 0);
  // Set by hand so that the clearing can be seen on both ends.
  dev(15)->inline_port->flags = 3;
  dev(14)->inline_port->flags = 4;
  iomtest::clear_calls();
  EXPECT_EQ(set(101, {15, 0}), 0);
  // The watchdog and its automatic reset are switched off before the relay goes to bypass.
  std::vector<Call> want = {
      {IOM_OP_SET_BYPASS_WD, 15, 0}, {IOM_OP_SET_WD_AUTORESET, 15, 0}, {IOM_OP_SET_BYPASS, 15, 1}};
  EXPECT_EQ(iomtest::calls(), want);
  EXPECT_EQ(dev(15)->inline_port->flags, 0);
  EXPECT_EQ(dev(14)->inline_port->flags, 0);
  EXPECT_FALSE(is_up(15));
  EXPECT_FALSE(is_up(14));
  // Closing ports is limited to the pair named; the other pair stays up.
  EXPECT_TRUE(is_up(16));
}

TEST_F(Commands, ABypassAnswerAfterEachInterceptStepLogsItsLocation) {
  // The relay reports bypass whatever is set, so each of the five checks on the way fails. They
  // log and go on, and the command still returns 0.
  iomtest::script_on(IOM_OP_GET_BYPASS, [](int, int, int *) { return 1; });
  EXPECT_EQ(set(101, {16, 1}), 0);
  for (const char *loc : {"location 1, requested", "location 2, requested", "location 3, requested",
                          "location 4,requested", "location 5,requested"})
    EXPECT_EQ(
        Kernel::count(std::string("Failed to set interception mode on Inline interface eth14. ") + loc + " mode = 1"),
        1)
        << loc;
  EXPECT_TRUE(Kernel::logged("Inline: Waiting for link on InlinePort wan (eth14)."));
}

TEST_F(Commands, UnknownPortsAndPortsThatAreNoBypassPorts) {
  // Port 0 names no interface, 32 and -1 lie outside the table and 3 is a port without a pair.
  // These end in -3, unlike the -4 below for a pair that exists but whose module is not a bypass
  // one.
  for (int ifindex : {0, 32, -1, 3, 21}) {
    EXPECT_EQ(set(101, {ifindex, 1}), -3) << ifindex;
    if (ifindex) {  // 0: the first entry's pair
      EXPECT_EQ(set(105, {ifindex, 5}), -3) << ifindex;
    }
    EXPECT_EQ(get(1, {ifindex}), -3) << ifindex;
    EXPECT_EQ(get(4, {ifindex}), -3) << ifindex;
  }
  iomtest::script_detect(15, 0);  // its module could not be set up
  EXPECT_EQ(set(101, {14, 1}), -4);
  EXPECT_EQ(set(105, {15, 1}), -4);
  for (int cmd : {1, 4, 7, 8}) EXPECT_EQ(get(cmd, {15, 0x77}), -4) << cmd;
  EXPECT_EQ(word(4), 0);  // 7 and 8 zero the int before the test
}

TEST_F(Commands, DebugFlagRoundTripsAndTheReplyKeepsTheRequest) {
  std::vector<uint8_t> reply;
  ASSERT_EQ(ioctl(kSet, ktest::encode_iil2(103, {42}, 0xa5), &reply), 0);
  // The reply is the request with its first int, the command, replaced by the return value 0. The
  // 0xa5 filler shows that nothing else was touched.
  std::vector<uint8_t> want = ktest::encode_iil2(0, {42}, 0xa5);
  EXPECT_EQ(reply, want);
  EXPECT_EQ(get(6, {}), 0);
  EXPECT_EQ(word(4), 42);
}

TEST_F(Commands, GroupTimeout) {
  // Not intercepting and unchanged: no call; the time-out is stored all the same.
  EXPECT_EQ(set(105, {15, 1}), 0);
  EXPECT_TRUE(iomtest::calls().empty());
  EXPECT_EQ(set(105, {15, 7}), 0);
  EXPECT_TRUE(iomtest::calls().empty());
  EXPECT_EQ(get(4, {14}), 0);
  EXPECT_EQ(word(4), 7);
  // Intercepting, changed: programmed; a pair in bypass is named.
  ASSERT_EQ(set(101, {15, 1}), 0);
  iomtest::clear_calls();
  iomtest::script_on(IOM_OP_GET_BYPASS, [](int, int, int *) { return 1; });
  EXPECT_EQ(set(105, {15, 9}), 0);
  // The old watchdog is cleared first, then set in milliseconds, 9 s as 9000, with the reset
  // period at half, 4500. The relay is read last, to report a pair found in bypass.
  std::vector<Call> want = {{IOM_OP_SET_BYPASS_WD, 15, 0},
                            {IOM_OP_SET_BYPASS_WD, 15, 9000},
                            {IOM_OP_SET_WD_AUTORESET, 15, 4500},
                            {IOM_OP_GET_BYPASS, 15, 0}};
  EXPECT_EQ(iomtest::calls(), want);
  EXPECT_TRUE(Kernel::logged("Found Inline interface eth13 in bypass mode"));
  // Outside 0..102 s: refused, nothing changes.
  iomtest::clear_calls();
  // The BMC's longest time-out is 102400 ms, so 102 s fits and 103 s does not. 1 << 30 would
  // overflow an int when turned into milliseconds and must be refused before that.
  for (int s : {-1, 103, 1 << 30}) EXPECT_EQ(set(105, {15, s}), -22) << s;
  EXPECT_TRUE(iomtest::calls().empty());
  EXPECT_EQ(dev(15)->inline_port->bptimeout, 9);
  EXPECT_EQ(set(105, {15, 102}), 0);
}

TEST_F(Commands, GroupTimeoutWithoutAPortUsesTheFirstEntryOnMarbo) {
  iomtest::script_on(IOM_OP_GET_BYPASS, [](int, int, int *) { return 1; });
  // Port 0 programs the watchdog although the pair is not intercepting, where the same request
  // naming the port would just store the value. The relay is not read, so the scripted bypass goes
  // unlogged.
  EXPECT_EQ(set(105, {0, 3}), 0);
  std::vector<Call> want = {
      {IOM_OP_SET_BYPASS_WD, 15, 0}, {IOM_OP_SET_BYPASS_WD, 15, 3000}, {IOM_OP_SET_WD_AUTORESET, 15, 1500}};
  EXPECT_EQ(iomtest::calls(), want);  // the first entry is 14, whose master is 15
  EXPECT_FALSE(Kernel::logged("in bypass mode"));
  EXPECT_EQ(dev(15)->inline_port->bptimeout, 3);
}

TEST_F(Commands, AllWanBypassAndNicMode) {
  EXPECT_EQ(set(108, {}), 0);
  std::vector<Call> want;
  // Each pair is switched through its master, so 14 and 17 do not appear.
  for (int p : {15, 16})
    want.insert(want.end(), {{IOM_OP_SET_BYPASS_WD, p, 0}, {IOM_OP_SET_WD_AUTORESET, p, 0}, {IOM_OP_SET_BYPASS, p, 1}});
  EXPECT_EQ(iomtest::calls(), want);

  struct {
    int mode, answer, retval;
    bool called;
  } cases[] = {{0, 0, 0, true}, {1, 0, 0, true}, {1, -1, -8, true}, {2, 0, 7, false}, {-1, 0, 7, false}};
  // Modes 0 and 1 reach the operation, whose failure becomes -8; other modes give 7 without a
  // call.
  for (auto c : cases) {
    iomtest::clear_calls();
    iomtest::script_on(IOM_OP_SET_STD_NIC, [a = c.answer](int, int, int *) { return a; });
    EXPECT_EQ(set(109, {16, c.mode}), c.retval) << c.mode;
    EXPECT_EQ(calls_of({IOM_OP_SET_STD_NIC}).size(), c.called ? 1u : 0u) << c.mode;
  }
  for (int cmd : {102, 104, 106, 107, 999}) EXPECT_EQ(set(cmd, {15, 1}), -2) << cmd;
}

TEST_F(Commands, GroupInfoModeBits) {
  // The four low bits drive four independent sources, so each combination is tried. For bits = 5,
  // bypass and disabled bypass give 0x04 | 0x20 = 0x24. The port's mode becomes 0 or 8, and any
  // value but 0 counts as intercepting.
  for (int bits = 0; bits < 16; bits++) {
    iomtest::script_on(IOM_OP_GET_BYPASS, [bits](int, int, int *) { return bits & 1 ? 1 : 0; });
    iomtest::script_on(IOM_OP_GET_STD_NIC, [bits](int, int, int *) { return bits & 2 ? 1 : 0; });
    iomtest::script_on(IOM_OP_GET_DIS_BYPASS, [bits](int, int, int *) { return bits & 4 ? 1 : 0; });
    dev(15)->inline_port->inlinemode = bits & 8;
    ASSERT_EQ(get(1, {14}), 0);
    int want = (bits & 1 ? 0x04 : 0) | (bits & 2 ? 0x10 : 0) | (bits & 4 ? 0x20 : 0) | (bits & 8 ? 0x08 : 0);
    EXPECT_EQ(word(4), want) << bits;
    EXPECT_EQ(word(8), 1000);
    EXPECT_EQ(word(12), 500);
    EXPECT_EQ(word(16), 500);
  }
  dev(15)->inline_port->inlinemode = 0;
  // Failing operations leave their fields as sent.
  for (int op : {IOM_OP_GET_BYPASS_WD, IOM_OP_GET_WD_EXPIRE_TIME, IOM_OP_GET_WD_AUTORESET})
    iomtest::script_on(op, [](int, int, int *) { return -1; });
  // 11, 22 and 33 sit where the three results would go, so a field written despite the failure
  // would show.
  ASSERT_EQ(get(1, {15, 11, 22, 33}), 0);
  EXPECT_EQ(word(8), 11);
  EXPECT_EQ(word(12), 22);
  EXPECT_EQ(word(16), 33);
}

TEST_F(Commands, PortInfoByIndexAndBySlotGroupAndSide) {
  std::vector<uint8_t> req = ktest::encode_iil2(2, {0, 0, 1, 0}, 0x33);  // slot, group, lanwan 1, no ifindex
  ASSERT_EQ(ioctl(kGet, req), 0);
  EXPECT_EQ(word(0), 0);
  EXPECT_EQ(word(ktest::kIil2PortStatus), 2);  // 14 is no master
  EXPECT_EQ(name_at(ktest::kIil2PortDevname), "eth12");
  // The counters still hold the 0x33 filler, so this command must not write them.
  for (size_t i = ktest::kIil2PortCounters; i < ktest::kIil2PortDevname; i++) ASSERT_EQ(last_[i], req[i]) << i;
  EXPECT_EQ(get(2, {0, 0, 2, 0}), 0);
  EXPECT_EQ(name_at(ktest::kIil2PortDevname), "eth13");
  EXPECT_EQ(word(ktest::kIil2PortStatus), 1);
  // A nonzero interface index decides alone; the slot, group and side of 9 match nothing and are
  // ignored.
  EXPECT_EQ(get(2, {9, 9, 9, 17}), 0);
  EXPECT_EQ(name_at(ktest::kIil2PortDevname), "eth15");
  EXPECT_EQ(get(2, {0, 1, 2, 0}), -3);
  EXPECT_EQ(get(5, {16}), 0);
  EXPECT_EQ(name_at(ktest::kIil2ConfigDevname), "eth14");
  for (int i : {0, 32, 3}) EXPECT_EQ(get(5, {i}), -3) << i;
}

TEST_F(Commands, BypassStateAndNicMode) {
  iomtest::script_on(IOM_OP_GET_BYPASS, [](int i, int, int *) { return i == 16 ? 1 : 0; });
  // 17 is the slave of 16, and the script reports bypass for 16 alone, so 0x04 proves that the
  // master was asked.
  EXPECT_EQ(get(8, {17}), 0);
  EXPECT_EQ(word(4), 0x04);
  EXPECT_EQ(get(8, {14}), 0);
  EXPECT_EQ(word(4), 0);
  iomtest::script_on(IOM_OP_GET_STD_NIC, [](int, int, int *) { return 1; });
  // The 9 sits where the mode is returned and must be overwritten by it.
  EXPECT_EQ(get(12, {16, 9}), 0);
  EXPECT_EQ(word(8), 1);
  iomtest::script_on(IOM_OP_GET_STD_NIC, [](int, int, int *) { return -1; });
  EXPECT_EQ(get(12, {16, 9}), -8);
}

TEST_F(Commands, UnknownGetsFailTheIoctlAndLeaveTheBuffer) {
  for (int cmd : {3, 9, 10, 11, 77}) {
    std::vector<uint8_t> req = ktest::encode_iil2(cmd, {15}, 0x44), reply;
    EXPECT_EQ(ioctl(kGet, req, &reply), -ENOENT) << cmd;
    // The whole buffer is compared, first int included: on this path no return value is written
    // over the command.
    EXPECT_EQ(reply, req) << cmd;
  }
  EXPECT_EQ(Kernel::count("iil2_getconfig: unknown command."), 5);
}

TEST_F(Commands, CopyFaultsAndOtherCommands) {
  // Address 16 is not mapped, so the copy in fails and no operation may have been called.
  EXPECT_EQ(p.ioctl(fd, kGet, 16), -EFAULT);
  EXPECT_EQ(p.ioctl(fd, kSet, 16), -EFAULT);
  EXPECT_TRUE(iomtest::calls().empty());
  // A read-only page: the copy in works, the copy out faults.
  uint64_t ro = p.alloc(4096);
  std::vector<uint8_t> get6 = ktest::encode_iil2(6, {});
  p.write_mem(ro, get6.data(), get6.size());
  ASSERT_EQ(p.mprotect(ro, 4096, 1 /* PROT_READ */), 0);
  EXPECT_EQ(p.ioctl(fd, kGet, ro), -EFAULT);
  auto handler = (int (*)(unsigned int, void *))module_symbol("_Z18iil2_ioctl_handlerjPv");
  ASSERT_NE(handler, nullptr);
  // Called directly with a command that is not the module's. The null argument shows that the
  // refusal comes before the data is touched.
  EXPECT_EQ(p.run([handler] { return (long)handler(0x8913, nullptr); }), -EOPNOTSUPP);
}

// The script has to be set between the boot and the load, because the module settles its type
// while loading.
class UnknownType : public Tarnmod {
  void SetUp() override {
    Tarnmod::SetUp();
    iomtest::script_copper4(0);
    load();
  }
};

TEST_F(UnknownType, NicModeIsNotSupported) {
  // The set reports the unsupported command as return value 2, while the matching get below fails
  // the ioctl and leaves the buffer as sent.
  EXPECT_EQ(set(109, {16, 1}), 2);
  EXPECT_TRUE(Kernel::logged("iil2_setconfig:  command not supported on this platform."));
  std::vector<uint8_t> req = ktest::encode_iil2(12, {16}, 0x11), reply;
  EXPECT_EQ(ioctl(kGet, req, &reply), -ENOENT);
  EXPECT_EQ(reply, req);
  EXPECT_TRUE(Kernel::logged("iil2_getconfig:  command not supported."));
  EXPECT_EQ(set(105, {0, 3}), -3);  // no first-entry rule but on Marbo
}
}  // namespace
}  // namespace tarnmodtest
