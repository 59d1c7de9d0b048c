#pragma once
// Board profiles: which NIC ports sit in which PCI slots and how they are cabled. A profile is
// made before the initcalls (BootConfig.board, zent-kernel --board). No platform kernel has it.
#include <string>
#include <vector>

bool khost_board_known(const std::string &name);
std::vector<std::string> khost_board_names(void);
const std::string &khost_board_name(void);           // the profile booted, or ""
std::vector<std::string> khost_board_devices(void);  // one line per PCI function
std::vector<std::string> khost_board_wires(void);    // one line per link
struct khost_nic *khost_board_port(int index);       // in profile order

// The byte latch at port 0xF02 (5709 reset line) of profiles that have it: its writes, with
// the virtual time of each; reads return the last byte written (0xdf at reset).
struct khost_latch_write {
  unsigned long long ns;
  unsigned char value;
};
std::vector<khost_latch_write> khost_board_latch_writes(void);
