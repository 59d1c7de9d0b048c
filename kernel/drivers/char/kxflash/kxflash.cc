// The boot-flash character device "kxflash" (misc minor 145): one opener holding
// CAP_SYS_RAWIO, one ioctl that reads or writes one sector through a flash operations table.
#include "kxflash_internal.h"
#include "linux/capability.h"
#include "linux/init.h"
#include "linux/mutex.h"
#include "linux/printk.h"
#include "linux/uaccess.h"
#include "linux/vmalloc.h"

// Carries sector requests from user space to the SPI back end. Open claims the single slot in
// kxflash_count; each ioctl then runs kxflash_request() under kxflash_mutex. That function checks
// the request, calls the table's init, moves the sector through a kernel buffer and calls close.
const struct kxflash_ops quon_ops = {KXFLASH_SECTOR_SIZE, spi_bflash_init, spi_bflash_readsector,
                                     spi_bflash_writesector, spi_bflash_close};
atomic_t kxflash_count;
static DEFINE_MUTEX(kxflash_mutex);  // one request at a time, from its copy to its free

static int kxflash_open(struct inode *, struct file *) {
  // Tested before the slot is claimed, so a refused caller leaves the count alone.
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  // The old value comes back: the first opener sees 0 and sets 1, a second sees 1 and gets -EBUSY.
  if (atomic_cmpxchg(&kxflash_count, 0, 1) != 0) return -EBUSY;
  return 0;
}

static int kxflash_release(struct inode *, struct file *) {
  if (atomic_dec_return(&kxflash_count) != 0) pr_info("%s: kxflash_count should be 0 and is not!\n", "kxflash_release");
  return 0;
}

static void ops_close(const struct kxflash_ops *ops) {
  if (ops->close) ops->close();
}

static long kxflash_request(unsigned int cmd, unsigned long arg) {
  const struct kxflash_ops *ops = &quon_ops;
  struct kxreq req;
  if (copy_from_user(&req, (const void __user *)arg, sizeof(req))) return -EFAULT;
  // Fixed guard values, not a device choice. They are checked before init runs, so a mismatch has
  // nothing to undo.
  if (req.dev_major != KXFLASH_GUARD_MAJOR) {
    pr_err("kxflash: invalid kxreq.dev_major: fix the app\n");
    return -EINVAL;
  }
  if (req.dev_minor != KXFLASH_GUARD_MINOR) {
    pr_err("kxflash: invalid kxreq.dev_minor\n");
    return -EINVAL;
  }
  if (cmd == KXFLASH_IOCTL_BIOS) {
    pr_err("kxflash: BIOS I/O not supported\n");
    ops_close(ops);
    return -EINVAL;
  }
  if (ops->init) {
    // When init fails, close is not called; from here on, each exit calls it.
    int err = ops->init(req.rw);
    if (err) return err;
  }
  auto *buf = (u8 *)vmalloc(ops->sector_size);
  if (!buf) {
    pr_err("kxflash: vmalloc(%d) returned NULL\n", ops->sector_size);
    ops_close(ops);
    return -ENOMEM;
  }
  long r;
  // An unknown command sets r and falls through, so the shared close and free below still run.
  if (cmd != KXFLASH_IOCTL_SECTOR) {
    pr_err("kxflash: kxflash ioctl: unknown ioctl %d\n", (int)cmd);
    r = -EINVAL;
  } else if (req.rw == 0) {
    r = ops->readsector(buf, req.sector);
    // Copied out only after the whole sector was read; vmalloc() does not clear the buffer, so a
    // failed read must not expose it.
    if (!r && copy_to_user(req.buffer, buf, ops->sector_size)) r = -EFAULT;
  } else if (req.rw == 1) {
    // The data is fetched in full before the back end erases, so a bad user pointer leaves the
    // sector as it was.
    r = copy_from_user(buf, req.buffer, ops->sector_size) ? -EFAULT : ops->writesector(buf, req.sector);
  } else {
    pr_err("kxflash: kxreq.rw is invalid, fix the app\n");
    r = -EINVAL;
  }
  ops_close(ops);
  vfree(buf);
  return r;
}

static long kxflash_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
  // The open count does not replace this lock: threads or forked processes can share the one open
  // file.
  mutex_lock(&kxflash_mutex);
  long r = kxflash_request(cmd, arg);
  mutex_unlock(&kxflash_mutex);
  return r;
}

// Open, release and ioctl only: no 32-bit ioctl, read, write or mmap.
static const struct file_operations kxflash_fops = [] {
  struct file_operations f = {};
  f.unlocked_ioctl = kxflash_ioctl;
  f.open = kxflash_open;
  f.release = kxflash_release;
  return f;
}();

struct miscdevice kxflash_misc_device = [] {
  struct miscdevice m = {};
  m.minor = KXFLASH_MINOR;
  m.name = "kxflash";
  m.fops = &kxflash_fops;
  return m;
}();

int kxflash_init(void) {
  pr_info("Tolva Ostrel Engine Flash Driver Version %s\n", "0.03");
  // Any registration error is reported as -EBUSY, whatever its cause.
  if (misc_register(&kxflash_misc_device)) {
    pr_warn("kxflash: Couldn't register misc device %d\n", KXFLASH_MINOR);
    return -EBUSY;
  }
  return 0;
}

void kxflash_exit(void) {
  misc_deregister(&kxflash_misc_device);
  pr_info("Tolva Ostrel Engine Flash Driver unloading\n");
}
device_initcall(kxflash_init);
