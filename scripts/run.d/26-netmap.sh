#!/usr/bin/env bash
# runs: zent-kernel --board nic-lab --steps netmap, then a short pass of netmap_bench
# shows: init's netmap step: the region's size, a pool of 1000 buffers, /proc/netmap/interfaces, then a session on the first e1000 port (the enable's trace, 10 frames each way); then packet rates through a ring of the loopback test adapter, the host rings and a modelled UDP socket
# look: memsize 15007744, then 2048000 for the pool, "none" in the /proc file, then "eth0" while in netmap mode and "bytes exact" both ways; the summary line's transmit Mpps per core and its ratio to the socket (model figures)
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --board nic-lab --steps netmap | grep -E '^(init: netmap|halt)'
"$build/kernel/drivers/net/netmap/netmap_bench" --benchmark_min_time=0.05 2>/dev/null | tail -n 1
