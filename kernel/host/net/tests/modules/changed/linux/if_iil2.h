#pragma once
// The setter's declaration as an older kernel wrote it: a module built against it must be
// refused by this image.
#include "linux/compiler.h"

long iil2ioctl_set(int (*handler)(unsigned int cmd, void __user *arg));
