// /proc/sys/net/core of each network namespace.
#include <cstring>
#include "linux/init.h"
#include "linux/slab.h"
#include "linux/sysctl.h"
#include "net/net_namespace.h"

/* zent: somaxconn accepts up to 131072 */
static int zero;
static int soconn_max = 131072;
/* zent end */

static struct ctl_table netns_core_table[] = {
    /* zent: somaxconn bounded by soconn_max */
    {"somaxconn", &init_net.core.sysctl_somaxconn, sizeof(int), 0644, nullptr, proc_dointvec_minmax, &zero,
     &soconn_max},
    {}};

// Gives a namespace its own somaxconn, starting at 128. The new entry keeps the shared limits, so
// writes outside 0 to 131072 are refused in each namespace.
static int sysctl_core_net_init(struct net *net) {
  net->core.sysctl_somaxconn = 128;  // SOMAXCONN
  struct ctl_table *tbl = netns_core_table;
  if (net != &init_net) {
    // The entry's data pointer differs by namespace, so one other than init_net edits a private
    // copy. The size covers the whole array, including the empty entry that ends the table.
    tbl = (struct ctl_table *)kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL);
    if (!tbl) return -ENOMEM;
    tbl[0].data = &net->core.sysctl_somaxconn;
  }
  net->core.sysctl_table = tbl;
  net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
  if (!net->core.sysctl_hdr) {
    if (tbl != netns_core_table) kfree(tbl);
    return -ENOMEM;
  }
  return 0;
}

static void sysctl_core_net_exit(struct net *net) {
  // The table goes out of use before its memory is released. The pointer comparison keeps kfree
  // away from init_net's static table.
  unregister_net_sysctl_table(net->core.sysctl_hdr);
  net->core.sysctl_hdr = nullptr;
  if (net->core.sysctl_table != netns_core_table) kfree(net->core.sysctl_table);
  net->core.sysctl_table = nullptr;
}

static struct pernet_operations sysctl_core_ops = {{}, sysctl_core_net_init, sysctl_core_net_exit};

static int __init sysctl_core_init(void) { return register_pernet_subsys(&sysctl_core_ops); }
fs_initcall(sysctl_core_init);
