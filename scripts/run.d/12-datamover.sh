#!/usr/bin/env bash
# runs: zent-kernel --steps zero-copy, datamover-demo and alist_bench (on the kernel stand-in)
# shows: a region sent from one process to another without copying, areas and regions moved between two processes, then the block allocator against a plain bitmap allocator
# look: "same frames: yes" and the bytes copied (descriptors only), "moved, not copied" with the same frame, the SIGBUS at the old address, and areas 0 after both exit
# The datamover's start-up line and its system-call slots are in the kernel section. Short
# benchmark runs; the full benchmark is .../kqueue/alist_bench.
set -euo pipefail
build=$1
dir=$build/kernel/drivers/staging/tolva/kqueue
echo "---- zero-copy: a region of three pages from init to its child"
"$build/kernel/image/zent-kernel" --steps zero-copy | grep -E "init: zero-copy|halt"
echo
echo "---- datamover-demo: two processes and their container areas"
"$dir/datamover-demo"
echo
echo "---- alist_bench: alist against a bitmap allocator (ops/s)"
"$dir/alist_bench" --benchmark_min_time=0.05 --benchmark_filter='/(2048|32768|1048576)$' 2>/dev/null |
  sed -n '/^ *blocks/,$p'
