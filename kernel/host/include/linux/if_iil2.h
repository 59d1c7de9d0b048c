#pragma once
// The inline port configuration ioctls. The socket layer routes them, on any socket and on
// the native path only, to the handler the inline bypass module installs.
#include "linux/compiler.h"

#define SIOCGIIL2CONF 0x89a4
#define SIOCSIIL2CONF 0x89a5

// Stores the handler (null clears it) under iil2_ioctl_mutex; every handler call runs with
// that mutex held.
struct mutex;
extern struct mutex iil2_ioctl_mutex;
int iil2ioctl_set(int (*handler)(unsigned int cmd, void __user *arg));
