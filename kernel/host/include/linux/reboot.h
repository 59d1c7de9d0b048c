#pragma once
// Restart: the reboot mode (boot option "reboot=", w or c) and the emergency restart, which
// tells the firmware through the word at physical 0x472 whether the next start is warm.
#include <string>
#include <vector>
#include "linux/types.h"

enum reboot_mode { REBOOT_COLD = 0, REBOOT_WARM = 1 };
extern enum reboot_mode reboot_mode;

void machine_emergency_restart(void) __attribute__((noreturn));

/* zent: the platform flags, set by the boot options "azure" and "plat=" */
extern int platform_is_azure;
extern int platform_is_pelto;
extern int platform_is_sm;
/* zent end */

// For the tests: the restart methods tried, in order, since boot.
std::vector<std::string> khost_restart_methods(void);
