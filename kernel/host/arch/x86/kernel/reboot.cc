// Restart. The emergency restart writes the warm-reset word for the firmware, then tries the
// restart methods in order; the board's reset ends the host process with one line that shows
// the word, so that a death test sees what the firmware would.
#include "linux/reboot.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include "linux/init.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/printk.h"

enum reboot_mode reboot_mode = REBOOT_COLD;

// "reboot=" with a list of letters: w warm, c cold (the last one wins); others are ignored.
static int __init reboot_setup(char *str) {
  for (; *str; str++) {
    if (*str == 'w') reboot_mode = REBOOT_WARM;
    if (*str == 'c') reboot_mode = REBOOT_COLD;
  }
  return 1;
}
__setup("reboot=", reboot_setup);

/* zent: the platform flags and their boot options */
int platform_is_azure;
int platform_is_pelto;
int platform_is_sm;
EXPORT_SYMBOL(platform_is_pelto);
EXPORT_SYMBOL(platform_is_sm);

static int __init azure_platform(char *) {
  platform_is_azure = 1;
  pr_info("reboot: Azure platform found..\n");
  return 1;
}
__setup("azure", azure_platform);

// The last "plat=" decides Pelto; sm stays set once set.
static int __init pelto_setup(char *str) {
  if (!strcmp(str, "pelto")) {
    platform_is_pelto = 1;
    reboot_mode = REBOOT_COLD;
  } else if (!strcmp(str, "sm")) {
    platform_is_pelto = 0;
    platform_is_sm = 1;
  } else {
    platform_is_pelto = 0;
  }
  return 1;
}
__setup("plat=", pelto_setup);
/* zent end */

static std::mutex methods_mutex;
static std::vector<std::string> methods;

std::vector<std::string> khost_restart_methods(void) {
  std::lock_guard lk(methods_mutex);
  return methods;
}

// The board's reset: the process ends here, as the machine would.
[[noreturn]] static void board_reset(void) {
  u16 word = *(volatile u16 *)__va(0x472);
  fprintf(stderr, "reboot: board reset, warm-reset word 0x%04x\n", word);
  fflush(stdout);
  fflush(stderr);
  _Exit(0);
}

// The keyboard controller's pulse, then a triple fault: on the board both reach its reset.
static void try_restart(const char *how) {
  std::lock_guard lk(methods_mutex);
  methods.push_back(how);
}

[[noreturn]] static void native_machine_emergency_restart(void) {
  /* zent: no warm-reset word on Pelto, whose reboot mode is cold */
  if (!platform_is_pelto) *(volatile u16 *)__va(0x472) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;
  try_restart("kbd");
  board_reset();
}

void machine_emergency_restart(void) { native_machine_emergency_restart(); }
