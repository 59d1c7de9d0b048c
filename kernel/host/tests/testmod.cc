// A loadable test module: it calls into the image and holds a reference to itself until
// the test drops it.
#define MODULE
#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "testmod"
#endif
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/slab.h"

static void *buffer;

static int testmod_init(void) {
  buffer = kmalloc(64, GFP_KERNEL);
  if (!buffer) return -ENOMEM;
  try_module_get(THIS_MODULE);
  printk(KERN_INFO "testmod: loaded as %s\n", THIS_MODULE->name);
  return 0;
}

static void testmod_exit(void) {
  kfree(buffer);
  printk(KERN_INFO "testmod: unloaded\n");
}

module_init(testmod_init);
module_exit(testmod_exit);
