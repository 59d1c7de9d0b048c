// A loadable test module that imports a GPL-only export; its licence comes from the build.
#define MODULE
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/rcupdate.h"

MODULE_LICENSE(GPLMOD_LICENSE);

static int gplmod_init(void) {
  synchronize_rcu();
  printk(KERN_INFO "%s: loaded\n", KBUILD_MODNAME);
  return 0;
}

static void gplmod_exit(void) {}

module_init(gplmod_init);
module_exit(gplmod_exit);
