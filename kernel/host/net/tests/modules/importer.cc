// A module that reads the appliance's exported entries and installs no handler.
#define MODULE
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sysctl.h"
#include "linux/if_iil2.h"
#include "net/tcp.h"

static int importer_init(void) {
  iil2ioctl_set(nullptr);
  printk(KERN_INFO "importer: %s %d %d %d %d\n", zent_version, pf_eth0, pf_eth1, pf_eth2, tcp_debug);
  return 0;
}

module_init(importer_init);
