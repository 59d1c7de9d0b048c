// Interface-module detection: a port is a bypass port when a Marbo module's Ethernet
// function carries it. The first detection fixes the module type and sets the module up.
#include "linux/kernel.h"
#include "linux/netdevice.h"
#include "linux/pci.h"
#include "iil2.h"
#include "iom_lib.h"

static enum iom_type_t iom_type = IOM_TYPE_UNKNOWN;
static int iom_type_set;
static unsigned int iom_pci_dev_id;

static int is_bypass_dev(int if_index) {
  struct pci_dev *pdev = nullptr;
  while ((pdev = pci_get_class(PCI_CLASS_NETWORK_ETHERNET << 8, pdev))) {
    if (pdev->vendor != PCI_VENDOR_ID_INTEL ||
        (pdev->device != MARBO_COPPER_DEV_ID && pdev->device != MARBO_FIBER_DEV_ID))
      continue;
    auto *nd = (struct net_device *)pci_get_drvdata(pdev);
    if (!nd || nd->ifindex != if_index) continue;
    unsigned int device_id = pdev->device;
    pci_dev_put(pdev);
    if (set_iom_type(IOM_TYPE_MARBO, device_id) == 0) return 1;
    pr_err("Initialization failed for %d\n", if_index);
    return 0;
  }
  return -1;
}

int is_bypass(int if_index) { return is_bypass_dev(if_index); }
int is_bypass_at_start(int if_index) { return is_bypass_dev(if_index); }

// Once only: a failed set-up is not retried, and the null vector stays.
int set_iom_type(enum iom_type_t type, unsigned int device_id) {
  if (type != IOM_TYPE_MARBO) {
    pr_err("%s: Invalid iom type\n", __func__);
    return -1;
  }
  if (iom_type_set) return 0;
  iom_type_set = 1;
  iom_type = IOM_TYPE_MARBO;
  iom_pci_dev_id = device_id;
  for (struct net_device *&entry : inlineifarr) entry = nullptr;
  return init_marbo_iom();
}

enum iom_type_t get_iom_type(void) { return iom_type; }
unsigned int get_iom_dev_id(void) { return iom_pci_dev_id; }

int init_marbo_iom(void) {
  if (ipmi_access_lib_init()) {
    pr_err("ipmi_access_lib_init failed\n");
    return -1;
  }
  if (init_watchdog_timer()) {
    pr_err("init_watchdog_timer failed\n");
    return -1;
  }
  marbo_select_tables(iom_pci_dev_id);
  iom_hook = &marbo_iom_funcs;
  return 0;
}

void iom_lib_exit(void) {
  bypass_wd_exit();
  ipmi_access_lib_exit();
  iom_hook = &null_iom_hook;
  marbo_reset_tables();
  iom_type = IOM_TYPE_UNKNOWN;
  iom_type_set = 0;
  iom_pci_dev_id = 0;
}
