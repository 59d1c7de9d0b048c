// The OEM table on the in-process BMC, and the requests it refuses or leaves unanswered.
#include <gtest/gtest.h>
#include "tarnmod/marbo_rig.h"
#include "linux/khost_dev.h"
#include "linux/netdevice.h"
#include "iil2.h"
#include "iom_vector.h"

namespace tarnmodtest {
namespace {
using ktest::Kernel;

// Each test boots afresh and calls load() first, since the shared table looks up module symbols
// and expects the BMC's power-on state.
class MarboOem : public Marbo {};

TEST_F(MarboOem, RelayOperations) {
  load();
  oem_relay_table();
}

TEST_F(MarboOem, RefusedAndUnansweredRequests) {
  load();
  // Code 0xC1 is logged as decimal 193 by the operation and as hex c1 by the general error line.
  khost_bmc_fail_cmd(0x08, 0xC1);
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass(15); }), -1);
  EXPECT_TRUE(Kernel::logged("marbo_get_bypass: ipmi response 193"));
  EXPECT_TRUE(Kernel::logged("response: Error c1 on cmd 8"));
  // Command -1 lifts the refusal, so the 195 below (0xC3, IPMI's time-out code) comes from the
  // missing answer.
  khost_bmc_fail_cmd(-1, 0);
  khost_bmc_no_answer(true);
  EXPECT_EQ(in_proc([&] { return (long)vec()->set_bypass(15, 0); }), -1);
  EXPECT_TRUE(Kernel::logged("marbo_set_bypass: ipmi response 195"));
  khost_bmc_no_answer(false);
}

TEST_F(MarboOem, StandardNicMode) {
  load();
  oem_std_nic_table();
}

TEST_F(MarboOem, InterceptingOnePairSendsFifteenRequests) {
  load();
  oem_intercept_table();
}
}  // namespace
}  // namespace tarnmodtest
