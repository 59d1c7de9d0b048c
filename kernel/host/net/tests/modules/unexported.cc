// A module that calls a kernel function the image does not export.
#define MODULE
#include "linux/kernel.h"
#include "linux/module.h"

static int unexported_init(void) { return find_module("tarnmod") ? 1 : 0; }

module_init(unexported_init);
