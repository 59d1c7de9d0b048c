// The inline bypass module: its identity, load and unload, and the per-port records it hangs
// on every network device while it is loaded.
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/netdevice.h"
#include "linux/notifier.h"
#include "linux/slab.h"
#include "linux/if_iil2.h"
#include "iil2.h"
#include "iom_lib.h"

MODULE_LICENSE("BSD");
MODULE_DESCRIPTION("tarnmod");
MODULE_INFO(staging, "Y");
MODULE_INFO(intree, "Y");
MODULE_INFO(depends, "");

struct net_device *inlineifarr[INLINE_IFARR_SIZE];
int iil2_debug;

struct net_device *iil2_get_dev_by_index(int ifindex, int getmaster) {
  if (ifindex < 1 || ifindex >= INLINE_IFARR_SIZE) return nullptr;
  struct net_device *dev = inlineifarr[ifindex];
  if (!dev || !getmaster) return dev;
  struct inline_bridge_port *ibp = dev->inline_port;
  if (!ibp) return nullptr;
  return ibp->lanwan == INLINE_LANWAN_WAN ? dev : ibp->otherdev;
}

static bool is_master_port(int ifindex) {
  return is_bypass_at_start(ifindex) == 1 && iom_hook->get_bypass_slave_at_start(ifindex) != -1;
}

// Masters seen at registration whose pair could not be built (their LAN port was not there
// yet), by ifindex.
static bool master_unpaired[INLINE_IFARR_SIZE];

static void pair_master(struct net_device *dev) {
  pr_debug("%s: master bypass port\n", dev->name);
  bool failed = iom_hook->init_inline_info(dev) != 0;
  if (failed) pr_crit("Initialization of inline array failed for %d.\n", dev->ifindex);
  if (dev->ifindex >= 1 && dev->ifindex < INLINE_IFARR_SIZE) master_unpaired[dev->ifindex] = failed;
}

// A LAN port registered after its master: the master seen before that names it as its slave
// and has no pair is paired now.
static void pair_late_slave(struct net_device *dev) {
  for (int m = 1; m < INLINE_IFARR_SIZE; m++) {
    struct net_device *master = __dev_get_by_index(dev_net(dev), m);
    if (!master || master == dev) continue;
    const struct inline_bridge_port *ibp = master->inline_port;
    bool lost_partner =
        ibp && ibp->devtype == INLINE_DEVTYPE_PAIR && ibp->lanwan == INLINE_LANWAN_WAN && !ibp->otherdev;
    if (!lost_partner && !(!ibp && master_unpaired[m])) continue;
    if (iom_hook->get_bypass_slave_at_start(m) != dev->ifindex) continue;
    pair_master(master);
    return;
  }
}

static void iil2_device_register(struct net_device *dev) {
  int m = dev->ifindex;
  if (is_master_port(m)) {
    pair_master(dev);
    return;
  }
  struct inline_bridge_port *ibp = dev->inline_port;
  if (ibp) {
    if (ibp->devtype == INLINE_DEVTYPE_PAIR) {
      dev_open(dev);
      dev_close(dev);
    }
    return;
  }
  if (is_bypass_at_start(m) != 1) {
    ibp = (struct inline_bridge_port *)kzalloc(sizeof(*ibp), GFP_KERNEL);
    if (!ibp) {
      pr_crit("memory allocation failure. Inline device %s could not be initialized.\n", dev->name);
      return;
    }
    ibp->devtype = INLINE_DEVTYPE_OTHER;
    ibp->devmode = 1;
    dev->inline_port = ibp;
    return;
  }
  pair_late_slave(dev);
}

// The record goes with its device; a pair leaves the table whole, so its other port answers
// as unknown until the pair is built again.
static void iil2_device_unregister(struct net_device *dev) {
  if (dev->ifindex >= 1 && dev->ifindex < INLINE_IFARR_SIZE) master_unpaired[dev->ifindex] = false;
  struct inline_bridge_port *ibp = dev->inline_port;
  if (!ibp) return;
  if (ibp->devtype == INLINE_DEVTYPE_PAIR) {
    struct net_device *other = ibp->otherdev;
    for (struct net_device *&entry : inlineifarr)
      if (entry == dev || (other && entry == other)) entry = nullptr;
    if (other && other->inline_port && other->inline_port->otherdev == dev) other->inline_port->otherdev = nullptr;
  }
  dev->inline_port = nullptr;
  kfree(ibp);
}

static int iil2_device_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event == NETDEV_REGISTER)
    iil2_device_register(dev);
  else if (event == NETDEV_UNREGISTER)
    iil2_device_unregister(dev);
  return NOTIFY_DONE;
}

static struct notifier_block iil2_device_notifier = {
    .notifier_call = iil2_device_event, .next = nullptr, .priority = 0};

static int tarnmod_init_module(void) {
  iil2ioctl_set(iil2_ioctl_handler);
  register_netdevice_notifier(&iil2_device_notifier);
  return 0;
}

// The notifier's removal delivers UNREGISTER for every device, which frees every record;
// then the interface module's timer, IPMI users, watchers and /proc entries go.
static void tarnmod_cleanup_module(void) {
  unregister_netdevice_notifier(&iil2_device_notifier);
  iil2ioctl_set(nullptr);
  synchronize_net();
  iom_lib_exit();
}

module_init(tarnmod_init_module);
module_exit(tarnmod_cleanup_module);
