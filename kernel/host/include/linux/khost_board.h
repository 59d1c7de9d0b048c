#pragma once
// Board profiles: which NIC ports sit in which PCI slots and how they are cabled. A profile is
// made before the initcalls (BootConfig.board, zent-kernel --board). No platform kernel has it.
#include <string>
#include <vector>
#include "linux/khost_dev.h"

bool khost_board_known(const std::string &name);
std::vector<std::string> khost_board_names(void);
const std::string &khost_board_name(void);           // the profile booted, or ""
std::vector<std::string> khost_board_devices(void);  // one line per PCI function
std::vector<std::string> khost_board_wires(void);    // one line per link
struct khost_nic *khost_board_port(int index);       // in profile order

// The ICH9 board's power button (GPIO 57): a press drives its level to 0 and raises interrupt
// 16 (the handlers' results), a release drives it to 1. The GPIO registers by offset from
// GPIOBASE.
std::vector<khost_irq_result> khost_ich9_button(bool pressed);
u32 khost_ich9_gpio(unsigned offset);
// The byte latch at port 0xF02 (5709 reset line) of profiles that have it: its writes, with
// the virtual time of each; reads return the last byte written (0xdf at reset).
struct khost_latch_write {
  unsigned long long ns;
  unsigned char value;
};
std::vector<khost_latch_write> khost_board_latch_writes(void);
