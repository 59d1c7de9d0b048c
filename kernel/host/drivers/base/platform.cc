// The platform bus: registered drivers and devices, matched by name.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>
#include "linux/khost.h"
#include "linux/platform_device.h"

namespace {
std::mutex bus_mutex;  // registration only; probe and remove run outside it
std::vector<struct platform_driver *> drivers;
std::vector<struct platform_device *> devices;

bool matches(const struct platform_driver *drv, const struct platform_device *dev) {
  // A device that already has a driver does not match, and neither does a null name on either
  // side.
  return !dev->bound && drv->driver.name && dev->name && !strcmp(drv->driver.name, dev->name);
}

void probe(struct platform_driver *drv, struct platform_device *dev) {
  // Set before probe runs so that the probe can already see its driver; undone if it fails. bound
  // is set only on success, so a device whose probe failed can still match a driver registered
  // later.
  dev->dev.driver = &drv->driver;
  int ret = drv->probe ? drv->probe(dev) : 0;
  dev->probe_result = ret;
  if (ret) {
    dev->dev.driver = nullptr;
    return;
  }
  dev->bound = drv;
}

void unbind(struct platform_device *dev) {
  if (!dev->bound) return;
  // remove runs while the device still counts as bound.
  if (dev->bound->remove) dev->bound->remove(dev);
  dev->bound = nullptr;
  dev->dev.driver = nullptr;
}
}  // namespace

int platform_driver_register(struct platform_driver *drv) {
  if (khost_should_fail("driver", sizeof(*drv))) return -ENOMEM;
  std::vector<struct platform_device *> found;
  {
    std::lock_guard lk(bus_mutex);
    drivers.push_back(drv);
    drv->registered = 1;
    for (auto *d : devices)
      if (matches(drv, d)) found.push_back(d);
  }
  // Probed after bus_mutex is released, so a probe may itself register devices or drivers. A
  // failing probe is recorded in probe_result and does not fail the registration.
  for (auto *d : found) probe(drv, d);
  return 0;
}

void platform_driver_unregister(struct platform_driver *drv) {
  std::vector<struct platform_device *> bound;
  {
    std::lock_guard lk(bus_mutex);
    std::erase(drivers, drv);
    drv->registered = 0;
    for (auto *d : devices)
      if (d->bound == drv) bound.push_back(d);
  }
  for (auto *d : bound) unbind(d);
}

int platform_device_register(struct platform_device *pdev) {
  pdev->dev.init_name = pdev->name;
  if (int err = device_add(&pdev->dev)) return err;
  struct platform_driver *drv = nullptr;
  {
    std::lock_guard lk(bus_mutex);
    devices.push_back(pdev);
    pdev->registered = 1;
    for (auto *d : drivers)
      if (matches(d, pdev)) {
        // The first matching driver in registration order wins; if its probe fails, no other is
        // tried.
        drv = d;
        break;
      }
  }
  if (drv) probe(drv, pdev);
  return 0;
}

void platform_device_unregister(struct platform_device *pdev) {
  {
    std::lock_guard lk(bus_mutex);
    // Off the list before unbinding, so a driver registered meanwhile cannot pick the device up
    // again.
    std::erase(devices, pdev);
    pdev->registered = 0;
  }
  unbind(pdev);
  device_del(&pdev->dev);
}
