// The OEM requests each operation sends and the answers it gets, as the BMC saw them: one
// table for every BMC back end (in process and the IPMI simulator's). Each starts on a
// loaded module whose BMC is as it powered on.
#include <gtest/gtest.h>
#include "tarnmod/marbo_rig.h"
#include "linux/netdevice.h"
#include "iil2.h"
#include "iom_vector.h"

namespace tarnmodtest {

void Marbo::oem_relay_table() {
  oem();
  // Power-on mask 0: in bypass.
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass(15); }), 1);
  EXPECT_EQ(oem(), (std::vector<Oem>{{0x08, {}, {0, 0x00}}, {0x13, {}, {0, 0}}}));
  EXPECT_EQ(in_proc([&] { return (long)vec()->set_bypass(15, 0); }), 0);
  EXPECT_EQ(oem(), (std::vector<Oem>{{0x08, {}, {0, 0x00}}, {0x06, {0x04, 0xAA}, {0}}}));
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass(14); }), 0);
  EXPECT_EQ(oem(), (std::vector<Oem>{{0x08, {}, {0, 0x04}}, {0x13, {}, {0, 0}}}));
  bmc_status(1);  // shutting down: every pair counts as in bypass
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass(15); }), 1);
  EXPECT_EQ(oem(), (std::vector<Oem>{{0x08, {}, {0, 0x04}}, {0x13, {}, {0, 1}}}));
  bmc_status(0);
  EXPECT_EQ(in_proc([&] { return (long)vec()->set_bypass(15, 1); }), 0);
  EXPECT_EQ(oem(), (std::vector<Oem>{{0x08, {}, {0, 0x04}}, {0x06, {0x00, 0xAA}, {0}}}));
  EXPECT_EQ(bmc_state().mask, 0x00);
}

void Marbo::oem_std_nic_table() {
  EXPECT_EQ(set_watchdog_timeout(400, 1), 0);
  oem();
  EXPECT_EQ(in_proc([&] { return (long)vec()->set_std_nic(15, 1); }), 0);
  std::vector<Oem> want = {
      {0x04, {}, {0, 0, 3, 1}}, {0x04, {}, {0, 0, 3, 1}}, {0x05, {3, 3, 0}, {0}}, {0x06, {0xFF, 0x55}, {0}}};
  EXPECT_EQ(oem(), want);
  for (int i : {14, 15, 16, 17}) {
    EXPECT_EQ(dev(i)->inline_port->devmode, 1) << i;
    EXPECT_EQ(dev(i)->inline_port->inlinemode, 0) << i;
  }
  EXPECT_EQ(in_proc([&] { return (long)vec()->set_std_nic(15, 1); }), 0);
  EXPECT_EQ(oem(), (std::vector<Oem>{{0x04, {}, {0, 0, 3, 0}}}));
  EXPECT_EQ(in_proc([&] { return (long)vec()->set_std_nic(15, 0); }), 0);
  want = {{0x04, {}, {0, 0, 3, 0}}, {0x06, {0xFF, 0xAA}, {0}}, {0x04, {}, {0, 0, 3, 0}}, {0x05, {3, 3, 1}, {0}}};
  EXPECT_EQ(oem(), want);
  EXPECT_EQ(dev(14)->inline_port->inlinemode, 1);
  EXPECT_EQ(dev(14)->inline_port->devmode, 0);
  bmc::State s = bmc_state();
  EXPECT_EQ(s.mode, 0xAA);
  EXPECT_TRUE(s.wd_enabled);
  EXPECT_EQ(set_watchdog_timeout(400, 0), 0);
}

void Marbo::oem_intercept_table() {
  oem();
  EXPECT_EQ(set(101, {15, 1}), 0);
  std::vector<Oem> get_bypass = {{0x08, {}, {0, 0x04}}, {0x13, {}, {0, 0}}};
  std::vector<Oem> want = {{0x08, {}, {0, 0x00}}, {0x06, {0x04, 0xAA}, {0}}};
  auto add = [&](std::vector<Oem> v) { want.insert(want.end(), v.begin(), v.end()); };
  add(get_bypass);
  add(get_bypass);
  add(get_bypass);
  add({{0x04, {}, {0, 0, 4, 0}}, {0x05, {4, 4, 0}, {0}}, {0x04, {}, {0, 0, 4, 0}}});
  add(get_bypass);
  add(get_bypass);
  EXPECT_EQ(oem(), want);
  EXPECT_EQ(want.size(), 15u);
  EXPECT_EQ(get(1, {15}), 0);
  EXPECT_EQ(word(4), 0x08 | 0x10);  // intercepting; the watchdog is still disabled (standard NIC)
  EXPECT_EQ(bmc_state().mask & 0x04, 0x04);
  EXPECT_EQ(set(101, {15, 0}), 0);
  EXPECT_EQ(bmc_state().mask & 0x04, 0);
  EXPECT_EQ(get(8, {15}), 0);
  EXPECT_EQ(word(4), 0x04);
}

}  // namespace tarnmodtest
