// The Intel drivers' netmap benchmark: per family, netmap against the driver's skb path and a
// punt socket on the same model NIC of nic-lab, with the NIC engine's own share taken away.
#include "drivers/net/netmap/bench/nic_netmap_bench.h"

// One row per family: the near port of its cabled pair on nic-lab.
static const nicbench_family kFamilies[] = {
    {"e1000", 0, KHOST_NIC_E1000}, {"e1000e", 2, KHOST_NIC_E1000E},   {"igb", 4, KHOST_NIC_IGB},
    {"ixgbe", 6, KHOST_NIC_IXGBE}, {"ixgbevf", 8, KHOST_NIC_IXGBEVF},
};

int main(int argc, char **argv) { return nicbench_main(argc, argv, kFamilies); }
