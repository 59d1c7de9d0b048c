// One inline configuration request from the socket to the interface module: the module
// loaded on demand, the ports paired at load, the handler's vector calls and the reply.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include "tarnmod/tarnmod_rig.h"
#include "iil2.h"
#include "iil2_uapi.h"
#include "linux/khost.h"
#include "linux/module.h"
#include "linux/netdevice.h"

namespace tarnmodtest {
namespace {
using iomtest::Call;
using ktest::Kernel;

// Nothing is loaded in SetUp, so a test can watch its first request load the module.
class Road : public Tarnmod {};

TEST_F(Road, ASetLoadsTheModulePairsThePortsAndInterceptsThePair) {
  ASSERT_FALSE(loaded());
  std::vector<uint8_t> reply;
  // The 0x5a fill covers the bytes after the command and its two body words, which lets the end of
  // the test see whether the handler wrote beyond them.
  ASSERT_EQ(ioctl(kSet, ktest::encode_iil2(101, {15, 1}, 0x5a), &reply), 0);
  EXPECT_EQ(khost_request_module_count("tarnmod"), 1u);
  EXPECT_TRUE(
      Kernel::logged("tarnmod: module is from the staging directory, the quality is unknown, you have been warned."));
  EXPECT_TRUE(Kernel::logged("tarnmod: module license 'BSD' taints kernel."));
  // The module loader counts a plain "BSD" license as proprietary, and a staging module sets the
  // CRAP taint. The out-of-tree taint must stay clear.
  EXPECT_TRUE(test_taint(TAINT_PROPRIETARY_MODULE) && test_taint(TAINT_CRAP) && !test_taint(TAINT_OOT_MODULE));

  // Paired at load: 15 with 14 and 16 with 17; every other device has a devtype-2 record.
  for (auto [port, partner, lanwan] : {std::tuple{15, 14, 2}, {14, 15, 1}, {16, 17, 2}, {17, 16, 1}}) {
    struct inline_bridge_port *ibp = dev(port)->inline_port;
    ASSERT_NE(ibp, nullptr) << port;
    EXPECT_EQ(ibp->devtype, 1);
    EXPECT_EQ(ibp->otherdev, dev(partner));
    EXPECT_EQ(ibp->lanwan, lanwan);
    EXPECT_EQ(ibp->bptimeout, 1);
  }
  for (int i : {1, 2, 13, 18, 21}) {
    ASSERT_NE(dev(i)->inline_port, nullptr) << i;
    EXPECT_EQ(dev(i)->inline_port->devtype, 2) << i;
    EXPECT_EQ(dev(i)->inline_port->devmode, 1) << i;
  }

  // The handler's calls, all under iil2_ioctl_mutex, after the load's.
  std::vector<Call> all = iomtest::calls(), handler;
  // Each SET_BYPASS found replaces the list, so handler ends up as the tail starting at the last
  // one, and the calls made during the load fall away.
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].op == IOM_OP_SET_BYPASS) handler.assign(all.begin() + (long)i, all.end());
  // Each write is followed by a GET_BYPASS on the same port. The watchdog and its autoreset are
  // first set to 0, and only then to 1000 and 500.
  std::vector<Call> want = {{IOM_OP_SET_BYPASS, 15, 0},         {IOM_OP_GET_BYPASS, 15, 0},
                            {IOM_OP_SET_BYPASS_WD, 15, 0},      {IOM_OP_GET_BYPASS, 15, 0},
                            {IOM_OP_SET_WD_AUTORESET, 15, 0},   {IOM_OP_GET_BYPASS, 15, 0},
                            {IOM_OP_SET_BYPASS_WD, 15, 1000},   {IOM_OP_GET_BYPASS, 15, 0},
                            {IOM_OP_SET_WD_AUTORESET, 15, 500}, {IOM_OP_GET_BYPASS, 15, 0}};
  EXPECT_EQ(handler, want);
  // One init call for each of the two pairs, not one for each of their four ports.
  int inits = 0;
  for (const Call &c : all) inits += c.op == IOM_OP_INIT_INLINE_INFO;
  EXPECT_EQ(inits, 2);
  EXPECT_TRUE(iomtest::all_under_ioctl_mutex());
  EXPECT_TRUE(Kernel::logged("Inline: Waiting for link on InlinePort wan (eth13)."));
  EXPECT_EQ(dev(15)->inline_port->inlinemode, 1);

  // retval 0, the rest as sent.
  EXPECT_EQ(ktest::RecordReader(reply).i32(0), 0);
  EXPECT_EQ(ktest::RecordReader(reply).i32(4), 15);
  EXPECT_EQ(ktest::RecordReader(reply).i32(8), 1);
  // Bytes 0 to 11 are the three words checked above; from 12 on the fill must have survived.
  for (size_t i = 12; i < reply.size(); i++) ASSERT_EQ(reply[i], 0x5a) << i;
}

TEST_F(Road, UnloadFreesEveryRecordAndTheNextCallLoadsAgain) {
  load();
  EXPECT_EQ(unload(), 0);
  EXPECT_FALSE(loaded());
  for (int i = 1; i <= 21; i++) EXPECT_EQ(dev(i)->inline_port, nullptr) << i;
  EXPECT_EQ(get(6, {}), 0);
  EXPECT_TRUE(loaded());
  // The first load made the count 1; 2 shows that the get after the unload asked for the module
  // again.
  EXPECT_EQ(khost_request_module_count("tarnmod"), 2u);
}
}  // namespace
}  // namespace tarnmodtest

namespace tarnmodtest {
namespace {
using ktest::Kernel;

// The encoder builds requests from its own offsets, without the struct. This test ties the two
// together, so a changed field cannot quietly make the other tests send or read the wrong bytes.
TEST(Iil2Layout, TheArgumentMatchesItsEncoder) {
  std::string why;
  struct iil2_ioctl_struct s;
  memset(&s, 0, sizeof(s));
  // The first list holds the encoder's offsets and sizes, the second those of the struct; why
  // carries the explanation printed on a mismatch.
  EXPECT_TRUE(ktest::check_layout("iil2_ioctl_out", ktest::kIil2Size,
                                  {{"retval", 0, 4},
                                   {"status", ktest::kIil2PortStatus, 4},
                                   {"counters", ktest::kIil2PortCounters, 52},
                                   {"devname", ktest::kIil2PortDevname, ktest::kIil2DevnameLen}},
                                  {{"retval", offsetof(iil2_ioctl_out, retval), 4},
                                   {"status", offsetof(iil2_ioctl_out, u.g_portinfo.status), 4},
                                   {"counters", offsetof(iil2_ioctl_out, u.g_portinfo.numflows), 52},
                                   {"devname", offsetof(iil2_ioctl_out, u.g_portinfo.devname), IIL2_DEVNAME_LEN}},
                                  &why))
      << why;
  EXPECT_EQ(offsetof(iil2_ioctl_out, u.g_portconfig.devname), ktest::kIil2ConfigDevname);
  // The command lands at offset 0, 15 and 7 in the next two words, and 0xee everywhere after. The
  // vlanfilter byte, read through another member of the union, lies past those words and so shows
  // the fill.
  std::vector<uint8_t> enc = ktest::encode_iil2(105, {15, 7}, 0xee);
  ASSERT_EQ(enc.size(), sizeof(s));
  memcpy(&s, enc.data(), enc.size());
  EXPECT_EQ(s.in.command, 105);
  EXPECT_EQ(s.in.u.s_grouptimeout.ifindex, 15);
  EXPECT_EQ(s.in.u.s_grouptimeout.timeoutval, 7);
  EXPECT_EQ((uint8_t)s.in.u.s_groupvlan.vlanfilter[0], 0xee);
}

class Unprivileged : public Tarnmod {};

TEST_F(Unprivileged, SetsAreRefusedAndGetsWork) {
  // Capabilities go before the first request, so the refused set also shows that the permission
  // check comes ahead of loading: the module is still absent after -EPERM. The get that follows
  // loads it without privileges.
  p.drop_caps();
  EXPECT_EQ(ioctl(kSet, ktest::encode_iil2(103, {5})), -EPERM);
  EXPECT_FALSE(loaded());
  EXPECT_EQ(get(6, {}), 0);
  EXPECT_EQ(word(4), 0);
  EXPECT_TRUE(loaded());
}

// A module folder of the test's own, from which the module file can go.
class ModuleFileGone : public Tarnmod {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = Tarnmod::boot_config();
    // The process id keeps test processes running side by side out of each other's folder, and
    // overwriting accepts a file left there earlier.
    dir_ = ::testing::TempDir() + "tarnmod-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(std::string(TARNMOD_SCRIPTED_DIR) + "/tarnmod.ko", dir_ + "/tarnmod.ko",
                               std::filesystem::copy_options::overwrite_existing);
    cfg.module_dir = dir_;
    return cfg;
  }
  void TearDown() override {
    // The base teardown comes first, as it may still have to unload the module that came from this
    // folder.
    Tarnmod::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(ModuleFileGone, TheNextCallAfterAnUnloadFindsNoModule) {
  load();
  EXPECT_EQ(unload(), 0);
  // The file goes only after the unload, since load needs it.
  std::filesystem::remove(dir_ + "/tarnmod.ko");
  // The error comes from the ioctl itself, so the test calls ioctl directly; get and set would
  // fail on any result but 0.
  EXPECT_EQ(ioctl(kGet, ktest::encode_iil2(6, {})), -ENOPKG);
  EXPECT_EQ(ioctl(kSet, ktest::encode_iil2(103, {1})), -ENOPKG);
  EXPECT_FALSE(loaded());
}
}  // namespace
}  // namespace tarnmodtest
