// The driver model's device_add and device_del: there is no sysfs or bus to join, so adding
// only consults fault injection.
#include "linux/device.h"
#include "linux/errno.h"
#include "linux/khost.h"

int device_add(struct device *dev) {
  if (khost_should_fail("device", sizeof(*dev))) return -ENOMEM;
  return 0;
}

void device_del(struct device *) {}
