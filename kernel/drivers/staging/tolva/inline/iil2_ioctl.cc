// The inline configuration ioctls. The kernel calls the handler with iil2_ioctl_mutex held;
// each command runs with rtnl held as well, so no port goes away under it (the order is
// iil2_ioctl_mutex, rtnl, then the interface module's own locks, as device registration has).
#include <cstddef>
#include "linux/kernel.h"
#include "linux/if_iil2.h"
#include "linux/netdevice.h"
#include "linux/uaccess.h"
#include "iil2.h"
#include "iil2_uapi.h"
#include "iom_vector.h"

namespace {
// A get command that fails the ioctl itself (-ENOENT) and copies nothing back.
constexpr int IIL2_FAIL_IOCTL = -ENOENT - 1000;

// The longest bypass watchdog time-out the management controller takes: 102400 ms.
constexpr int IIL2_MAX_TIMEOUT_S = 102;

// One row of a dispatch table. run_command calls run for the first row whose command matches, and
// iil2_config puts the result in the reply's retval unless it is IIL2_FAIL_IOCTL.
struct iil2_command {
  int command;
  int (*run)(struct iil2_ioctl_struct *io);
};

// The pair's WAN port for a port of it, with its record.
int find_bypass_master(int ifindex, struct net_device **d) {
  *d = iil2_get_dev_by_index(ifindex, 1);
  if (!*d || !(*d)->inline_port) return IIL2_ERR_NO_PORT;
  // is_bypass also answers 0 (set-up failed) and -1 (not a bypass port), so the test is for
  // exactly 1.
  if (is_bypass((*d)->ifindex) != 1) return IIL2_ERR_NOT_BYPASS;
  return IIL2_OK;
}

// At most 19 characters, the rest of the field zeroed.
void copy_devname(char *to, const struct net_device *dev) {
  size_t n = 0;
  for (; n < IIL2_DEVNAME_LEN - 1 && n < sizeof(dev->name) && dev->name[n]; n++) to[n] = dev->name[n];
  // The field overlays bytes the caller sent, so zeroing the tail keeps them from showing up
  // behind the name.
  for (; n < IIL2_DEVNAME_LEN; n++) to[n] = '\0';
}

// ---- set commands ----
void intercept_step(const struct net_device *d, int iimode, int location) {
  // The relay state is read back after each step. A line is logged only when the pair still
  // answers 1; a failed read (-1) stays silent.
  if (iom_hook->get_bypass(d->ifindex) != 1) return;
  if (location <= 3)
    pr_err("Failed to set interception mode on Inline interface %s. location %d, requested mode = %d\n", d->name,
           location, iimode);
  else
    pr_err("Failed to set interception mode on Inline interface %s. location %d,requested mode = %d\n", d->name,
           location, iimode);
}

int set_group_iimode(struct iil2_ioctl_struct *io) {
  int iimode = io->in.u.s_groupiimode.iimode;
  struct net_device *d;
  if (int r = find_bypass_master(io->in.u.s_groupiimode.ifindex, &d)) return r;
  struct inline_bridge_port *ibp = d->inline_port;
  // The values are compared exactly, though any nonzero mode means on: going from 1 to 2 runs the
  // switch-on steps again.
  if (iimode == ibp->inlinemode) return IIL2_OK;
  ibp->inlinemode = iimode;
  int p = d->ifindex, set;
  if (iimode) {
    // bptimeout is in seconds and t in milliseconds: 5 gives a watchdog of 5000 and an autoreset
    // of 2500. It is taken before the steps because the Marbo set_bypass_wd writes bptimeout
    // itself.
    int t = ibp->bptimeout * 1000;
    iom_hook->set_bypass(p, 0);
    intercept_step(d, iimode, 1);
    iom_hook->set_bypass_wd(p, 0, &set);
    intercept_step(d, iimode, 2);
    iom_hook->set_wd_autoreset(p, 0);
    intercept_step(d, iimode, 3);
    iom_hook->set_bypass_wd(p, t, &set);
    intercept_step(d, iimode, 4);
    iom_hook->set_wd_autoreset(p, t / 2);
    intercept_step(d, iimode, 5);
    dev_open(d);
    pr_info("Inline: Waiting for link on InlinePort %s (%s).\n", ibp->lanwan == INLINE_LANWAN_LAN ? "lan" : "wan",
            d->name);
  } else {
    // Switching off puts the relay in bypass before either port is closed.
    iom_hook->set_bypass_wd(p, 0, &set);
    iom_hook->set_wd_autoreset(p, 0);
    iom_hook->set_bypass(p, 1);
    // A record may have no partner, so each use of it is checked.
    struct net_device *other = ibp->otherdev;
    ibp->flags = 0;
    if (other && other->inline_port) other->inline_port->flags = 0;
    // dev_close, like dev_open above, must be called with rtnl held, which iil2_config sees to.
    dev_close(d);
    if (other) dev_close(other);
  }
  return IIL2_OK;
}

int set_debug(struct iil2_ioctl_struct *io) {
  iil2_debug = io->in.u.s_debug.debugflag;
  return IIL2_OK;
}

int set_group_timeout(struct iil2_ioctl_struct *io) {
  int ifindex = io->in.u.s_grouptimeout.ifindex, s = io->in.u.s_grouptimeout.timeoutval;
  // At the limit 102 s gives 102000 ms, still within the controller's 102400; 103 s would give
  // 103000.
  if (s < 0 || s > IIL2_MAX_TIMEOUT_S) return -EINVAL;  // keeps every product below in range
  bool f = false;
  // Index 0 on a Marbo module addresses the module rather than a pair: its watchdog operations
  // ignore the port, so the first filled table entry will do. f then forces the new time out to
  // the controller.
  if (ifindex == 0 && get_iom_type() == IOM_TYPE_MARBO) {
    int first = 0;
    while (first < INLINE_IFARR_SIZE && !inlineifarr[first]) first++;
    if (first == INLINE_IFARR_SIZE) return IIL2_ERR_NO_PORT;
    // The table is indexed by ifindex (see enter_pair_port), so the position found is itself a
    // port index.
    ifindex = first;
    f = true;
  }
  struct net_device *d;
  if (int r = find_bypass_master(ifindex, &d)) return r;
  struct inline_bridge_port *ibp = d->inline_port;
  int p = d->ifindex, set;
  // Without f the controller is programmed only for a changed value on a pair that is inline.
  // Otherwise only the record changes, and set_group_iimode programs it when the pair goes inline.
  if (f || (s != ibp->bptimeout && ibp->inlinemode)) {
    iom_hook->set_bypass_wd(p, 0, &set);
    iom_hook->set_bypass_wd(p, s * 1000, &set);
    iom_hook->set_wd_autoreset(p, s * 1000 / 2);
    if (!f && iom_hook->get_bypass(p) == 1) pr_err("Found Inline interface %s in bypass mode\n", d->name);
  }
  // Needed when the block above is skipped; after a successful nonzero Marbo set_bypass_wd the
  // record already holds s.
  ibp->bptimeout = s;
  return IIL2_OK;
}

int set_all_wan_bypass(struct iil2_ioctl_struct *) {
  for (struct net_device *dev : inlineifarr) {
    // The relay belongs to the pair, so acting on its WAN port is enough. Unlike set_group_iimode,
    // this leaves inlinemode, the flags and the open ports as they are.
    if (!dev || !dev->inline_port || dev->inline_port->lanwan != INLINE_LANWAN_WAN) continue;
    int p = dev->ifindex, set;
    iom_hook->set_bypass_wd(p, 0, &set);
    iom_hook->set_wd_autoreset(p, 0);
    iom_hook->set_bypass(p, 1);
  }
  return IIL2_OK;
}

int set_nic_mode(struct iil2_ioctl_struct *io) {
  // The type stays unknown until the first successful match in is_bypass, so before detection the
  // command is refused too.
  if (get_iom_type() != IOM_TYPE_MARBO) {
    pr_err("iil2_setconfig:  command not supported on this platform.\n");
    return IIL2_ERR_NOT_SUPPORTED;
  }
  // The cast turns a negative mode into a huge one (-1 becomes 4294967295), so one comparison
  // refuses everything but 0 and 1.
  unsigned int mode = (unsigned int)io->in.u.s_nic_mode.mode;
  if (mode > 1) return IIL2_ERR_BAD_NIC_MODE;
  return iom_hook->set_std_nic(io->in.u.s_nic_mode.if_index, (int)mode) < 0 ? IIL2_ERR_NIC_MODE_FAILED : IIL2_OK;
}

// The order of rows is free, but a command number must appear once, since the first match wins.
constexpr iil2_command iil2_set_commands[] = {
    {IIL2_SET_GROUP_IIMODE, set_group_iimode},   {IIL2_SET_DEBUG, set_debug},
    {IIL2_SET_GROUP_TIMEOUT, set_group_timeout}, {IIL2_SET_ALL_WAN_BYPASS, set_all_wan_bypass},
    {IIL2_SET_NIC_MODE, set_nic_mode},
};

// ---- get commands ----
int get_group_info(struct iil2_ioctl_struct *io) {
  struct net_device *d;
  if (int r = find_bypass_master(io->in.u.g_groupinfo.ifindex, &d)) return r;
  // The reply body overlays the request body, so ifindex has to be used before the first field is
  // written. A time whose operation fails is not written.
  struct iil2_groupinfo *gi = &io->out.u.g_groupinfo;
  int p = d->ifindex, v;
  // The bits add up: an inline pair whose relay is in bypass while the watchdog runs reads 0x04 |
  // 0x08 = 0x0C on a Marbo module.
  int mode = 0;
  if (iom_hook->get_bypass(p)) mode |= 0x04;
  if (iom_hook->get_std_nic(p)) mode |= 0x10;
  if (iom_hook->get_dis_bypass(p)) mode |= 0x20;
  if (d->inline_port->inlinemode) mode |= 0x08;
  gi->mode = mode;
  if (iom_hook->get_bypass_wd(p, &v) == 0) gi->timeout = v;
  if (iom_hook->get_wd_expire_time(p, &v) == 0) gi->wdexpirytime = v;
  // This operation returns the time itself instead of filling an int, so failure shows as a
  // negative value.
  if ((v = iom_hook->get_wd_autoreset(p)) >= 0) gi->wdautoresettime = v;
  return IIL2_OK;
}

int get_port_info(struct iil2_ioctl_struct *io) {
  // Taken as a copy because the reply written below lies over these same fields.
  const struct iil2_slot_portinfo req = io->in.u.g_portinfo;
  struct net_device *port = nullptr;
  // A usable ifindex with a filled entry wins. Otherwise the loop searches by group, slot and
  // lanwan, and the lowest matching index is taken.
  if (req.ifindex >= 1 && req.ifindex < INLINE_IFARR_SIZE) port = inlineifarr[req.ifindex];
  for (int i = 0; !port && i < INLINE_IFARR_SIZE; i++) {
    struct net_device *dev = inlineifarr[i];
    if (!dev || !dev->inline_port) continue;
    const struct inline_bridge_port *ibp = dev->inline_port;
    if (ibp->group == req.group && ibp->slot == req.slot && ibp->lanwan == req.lanwan) port = dev;
  }
  if (!port) return IIL2_ERR_NO_PORT;
  struct iil2_portstats *ps = &io->out.u.g_portinfo;
  // 1 means the port has a listed partner, 2 that it has none. On a copper module port 15 (partner
  // 14) gives 1 and port 14, looked up as -1, gives 2.
  ps->status = iom_hook->get_bypass_slave(port->ifindex) > 0 ? 1 : 2;
  copy_devname(ps->devname, port);
  return IIL2_OK;
}

int get_group_timeout(struct iil2_ioctl_struct *io) {
  struct net_device *d;
  if (int r = find_bypass_master(io->in.u.g_grouptimeout.ifindex, &d)) return r;
  // Seconds from the record, without asking the controller; get_group_info reports the
  // controller's own value in milliseconds.
  io->out.u.g_grouptimeout.timeoutval = (u32)d->inline_port->bptimeout;
  return IIL2_OK;
}

int get_port_config(struct iil2_ioctl_struct *io) {
  // No is_bypass check follows here, unlike in find_bypass_master.
  struct net_device *dev = iil2_get_dev_by_index(io->in.u.g_portconfig.ifindex, 0);
  if (!dev) return IIL2_ERR_NO_PORT;
  copy_devname(io->out.u.g_portconfig.devname, dev);
  return IIL2_OK;
}

int get_debug(struct iil2_ioctl_struct *io) {
  io->out.u.g_debug.debugflag = iil2_debug;
  return IIL2_OK;
}

// Commands 7 and 8: the int at 4 is zeroed before the pair is looked up, so an error reply
// carries 0 there.
int get_pair_word(struct iil2_ioctl_struct *io, int (*word)(const struct net_device *d)) {
  // Must be read first: the reply int occupies the same four bytes, and the zeroing below would
  // turn the index into 0.
  int ifindex = io->in.u.g_groupinfo.ifindex;
  io->out.u.vlan_conn_check = 0;
  struct net_device *d;
  if (int r = find_bypass_master(ifindex, &d)) return r;
  io->out.u.vlan_conn_check = word(d);
  return IIL2_OK;
}

int get_iimode(struct iil2_ioctl_struct *io) {
  // 0x08 here and 0x04 in get_bypass are the bits that get_group_info uses in its mode word.
  return get_pair_word(io, [](const struct net_device *d) { return d->inline_port->inlinemode ? 0x08 : 0; });
}

int get_bypass(struct iil2_ioctl_struct *io) {
  // A failed read (-1) is not above 0 and so gives 0.
  return get_pair_word(io, [](const struct net_device *d) { return iom_hook->get_bypass(d->ifindex) > 0 ? 0x04 : 0; });
}

int get_nic_mode(struct iil2_ioctl_struct *io) {
  if (get_iom_type() != IOM_TYPE_MARBO) {
    pr_err("iil2_getconfig:  command not supported.\n");
    return IIL2_FAIL_IOCTL;
  }
  int mode = iom_hook->get_std_nic(io->in.u.s_nic_mode.if_index);
  // mode sits at offset 8 in both views, so if_index at offset 4 survives into the reply.
  io->out.u.g_nic_mode.mode = mode;
  return mode < 0 ? IIL2_ERR_NIC_MODE_FAILED : IIL2_OK;
}

constexpr iil2_command iil2_get_commands[] = {
    {IIL2_GET_GROUP_INFO, get_group_info},
    {IIL2_GET_PORT_INFO, get_port_info},
    {IIL2_GET_GROUP_TIMEOUT, get_group_timeout},
    {IIL2_GET_PORT_CONFIG, get_port_config},
    {IIL2_GET_DEBUG, get_debug},
    {IIL2_GET_IIMODE, get_iimode},
    {IIL2_GET_BYPASS, get_bypass},
    {IIL2_GET_NIC_MODE, get_nic_mode},
};

// An unknown set command still succeeds as an ioctl and reports through retval, whereas an unknown
// get command fails the ioctl.
int unknown_set(struct iil2_ioctl_struct *) { return IIL2_ERR_UNKNOWN_SET; }

int unknown_get(struct iil2_ioctl_struct *) {
  pr_err("iil2_getconfig: unknown command.\n");
  return IIL2_FAIL_IOCTL;
}

template <size_t N>
int run_command(const iil2_command (&table)[N], int (*fallback)(struct iil2_ioctl_struct *),
                struct iil2_ioctl_struct *io) {
  for (const iil2_command &c : table)
    if (c.command == io->in.command) return c.run(io);
  return fallback(io);
}

// Both directions: the whole struct in, the command on the copy, the whole struct back.
template <size_t N>
int iil2_config(void __user *arg, const iil2_command (&table)[N], int (*fallback)(struct iil2_ioctl_struct *)) {
  struct iil2_ioctl_struct io;
  // Both user copies are made outside rtnl, so a page fault on the caller's memory is not handled
  // with the lock held.
  if (copy_from_user(&io, arg, sizeof(io))) return -EFAULT;
  rtnl_lock();
  int retval = run_command(table, fallback, &io);
  rtnl_unlock();
  // The marker is -1002 and not plain -ENOENT, because -ENOENT is -2, the same number as
  // IIL2_ERR_UNKNOWN_SET, which has to reach the caller in retval.
  if (retval == IIL2_FAIL_IOCTL) return -ENOENT;
  io.out.retval = retval;
  // By now the command has run, so -EFAULT from here does not mean that nothing changed.
  if (copy_to_user(arg, &io, sizeof(io))) return -EFAULT;
  return 0;
}

int iil2_setconfig(void __user *arg) { return iil2_config(arg, iil2_set_commands, unknown_set); }
int iil2_getconfig(void __user *arg) { return iil2_config(arg, iil2_get_commands, unknown_get); }
}  // namespace

// A return of 0 says only that the exchange worked; the command's own outcome is in retval.
int iil2_ioctl_handler(unsigned int cmd, void __user *arg) {
  switch (cmd) {
    case SIOCGIIL2CONF:
      return iil2_getconfig(arg);
    case SIOCSIIL2CONF:
      return iil2_setconfig(arg);
    default:
      return -EOPNOTSUPP;
  }
}
