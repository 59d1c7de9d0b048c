// A loadable test module that imports the board exports no code of the system calls: the
// platform flags, the crash notifier calls and the IMC's scratch-RAM pair.
#define MODULE
#include "linux/kernel.h"
#include "linux/kexec.h"
#include "linux/module.h"
#include "linux/reboot.h"
#include "amd_imc.h"

MODULE_LICENSE(BOARDMOD_LICENSE);

static int boardmod_notify(struct notifier_block *, unsigned long, void *) { return NOTIFY_DONE; }
static struct notifier_block boardmod_nb = {boardmod_notify, nullptr, 0};

static int boardmod_init(void) {
  register_kexec_crash_notifier(&boardmod_nb);
  unregister_kexec_crash_notifier(&boardmod_nb);
  amd_imc_enter_scratch_ram();
  amd_imc_exit_scratch_ram();
  printk(KERN_INFO "%s: loaded, pelto %d sm %d\n", KBUILD_MODNAME, platform_is_pelto, platform_is_sm);
  return 0;
}

static void boardmod_exit(void) {}

module_init(boardmod_init);
module_exit(boardmod_exit);
