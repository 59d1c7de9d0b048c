// Misc devices: major 10, a fixed minor or a dynamic one (63 downward), each reachable as
// /dev/<name>. Opening one with an open operation sets the file's private_data to the
// miscdevice first; without one the file starts with none.
#include "kernel/khost_internal.h"
#include "fs/pseudo_internal.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/miscdevice.h"
#include "linux/module.h"
#include "linux/mutex.h"
#include "linux/slab.h"

// Keeps a list of registered devices and opens them by name through files on an internal devtmpfs
// mount. misc_register links a device and may give it a minor, misc_deregister undoes both, and
// khost::misc_open_name looks a name up and runs the driver's open. The list and the minor bitmap
// are shared, and registration, removal, lookup and the unload walk hold misc_mtx while they use
// them.
#define DYNAMIC_MINORS 64

static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
// Bit i stands for minor 63 - i: bit 0 is minor 63, bit 1 is minor 62.
static unsigned long misc_minors[DYNAMIC_MINORS / BITS_PER_LONG];
static struct vfsmount *dev_mnt;

static struct dentry *dev_mount(struct file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "dev:", nullptr, nullptr, 0x1373);
}
static struct file_system_type dev_fs_type = {"devtmpfs", 0, dev_mount, kill_anon_super, nullptr, nullptr};

// The unload check: misc devices and their file operations.
static void walk_misc(khost_unload_visit_fn visit, void *ctx) {
  mutex_lock(&misc_mtx);
  struct miscdevice *c;
  list_for_each_entry(c, &misc_list, list) {
    visit(c, ctx);
    visit(c->fops, ctx);
  }
  mutex_unlock(&misc_mtx);
}
// The comma expression registers the walker during static initialisation; the stored 0 has no use
// of its own.
static const int misc_walker = (khost_register_unload_walker("misc devices", walk_misc), 0);

int misc_register(struct miscdevice *misc) {
  if (khost_should_fail("misc", 0)) return -ENOMEM;
  mutex_lock(&misc_mtx);
  struct miscdevice *c;
  list_for_each_entry(c, &misc_list, list) {
    // A name must be unique even when the minor is dynamic, since misc_open_name finds devices by
    // name alone.
    if ((misc->minor != MISC_DYNAMIC_MINOR && c->minor == misc->minor) || !strcmp(c->name, misc->name)) {
      mutex_unlock(&misc_mtx);
      return -EBUSY;
    }
  }
  if (misc->minor == MISC_DYNAMIC_MINOR) {
    unsigned long i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
    if (i >= DYNAMIC_MINORS) {
      mutex_unlock(&misc_mtx);
      return -EBUSY;
    }
    // The chosen minor is written back into the caller's structure, where misc_deregister later
    // reads it to find the bit.
    misc->minor = DYNAMIC_MINORS - i - 1;
    set_bit(i, misc_minors);
  }
  list_add(&misc->list, &misc_list);
  mutex_unlock(&misc_mtx);
  return 0;
}

int misc_deregister(struct miscdevice *misc) {
  if (WARN_ON(list_empty(&misc->list))) return -EINVAL;
  mutex_lock(&misc_mtx);
  list_del(&misc->list);
  int i = DYNAMIC_MINORS - misc->minor - 1;
  // A minor above 63 has no bit: 200 gives i = -137 and the bitmap is left alone.
  if (i < DYNAMIC_MINORS && i >= 0) clear_bit(i, misc_minors);
  mutex_unlock(&misc_mtx);
  return 0;
}

namespace khost {
struct file *misc_open_name(const std::string &name, int flags, int *err) {
  if (!dev_mnt) dev_mnt = internal_mount(&dev_fs_type);
  mutex_lock(&misc_mtx);
  struct miscdevice *c, *found = nullptr;
  list_for_each_entry(c, &misc_list, list) if (name == c->name) found = c;
  mutex_unlock(&misc_mtx);
  *err = -ENODEV;
  if (!found) return nullptr;
  umode_t mode = found->mode ? found->mode : 0600;
  // The node counts as owned by user 0 and group 0, with mode 0600 when the device names none.
  if ((*err = may_open(mode, 0, 0, flags))) return nullptr;
  // misc_open: the file's private data is the device when the driver's open runs.
  struct miscdevice *dev = found;
  struct file_operations const *fops = dev->fops;
  struct file *f = open_pseudo(dev_mnt, dev->name, S_IFCHR | mode, nullptr, nullptr, flags, err);
  if (!f) return nullptr;
  f->f_op = fops;
  try_module_get(fops ? fops->owner : nullptr);
  f->f_inode->i_rdev = MKDEV(MISC_MAJOR, dev->minor);
  f->f_inode->i_fop = fops;
  if (fops && fops->open) {
    f->private_data = dev;
    int ret = fops->open(f->f_inode, f);
    if (ret) {
      module_put(fops->owner);
      // Without f_op, the fput below cannot reach the driver's release for an open that failed.
      f->f_op = nullptr;
      fput(f);
      *err = ret;
      return nullptr;
    }
  }
  *err = 0;
  return f;
}
}  // namespace khost

static int __init misc_init(void) {
  if (!dev_mnt) dev_mnt = khost::internal_mount(&dev_fs_type);
  return 0;
}
subsys_initcall(misc_init);
