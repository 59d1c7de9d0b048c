#pragma once
// MII register access through the device ioctls.
#include "linux/if.h"
#include "linux/types.h"

struct mii_ioctl_data {
  u16 phy_id;
  u16 reg_num;
  u16 val_in;
  u16 val_out;
};
static inline struct mii_ioctl_data *if_mii(struct ifreq *rq) { return (struct mii_ioctl_data *)&rq->ifr_ifru; }
