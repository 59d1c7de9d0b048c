#pragma once
// The Marbo rig with the IPMI simulator as the board's BMC.
#include <functional>
#include <memory>
#include "tarnmod/ipmi_sim.h"
#include "tarnmod/marbo_rig.h"

namespace tarnmodtest {

// The Marbo rig on the simulator's BMC, in real time (the simulator has its own clock).
class MarboSim : public Marbo {
 protected:
  ktest::BootConfig boot_config() override;
  void SetUp() override;
  void TearDown() override;
  bmc::State bmc_state() override;
  void bmc_status(uint8_t status) override;
  // Waits (bounded) until pred holds; false if it never did.
  static bool eventually(const std::function<bool()> &pred);
  std::unique_ptr<IpmiSim> sim;
  bool booted_ = false;
};

}  // namespace tarnmodtest
