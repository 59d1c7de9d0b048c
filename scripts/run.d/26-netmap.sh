#!/usr/bin/env bash
# runs: zent-kernel --steps netmap, then a short pass of netmap_bench
# shows: init's netmap step: the region's size, a pool of 1000 buffers, /proc/netmap/interfaces; then packet rates through a ring of the loopback test adapter, the host rings and a modelled UDP socket
# look: memsize 15007744, then 2048000 for the pool, "none" in the /proc file; the summary line's transmit Mpps per core and its ratio to the socket (model figures)
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps netmap | grep -E '^(init: netmap|halt)'
"$build/kernel/drivers/net/netmap/netmap_bench" --benchmark_min_time=0.05 2>/dev/null | tail -n 1
