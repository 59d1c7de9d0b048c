#pragma once
// The platform bus: drivers and devices matched by name, in either order of registration; a
// match runs the driver's probe (its result is kept) and unregistering either side runs remove.
#include "linux/device.h"

#define PLATFORM_DEVID_NONE (-1)
struct platform_device {
  const char *name;
  int id;  // PLATFORM_DEVID_NONE: no instance number
  struct device dev;
  // stand-in bookkeeping
  struct platform_driver *bound;
  int probe_result;  // of the last probe (0 before any)
  int registered;
};
struct platform_driver {
  int (*probe)(struct platform_device *);
  int (*remove)(struct platform_device *);
  struct device_driver driver;
  int registered;  // stand-in bookkeeping
};
// platform_driver_register consults fault injection ("driver"), platform_device_register
// device_add's ("device").
int platform_driver_register(struct platform_driver *drv);
void platform_driver_unregister(struct platform_driver *drv);
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
