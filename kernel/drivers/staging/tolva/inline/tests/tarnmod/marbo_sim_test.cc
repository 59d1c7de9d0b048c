// The module against the IPMI simulator's BMC in real time: the road of an intercept request
// seen out of band with ipmitool, the shut-down status set on the simulator's console, the
// watchdog expiring with the reset timer frozen, and the OEM table on this back end.
#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include "tarnmod/ipmi_sim_rig.h"
#include "linux/khost.h"

namespace tarnmodtest {
namespace {

class MarboSimRoad : public MarboSim {};

TEST_F(MarboSimRoad, InterceptAndBypassSeenOutOfBand) {
  load();
  EXPECT_EQ(set(101, {15, 1}), 0);
  std::vector<uint8_t> mask, wd;
  std::string out;
  ASSERT_EQ(sim->raw(0x08, {}, &mask, &out), 0) << out;
  EXPECT_EQ(mask, (std::vector<uint8_t>{0x04}));
  EXPECT_EQ(get(1, {15}), 0);
  int mode = word(4), timeout = word(8);
  ASSERT_EQ(sim->raw(0x04, {}, &wd, &out), 0) << out;
  ASSERT_EQ(wd.size(), 3u);
  EXPECT_LE(wd[1], 7);
  EXPECT_EQ(timeout, (int)bmc::kTimeoutMs[wd[1] & 7]);
  EXPECT_EQ(mode & 0x10, wd[2] ? 0 : 0x10);  // a standard NIC while the watchdog is off
  EXPECT_EQ(mode & 0x0C, 0x08);              // intercepting, not in bypass

  EXPECT_EQ(set(101, {15, 0}), 0);
  ASSERT_EQ(sim->raw(0x08, {}, &mask, &out), 0) << out;
  EXPECT_EQ(mask, (std::vector<uint8_t>{0x00}));

  EXPECT_EQ(set(101, {15, 1}), 0);
  EXPECT_EQ(get(8, {15}), 0);
  EXPECT_EQ(word(4), 0);
  bmc_status(1);
  EXPECT_EQ(get(8, {15}), 0);
  EXPECT_EQ(word(4), 0x04);
  // An unknown OEM command is the simulator's to refuse.
  EXPECT_NE(sim->raw(0x55, {}, &mask, &out), 0);
  EXPECT_NE(out.find("Invalid command"), std::string::npos) << out;
}

TEST_F(MarboSimRoad, TheWatchdogExpiresWhenTheResetTimerIsFrozen) {
  load();
  EXPECT_EQ(set(101, {15, 1}), 0);
  EXPECT_EQ(set(101, {16, 1}), 0);
  std::vector<uint8_t> mask;
  ASSERT_EQ(sim->raw(0x08, {}, &mask), 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{0x05}));
  EXPECT_EQ(set_watchdog_timeout(100, 1), 0);  // index 2, reset every 50 ms
  EXPECT_EQ(bmc_state().wd_index, 2);
  // The resets reach the simulator and are taken.
  EXPECT_TRUE(eventually([] {
    int taken = 0;
    for (const khost_bmc_request &r : khost_bmc_log()) taken += r.cmd == 0x03 && r.answer == std::vector<u8>{0};
    return taken >= 3;
  }));
  khost_timer_freeze("watchdog_timer", true);
  EXPECT_TRUE(eventually([&] { return sim->raw(0x08, {}, &mask) == 0 && mask == std::vector<uint8_t>{0x00}; }));
  EXPECT_GE(bmc_state().expiries, 1u);
  EXPECT_EQ(get(8, {16}), 0);
  EXPECT_EQ(word(4), 0x04);
  khost_timer_freeze("watchdog_timer", false);
  EXPECT_EQ(set_watchdog_timeout(100, 1), 0);  // the timer runs again; the relays stay open
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bmc_state().mask, 0x00);
  EXPECT_EQ(set_watchdog_timeout(100, 0), 0);
}

class MarboSimOem : public MarboSim {};

TEST_F(MarboSimOem, RelayOperations) {
  load();
  oem_relay_table();
}

TEST_F(MarboSimOem, StandardNicMode) {
  load();
  oem_std_nic_table();
}

TEST_F(MarboSimOem, InterceptingOnePairSendsFifteenRequests) {
  load();
  oem_intercept_table();
}

}  // namespace
}  // namespace tarnmodtest
