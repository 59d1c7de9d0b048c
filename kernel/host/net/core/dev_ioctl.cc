// Device ioctls of sockets: names, indexes, flags, MTU, hardware address and the device's
// private requests.
#include <cstring>
#include "linux/netdevice.h"
#include "linux/uaccess.h"
#include "linux/capability.h"
#include "linux/ethtool.h"
#include "linux/sockios.h"
#include "net/net_namespace.h"

// ---- device ioctls ----
int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg) {
  bool known = cmd == SIOCGIFNAME || cmd == SIOCGIFINDEX || cmd == SIOCGIFFLAGS || cmd == SIOCSIFFLAGS ||
               cmd == SIOCGIFMTU || cmd == SIOCSIFMTU || cmd == SIOCGIFHWADDR;
  // The device's own requests: MII register access and the private range.
  bool priv = cmd == SIOCGMIIPHY || cmd == SIOCGMIIREG || cmd == SIOCSMIIREG ||
              (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15);
  if (!known && !priv && cmd != SIOCETHTOOL) return -ENOTTY;
  // Covers reads as well as writes, since what a private request does is up to the driver.
  if (priv && !capable(CAP_NET_ADMIN)) return -EPERM;
  struct ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
  // The name comes from user space and may lack a terminator; this one bounds its later use as a
  // string.
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  int ret = 0;
  if (cmd == SIOCETHTOOL) {  // dev_ethtool checks what its commands need
    rtnl_lock();
    ret = dev_ethtool(net, &ifr);
    rtnl_unlock();
    // Copied after rtnl is dropped, so a page fault on user memory does not hold up other users of
    // the lock.
    if (!ret && copy_to_user(arg, &ifr, sizeof(ifr))) ret = -EFAULT;
    return ret;
  }
  if ((cmd == SIOCSIFFLAGS || cmd == SIOCSIFMTU) && !capable(CAP_NET_ADMIN)) return -EPERM;
  rtnl_lock();
  // SIOCGIFNAME turns an index into a name, so it alone looks up by index.
  struct net_device *dev =
      cmd == SIOCGIFNAME ? __dev_get_by_index(net, ifr.ifr_ifindex) : __dev_get_by_name(net, ifr.ifr_name);
  if (!dev) {
    rtnl_unlock();
    return -ENODEV;
  }
  switch (cmd) {
    case SIOCGIFNAME:
      strcpy(ifr.ifr_name, dev->name);
      break;
    case SIOCGIFINDEX:
      ifr.ifr_ifindex = dev->ifindex;
      break;
    case SIOCGIFFLAGS:
      ifr.ifr_flags = (short)dev_get_flags(dev);
      break;
    case SIOCSIFFLAGS:
      // The field is a signed short; without the cast, 0x8000 would be sign-extended to 0xffff8000
      // and set flags nobody asked for.
      ret = dev_change_flags(dev, (unsigned short)ifr.ifr_flags);
      break;
    case SIOCGIFMTU:
      ifr.ifr_mtu = (int)dev->mtu;
      break;
    case SIOCSIFMTU:
      ret = dev_set_mtu(dev, ifr.ifr_mtu);
      break;
    case SIOCGIFHWADDR:
      // Cleared first so that a short address leaves no leftover bytes: 6 address bytes are
      // followed by 8 zeros, and longer addresses are cut at 14.
      memset(ifr.ifr_hwaddr.sa_data, 0, sizeof(ifr.ifr_hwaddr.sa_data));
      memcpy(ifr.ifr_hwaddr.sa_data, dev->dev_addr, dev->addr_len < 14 ? dev->addr_len : 14);
      ifr.ifr_hwaddr.sa_family = dev->type;
      break;
    default:  // the device's private requests
      ret = dev->netdev_ops && dev->netdev_ops->ndo_do_ioctl ? dev->netdev_ops->ndo_do_ioctl(dev, &ifr, (int)cmd)
                                                             : -EOPNOTSUPP;
  }
  rtnl_unlock();
  // The two setters have no result to hand back, so their request is not copied out.
  if (!ret && cmd != SIOCSIFFLAGS && cmd != SIOCSIFMTU && copy_to_user(arg, &ifr, sizeof(ifr))) ret = -EFAULT;
  return ret;
}
