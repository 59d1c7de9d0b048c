#!/usr/bin/env bash
# runs: zent-kernel --steps sendsocket
# shows: sendsocket: a flow a1 -> b0 between two envoy pairs with a limit of 10000 bytes, three 4096-byte containers written into a0, the completion event, what b1 read and a1 kept, the statistics files
# look: step 4's event with fflags 0x100 (limit reached) and data 10000, 10000 bytes at b1 and the 2288 left at a1
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps sendsocket | grep -E '^(init: sendsocket|halt)'
