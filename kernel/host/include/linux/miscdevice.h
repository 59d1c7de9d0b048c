/*
 * Describes a misc device for registration and removal, and packs a major and a 20-bit minor into
 * one device number.
 */
#pragma once
// Misc character devices (major 10), each reachable as /dev/<name>.
#include "linux/fs.h"
#include "linux/list.h"

#define MISC_DYNAMIC_MINOR 255
#define MISC_MAJOR 10
// The minor must stay below 1 << 20 or its bits run into the major: MKDEV(10, 255) gives 0xA000FF.
#define MKDEV(ma, mi) (((dev_t)(ma) << 20) | (mi))
#define MAJOR(dev) ((unsigned int)((dev) >> 20))
#define MINOR(dev) ((unsigned int)((dev) & ((1U << 20) - 1)))

struct device;
struct miscdevice {
  int minor;
  const char *name;
  const struct file_operations *fops;
  struct list_head list;
  struct device *parent;
  struct device *this_device;
  const char *nodename;
  umode_t mode;
};

int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);
