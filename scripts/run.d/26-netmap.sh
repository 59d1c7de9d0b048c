#!/usr/bin/env bash
# runs: zent-kernel --board nic-lab --steps netmap,bnx2, then a short pass of netmap_bench
# shows: the three 5709 reset lines before the bnx2 probe lines; init's netmap step: the region's size, a pool of 1000 buffers, /proc/netmap/interfaces, then a session on the first e1000 port (the enable's trace, 10 frames each way); the bnx2 step: one session on the board's bnx2 pair; then packet rates through a ring of the loopback test adapter, the host rings and a modelled UDP socket
# look: "df", "db", "df" in the reset lines; memsize 15007744, then 2048000 for the pool, "none" in the /proc file, then "eth0" while in netmap mode and "bytes exact" both ways; 100 of 100 frames received and 300 by the far port; the summary line's transmit Mpps per core and its ratio to the socket (model figures)
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --board nic-lab --steps netmap,bnx2 | grep -E '5709 GPIO|BCM5709|^(init: (netmap|bnx2)|halt)'
"$build/kernel/drivers/net/netmap/netmap_bench" --benchmark_min_time=0.05 2>/dev/null | tail -n 1
