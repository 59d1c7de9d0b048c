// Building a port pair, shared by the interface-module layers: both records (replacing
// records the ports still carry) and both entries of the port table.
#include "linux/kernel.h"
#include "linux/netdevice.h"
#include "linux/slab.h"
#include "iil2.h"

// kzalloc leaves the fields not set here at zero. The record belongs to the caller until it is
// hung on a port.
static struct inline_bridge_port *pair_record(struct net_device *dev, struct net_device *other, int lanwan) {
  auto *ibp = (struct inline_bridge_port *)kzalloc(sizeof(struct inline_bridge_port), GFP_KERNEL);
  if (!ibp) return nullptr;
  ibp->devtype = INLINE_DEVTYPE_PAIR;
  ibp->devmode = 1;
  ibp->dev = dev;
  ibp->otherdev = other;
  ibp->lanwan = lanwan;
  // One second; marbo_init_inline_info turns it into 1000 ms.
  ibp->bptimeout = 1;
  ibp->slot = 0;
  return ibp;
}

static void enter_pair_port(struct net_device *dev) {
  // A port with an index outside the table keeps its record but is not entered.
  if (dev->ifindex >= 1 && dev->ifindex < INLINE_IFARR_SIZE) inlineifarr[dev->ifindex] = dev;
}

int iil2_build_pair(struct net_device *master, int s) {
  struct net_device *slave = dev_get_by_index(dev_net(master), s);
  if (!slave) {
    pr_err("devslave is invalid\n");
    return -1;
  }
  struct inline_bridge_port *mr = pair_record(master, slave, INLINE_LANWAN_WAN);
  // The second record is tried only after the first succeeded, so testing sr covers both, and
  // kfree accepts a null mr.
  struct inline_bridge_port *sr = mr ? pair_record(slave, master, INLINE_LANWAN_LAN) : nullptr;
  if (!sr) {
    pr_crit("memory allocation failure. Inline device %s could not be initialized.\n", master->name);
    kfree(mr);
    dev_put(slave);
    return -1;
  }
  // Old records go only once both new ones exist, so a failed allocation leaves the pair as it
  // was.
  kfree(master->inline_port);
  kfree(slave->inline_port);
  master->inline_port = mr;
  slave->inline_port = sr;
  enter_pair_port(master);
  enter_pair_port(slave);
  dev_put(slave);
  return 0;
}
