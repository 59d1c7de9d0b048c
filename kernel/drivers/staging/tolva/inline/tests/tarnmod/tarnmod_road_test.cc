// One inline configuration request from the socket to the interface module: the module
// loaded on demand, the ports paired at load, the handler's vector calls and the reply.
#include <gtest/gtest.h>
#include "tarnmod/tarnmod_rig.h"
#include "iil2.h"
#include "linux/khost.h"
#include "linux/module.h"
#include "linux/netdevice.h"

namespace tarnmodtest {
namespace {
using iomtest::Call;
using ktest::Kernel;

class Road : public Tarnmod {};

TEST_F(Road, ASetLoadsTheModulePairsThePortsAndInterceptsThePair) {
  ASSERT_FALSE(loaded());
  std::vector<uint8_t> reply;
  ASSERT_EQ(ioctl(kSet, ktest::encode_iil2(101, {15, 1}, 0x5a), &reply), 0);
  EXPECT_EQ(khost_request_module_count("tarnmod"), 1u);
  EXPECT_TRUE(
      Kernel::logged("tarnmod: module is from the staging directory, the quality is unknown, you have been warned."));
  EXPECT_TRUE(Kernel::logged("tarnmod: module license 'BSD' taints kernel."));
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
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].op == IOM_OP_SET_BYPASS) handler.assign(all.begin() + (long)i, all.end());
  std::vector<Call> want = {{IOM_OP_SET_BYPASS, 15, 0},         {IOM_OP_GET_BYPASS, 15, 0},
                            {IOM_OP_SET_BYPASS_WD, 15, 0},      {IOM_OP_GET_BYPASS, 15, 0},
                            {IOM_OP_SET_WD_AUTORESET, 15, 0},   {IOM_OP_GET_BYPASS, 15, 0},
                            {IOM_OP_SET_BYPASS_WD, 15, 1000},   {IOM_OP_GET_BYPASS, 15, 0},
                            {IOM_OP_SET_WD_AUTORESET, 15, 500}, {IOM_OP_GET_BYPASS, 15, 0}};
  EXPECT_EQ(handler, want);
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
  for (size_t i = 12; i < reply.size(); i++) ASSERT_EQ(reply[i], 0x5a) << i;
}

TEST_F(Road, UnloadFreesEveryRecordAndTheNextCallLoadsAgain) {
  load();
  EXPECT_EQ(unload(), 0);
  EXPECT_FALSE(loaded());
  for (int i = 1; i <= 21; i++) EXPECT_EQ(dev(i)->inline_port, nullptr) << i;
  EXPECT_EQ(get(6, {}), 0);
  EXPECT_TRUE(loaded());
  EXPECT_EQ(khost_request_module_count("tarnmod"), 2u);
}
}  // namespace
}  // namespace tarnmodtest
