#!/usr/bin/env bash
# The datamover on the kernel stand-in: its start-up line and system-call slot, then the
# block allocator against a plain bitmap allocator (short runs; the full benchmark is
# build/default/kernel/drivers/staging/tolva/kqueue/alist_bench).
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps syscall-slots | grep -E "datamover|slot 321|halt"
echo
echo "---- alist against a bitmap allocator (ops/s)"
"$build/kernel/drivers/staging/tolva/kqueue/alist_bench" --benchmark_min_time=0.05 \
  --benchmark_filter='/(2048|32768|1048576)$' 2>/dev/null | sed -n '/^ *blocks/,$p'
