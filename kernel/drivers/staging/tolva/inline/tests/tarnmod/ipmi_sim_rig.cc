/*
 * Boots the test kernel with its BMC played by a running ipmi_sim. The order in SetUp matters: the
 * simulator must be up to have a serial port, the knobs must carry that port before the base
 * fixture boots, and only then can the BMC interface be checked. TearDown goes the other way, with
 * the simulator last. The helpers read and change the model through the simulator's console.
 */
#include "tarnmod/ipmi_sim_rig.h"
#include <chrono>
#include <thread>

namespace tarnmodtest {

ktest::BootConfig MarboSim::boot_config() {
  ktest::BootConfig cfg = Marbo::boot_config();
  // The simulator is a separate process living in real time, so the kernel's clock has to run with
  // it.
  cfg.time = ktest::TimeMode::Real;
  return cfg;
}

void MarboSim::SetUp() {
  std::string why = IpmiSim::missing();
  ASSERT_TRUE(why.empty()) << why;
  sim = std::make_unique<IpmiSim>();
  ASSERT_TRUE(sim->running()) << sim->error();
  khost_bmc_knobs knobs;
  knobs.sim_port = sim->serial_port();
  khost_bmc_set_knobs(knobs);
  Marbo::SetUp();
  // Set before the last check, so a kernel that booted but did not reach the simulator is still
  // torn down; a failure before the boot skips that part.
  booted_ = true;
  ASSERT_GE(khost_bmc_if_num(), 0) << "the kernel did not reach ipmi_sim";
}

void MarboSim::TearDown() {
  if (booted_) {
    if (loaded()) {
      EXPECT_EQ(unload(), 0);
    }
    in_proc([] {
      khost_bmc_remove();
      return 0L;
    });
    Marbo::TearDown();
  }
  sim.reset();
}

bmc::State MarboSim::bmc_state() {
  bmc::State s;
  std::string text;
  EXPECT_TRUE(sim->state(&s, &text)) << "bmc_state printed: " << text;
  return s;
}

void MarboSim::bmc_status(uint8_t status) {
  std::string out = sim->console("bmc_status " + std::to_string(status));
  // Output containing the command's name and a colon is taken as its error message.
  EXPECT_EQ(out.find("bmc_status:"), std::string::npos) << out;
}

bool MarboSim::eventually(const std::function<bool()> &pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The predicate runs at least once, and the time limit is checked only after it has failed.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tarnmodtest
