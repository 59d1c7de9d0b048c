#!/usr/bin/env bash
# The datamover on the kernel stand-in: its start-up line and system-call slots, a region
# sent from one process to another without copying (init step zero-copy), a walk through
# areas and regions moved between two processes, then the block allocator against a plain
# bitmap allocator (short runs; the full benchmark is .../kqueue/alist_bench).
set -euo pipefail
build=$1
dir=$build/kernel/drivers/staging/tolva/kqueue
"$build/kernel/image/zent-kernel" --steps syscall-slots | grep -E "datamover|slot 3(1[7-9]|2[0-2])|halt"
echo
echo "---- zero-copy: a region of three pages from init to its child"
"$build/kernel/image/zent-kernel" --steps zero-copy | grep -E "init: zero-copy|halt"
echo
echo "---- two processes and their container areas"
"$dir/datamover-demo"
echo
echo "---- alist against a bitmap allocator (ops/s)"
"$dir/alist_bench" --benchmark_min_time=0.05 --benchmark_filter='/(2048|32768|1048576)$' 2>/dev/null |
  sed -n '/^ *blocks/,$p'
