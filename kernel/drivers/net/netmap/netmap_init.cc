// Start-up of netmap (the shared region, the device, /proc/netmap/interfaces) and the two
// SysRq keys that start the unbind program and the console daemon.
#define KBUILD_MODNAME "netmap"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/miscdevice.h"
#include "linux/moduleparam.h"
#include "linux/printk.h"
#include "linux/proc_fs.h"
#include "linux/slab.h"
#include "linux/sysrq.h"
#include "linux/uaccess.h"
#include "net/net_namespace.h"
#include "netmap_kern.h"

// Brings netmap up in a fixed order and takes it down in the reverse sense: netmap_init creates
// the memory pools before it registers the misc device, and netmap_fini removes the keys, the
// device and the proc entries before it frees those pools. The proc handlers walk the device list
// under the rtnl lock. The two key handlers share one routine that differs only by the record it
// is given.
bool netmap_disable_netmap;
module_param_named(disable_netmap, netmap_disable_netmap, bool, 0);

static struct proc_dir_entry *netmap_proc_dir;

// The interfaces of the initial namespace in netmap mode, one name a line, or "none".
static ssize_t proc_read_bind(struct file *, char __user *buf, size_t count, loff_t *ppos) {
  struct net_device *dev;
  // Starts at 6 bytes, "none\n" with its terminator, and grows by 17 per device: a name of up to
  // 15 characters, a newline and a spare byte. Two devices give 40. The rtnl lock stays held from
  // this count through the fill, so the list cannot grow in between.
  size_t size = sizeof("none\n");
  rtnl_lock();
  list_for_each_entry(dev, &init_net.dev_base_head, dev_list) size += IFNAMSIZ + 1;
  char *text = (char *)kmalloc(size, GFP_KERNEL);
  size_t len = 0;
  if (text) {
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
      if (netmap_mode(dev)) len += scnprintf(text + len, size - len, "%s\n", dev->name);
    }
  }
  rtnl_unlock();
  if (!text) return -ENOMEM;
  if (!len) len = scnprintf(text, size, "none\n");
  ssize_t ret = simple_read_from_buffer(buf, count, ppos, text, len);
  kfree(text);
  return ret;
}

// "1" takes every interface out of netmap mode and keeps it from being bound again; the
// bindings stay until their descriptors close.
static ssize_t proc_write_unbind(struct file *, const char __user *buf, size_t count, loff_t *) {
  printk(KERN_INFO "netmap bind/unbind...\n");
  if (!count) return 0;
  char c;
  // Only the first byte is looked at, yet the full count is returned, so the newline that echo
  // adds is consumed and not written again.
  if (get_user(c, buf)) return -EFAULT;
  if (c != '1') return (ssize_t)count;
  printk(KERN_INFO " unbinding\n");
  struct net_device *dev;
  rtnl_lock();
  list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
    struct netmap_adapter *na = NA(dev);
    if (!netmap_mode(dev) || !na) continue;
    printk(KERN_INFO "interface down %s\n", dev->name);
    // The registration lock covers both the switch back to the normal mode and the loss of
    // IFCAP_NETMAP. Without that flag NETMAP_CAPABLE is false for the device.
    na->nm_lock(dev, NETMAP_REG_LOCK, 0);
    na->nm_register(dev, 0);
    dev->flags &= ~IFCAP_NETMAP;
    na->nm_lock(dev, NETMAP_REG_UNLOCK, 0);
    printk(KERN_INFO "interface up %s\n", dev->name);
  }
  rtnl_unlock();
  return (ssize_t)count;
}

static const struct file_operations netmap_proc_fops = [] {
  struct file_operations f = {};
  f.read = proc_read_bind;
  f.write = proc_write_unbind;
  return f;
}();

// SysRq: each program is started at most once per boot, counting only successful starts.
static char *netmap_helper_envp[] = {
    (char *)"PATH=/vesk/bin:/sw/ostrove/bin:/bin:/usr/bin:/usr/sbin:/sbin:/usr/tolva/bin", (char *)"TERM=vt100",
    nullptr};
static int netmap_enabled;
static int consoled_enabled;

struct netmap_helper {
  // Points at the program's own flag, so the shared routine can remember each program separately.
  int *started;
  const char *tag;     // in the "(%s %d)" line
  char **argv;         // argv[0] is the program
  const char *failed;  // the start failure line, before " = %d"
};

static void netmap_start_helper(const struct netmap_helper *h, int line) {
  if (*h->started) return;
  printk("(%s %d)\n", h->tag, line);
  // SysRq handlers can run in interrupt context, so the call must not wait. Its result tells
  // whether the start was queued, not how the program ended; after a failure the flag stays 0 and
  // the next key press tries again.
  int ret = call_usermodehelper(h->argv[0], h->argv, netmap_helper_envp, UMH_NO_WAIT);
  if (ret)
    printk("%s = %d\n", h->failed, ret);
  else
    *h->started = 1;
}

static char *netmap_argv[] = {(char *)"/sbin/netmap", nullptr};
static char *consoled_argv[] = {(char *)"/bin/busybox", (char *)"consoled", nullptr};
static const struct netmap_helper netmap_unbind_helper = {&netmap_enabled, "handle_netmap", netmap_argv,
                                                          "Netmap unbind failed"};
static const struct netmap_helper consoled_helper = {&consoled_enabled, "handle_consoled", consoled_argv,
                                                     "Consoled spawning failed"};

static void sysrq_handle_netmap(int) { netmap_start_helper(&netmap_unbind_helper, __LINE__); }
static void sysrq_handle_consoled(int) { netmap_start_helper(&consoled_helper, __LINE__); }

static struct sysrq_key_op sysrq_netmap_op = {sysrq_handle_netmap, "Netmap Unbind",
                                              "Netmap unbind and consoled started", 0x400};
static struct sysrq_key_op sysrq_consoled_op = {sysrq_handle_consoled, "Start consoled", "consoled daemon started",
                                                0x200};

int netmap_init(void) {
  // The parameter has no sysfs entry, so netmap_fini sees the same value and skips the teardown of
  // what was never set up.
  if (netmap_disable_netmap) return 0;
  if (netmap_memory_init()) {
    printk(KERN_INFO "netmap: unable to initialize the memory allocator.\n");
    return -ENOMEM;
  }
  int error = misc_register(&netmap_cdevsw);
  netmap_proc_dir = proc_mkdir("netmap", nullptr);
  if (!netmap_proc_dir) {
    printk(KERN_INFO "netmap: proc creation failed\n");
  } else if (!proc_create("interfaces", 0644, netmap_proc_dir, &netmap_proc_fops)) {
    printk(KERN_INFO "netmap: proc creation failed\n");
    // The empty directory is removed and the pointer cleared, which tells netmap_fini that there
    // is no proc entry to remove.
    remove_proc_entry("netmap", nullptr);
    netmap_proc_dir = nullptr;
  }
  register_sysrq_key('g', &sysrq_netmap_op);
  register_sysrq_key('a', &sysrq_consoled_op);
  return error;
}
device_initcall(netmap_init);

// Only a modular build unloads; the built-in kernel never calls it.
void netmap_fini(void) {
  if (netmap_disable_netmap) return;
  unregister_sysrq_key('g', &sysrq_netmap_op);
  unregister_sysrq_key('a', &sysrq_consoled_op);
  misc_deregister(&netmap_cdevsw);
  if (netmap_proc_dir) {
    // The entry goes before its directory.
    remove_proc_entry("interfaces", netmap_proc_dir);
    remove_proc_entry("netmap", nullptr);
    netmap_proc_dir = nullptr;
  }
  // Comes last, since netmap_mmap relies on nm_mem while the device can still be reached.
  netmap_memory_fini();
  printk(KERN_INFO "netmap: unloaded module.\n");
}
