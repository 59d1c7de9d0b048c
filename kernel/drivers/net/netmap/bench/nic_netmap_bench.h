#pragma once
// The NIC drivers' netmap benchmark, shared by the drivers' bench programs: on a booted nic-lab
// board, one port per family moves frames through netmap (B slots per sync), through the
// driver's skb path and through a punt socket, and the NIC engine alone gives the baseline.
// The program names its families in a table; each row is one more family in the report.
#include <span>

#include "linux/khost_nic.h"

struct nicbench_family {
  const char *name;             // as the NIC model names the port's family
  int port;                     // the port's index on nic-lab (its pair's far end stays idle)
  enum khost_nic_family model;  // the engine-only port's family
};

// Runs the benchmarks of every family (Google Benchmark's command line) and prints the report.
int nicbench_main(int argc, char **argv, std::span<const nicbench_family> families);
