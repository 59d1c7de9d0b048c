// bnx2's netmap benchmark: netmap against the driver's skb path and a punt socket on the
// 5709 model of nic-lab, with the NIC engine's own share taken away.
#include "drivers/net/netmap/bench/nic_netmap_bench.h"

static const nicbench_family kBnx2[] = {{"bnx2", 10, KHOST_NIC_BNX2}};

int main(int argc, char **argv) { return nicbench_main(argc, argv, kBnx2); }
