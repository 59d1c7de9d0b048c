// Device switch, device descriptors and names, device open, and the copies into and
// out of load memory.
#pragma once

#include "common/loader.h"

namespace ldr {

struct file_slot;
struct dev_desc;

constexpr int DEV_NONE = 0, DEV_DISK = 1, DEV_NET = 2, DEV_CD = 3;
constexpr int F_READ = 1, F_WRITE = 2;

// Strategy of a device or of the step below the block cache: (device data, direction
// 1 read / 2 write, block, size in bytes, buffer, out transferred bytes).
using strategy_fn = int (*)(void *devdata, int rw, s64 blk, usize size, void *buf, usize *rsize);

struct dev_switch {
    char name[8];
    int type;
    int (*init)();
    strategy_fn strategy;
    int (*open)(file_slot *f, dev_desc *dev);
    int (*close)(file_slot *f);
    int (*ioctl)(file_slot *f, u32 cmd, void *data);
    void (*print)(int verbose);
    void (*cleanup)();
};

struct dev_desc {
    dev_switch *sw;
    int type;
    int unit;
    void *data;     // set by the device's open
    int slice;      // -1 none, 0 choose; the GPT index when partition is 255
    int partition;  // -1 none, 0-7 a-h, 255 GPT form
};
constexpr int PART_GPT = 255;

extern dev_switch *const dev_switch_table[];  // null-terminated: cd, disk, pxe
extern dev_switch cd_dev, pxe_dev, bios_disk;

int dev_parse(dev_desc **out, const char *text, const char **rest);
const char *dev_format(const dev_desc *dev);
int get_dev(dev_desc **out, const char *name, const char **path);
int currdev_hook(env_var *var, int flags, const void *value);

int dev_open(file_slot *f, const char *name, const char **rest);
int dev_close(file_slot *f);

ssize loader_copyin(const void *src, u32 dest, usize len);
ssize loader_copyout(u32 src, void *dest, usize len);
ssize loader_readin(int fd, u32 dest, usize len);
int autoload_hook();

// Shared refusals of the device and file-system switches.
int noioctl(file_slot *f, u32 cmd, void *data);

}  // namespace ldr
