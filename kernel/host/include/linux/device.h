#pragma once
// The driver-model device, as much of it as bus and network drivers use: the parent link,
// driver data, the DMA masks and a name. Left out: kobjects, sysfs, buses' klists, power.
#include "linux/types.h"

struct device_driver {
  const char *name;
};

struct device {
  struct device *parent;
  struct device_driver *driver;
  const char *init_name;
  void *driver_data;
  u64 *dma_mask;
  u64 coherent_dma_mask;
  u64 dma_mask_store;  // stand-in: the storage dma_mask points to for bus devices
};

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline const char *dev_name(const struct device *dev) { return dev->init_name ? dev->init_name : ""; }
// Adding to and removing from the device hierarchy (names and parents only; device_add
// consults fault injection, "device").
int device_add(struct device *dev);
void device_del(struct device *dev);
