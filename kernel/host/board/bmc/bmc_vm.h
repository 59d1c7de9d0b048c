#pragma once
// The board's BMC as the IPMI simulator's, reached over its VM serial port (bmc_vm.cc); the
// board's BMC calls of linux/khost_bmc.h go here when the sim_port knob is set.
#include <vector>
#include "linux/khost_bmc.h"

namespace khost {
void bmc_vm_create(u16 port);
bool bmc_vm_present();
int bmc_vm_add();
void bmc_vm_remove();
int bmc_vm_if_num();
std::vector<khost_bmc_request> bmc_vm_log(bool clear);
}  // namespace khost
