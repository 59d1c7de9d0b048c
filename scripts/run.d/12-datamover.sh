#!/usr/bin/env bash
# runs: datamover-demo and alist_bench (on the kernel stand-in)
# shows: areas and regions moved between two processes, then the block allocator against a plain bitmap allocator
# look: "moved, not copied" with the same frame, the SIGBUS at the old address, and areas 0 after both exit
# The datamover's start-up line and its system-call slot 321 are in the kernel section. Short
# benchmark runs; the full benchmark is .../kqueue/alist_bench.
set -euo pipefail
build=$1
dir=$build/kernel/drivers/staging/tolva/kqueue
echo "---- datamover-demo: two processes and their container areas"
"$dir/datamover-demo"
echo
echo "---- alist_bench: alist against a bitmap allocator (ops/s)"
"$dir/alist_bench" --benchmark_min_time=0.05 --benchmark_filter='/(2048|32768|1048576)$' 2>/dev/null |
  sed -n '/^ *blocks/,$p'
