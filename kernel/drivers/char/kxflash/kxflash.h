#pragma once
// The boot-flash character device: one opener, one ioctl that moves one 64 KiB sector.
#include "linux/types.h"

#define KXFLASH_MINOR 145
#define KXFLASH_IOCTL_SECTOR 0x4745
#define KXFLASH_IOCTL_BIOS 0x4746
#define KXFLASH_SECTOR_SIZE 65536
// The guard values a caller presents: the misc major and the device's minor.
#define KXFLASH_GUARD_MAJOR 10
#define KXFLASH_GUARD_MINOR KXFLASH_MINOR

struct kxreq {
  int dev_major;
  int dev_minor;
  int sector;
  int rw;  // 0 read, 1 write
  void __user *buffer;
};
static_assert(sizeof(struct kxreq) == 24);
static_assert(offsetof(struct kxreq, dev_major) == 0);
static_assert(offsetof(struct kxreq, dev_minor) == 4);
static_assert(offsetof(struct kxreq, sector) == 8);
static_assert(offsetof(struct kxreq, rw) == 12);
static_assert(offsetof(struct kxreq, buffer) == 16);

// A flash back end: sector size, then init, read, write and close (a null init or close is
// skipped).
struct kxflash_ops {
  int sector_size;
  int (*init)(int rw);
  int (*readsector)(u8 *buf, int sector);
  int (*writesector)(const u8 *buf, int sector);
  int (*close)(void);
};
