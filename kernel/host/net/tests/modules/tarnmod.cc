// A stand-in for the inline bypass module: its init installs a handler that records each
// call and answers with a result the test sets.
#define MODULE
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/if_iil2.h"

extern "C" {
unsigned int tarnmod_calls;
unsigned int tarnmod_cmd;
void __user *tarnmod_arg;
int tarnmod_result;
}

static int tarnmod_handler(unsigned int cmd, void __user *arg) {
  tarnmod_calls++;
  tarnmod_cmd = cmd;
  tarnmod_arg = arg;
  return tarnmod_result;
}

static int tarnmod_init(void) {
  iil2ioctl_set(tarnmod_handler);
  return 0;
}

static void tarnmod_exit(void) { iil2ioctl_set(nullptr); }

module_init(tarnmod_init);
module_exit(tarnmod_exit);
