#!/usr/bin/env bash
# The datamover on the kernel stand-in: its start-up line and system-call slot, a walk
# through areas and regions moved between two processes, then the block allocator against a
# plain bitmap allocator (short runs; the full benchmark is .../kqueue/alist_bench).
set -euo pipefail
build=$1
dir=$build/kernel/drivers/staging/tolva/kqueue
"$build/kernel/image/zent-kernel" --steps syscall-slots | grep -E "datamover|slot 321|halt"
echo
echo "---- two processes and their container areas"
"$dir/datamover-demo"
echo
echo "---- alist against a bitmap allocator (ops/s)"
"$dir/alist_bench" --benchmark_min_time=0.05 --benchmark_filter='/(2048|32768|1048576)$' 2>/dev/null |
  sed -n '/^ *blocks/,$p'
