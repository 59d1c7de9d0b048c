// The interface module's Ethernet functions: PCI functions of class 0x020000 whose driver
// data is the netdev at their ifindex, bound when that netdev registers (the test NICs come
// after the board) and unbound when it goes. The BMC's system interface joins the IPMI
// handler at a late initcall.
#include <vector>
#include "kernel/khost_internal.h"
#include "linux/init.h"
#include "linux/khost_bmc.h"
#include "linux/khost_dev.h"
#include "linux/netdevice.h"
#include "linux/notifier.h"
#include "linux/pci.h"
#include "net/net_namespace.h"

namespace {
struct iom_function {
  struct pci_dev *pdev;
  int ifindex;
};
std::vector<iom_function> functions;
bool have_bmc;

int iom_netdev_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (!net_eq(dev_net(dev), &init_net)) return NOTIFY_DONE;
  for (iom_function &f : functions) {
    if (event == NETDEV_REGISTER && dev->ifindex == f.ifindex) pci_set_drvdata(f.pdev, dev);
    if (event == NETDEV_UNREGISTER && pci_get_drvdata(f.pdev) == dev) pci_set_drvdata(f.pdev, nullptr);
  }
  return NOTIFY_DONE;
}
struct notifier_block iom_notifier = {iom_netdev_event, nullptr, 0};

int __init iom_board_init(void) {
  if (!functions.empty()) register_netdevice_notifier(&iom_notifier);
  return 0;
}
subsys_initcall(iom_board_init);

int __init bmc_board_init(void) {
  if (have_bmc) khost_bmc_add();
  return 0;
}
late_initcall(bmc_board_init);
}  // namespace

namespace khost {
int board_iom(u16 dev_id, const std::vector<int> &ifindexes) {
  unsigned slot = 0x10;
  for (int ifindex : ifindexes) {
    khost_pci_desc d{};
    d.bus = 2;
    d.devfn = PCI_DEVFN(slot + (unsigned)functions.size() / 4, functions.size() % 4);
    d.vendor = 0x8086;
    d.device = dev_id;
    d.class_ = 0x020000;
    d.revision = 1;
    struct pci_dev *pdev = khost_pci_add(&d);
    if (!pdev) return -ENOMEM;
    functions.push_back({pdev, ifindex});
  }
  board_bmc();
  have_bmc = true;
  return 0;
}
}  // namespace khost
