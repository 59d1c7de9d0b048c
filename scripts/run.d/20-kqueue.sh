#!/usr/bin/env bash
# Event queue in the kernel image: init's `kqueue` step (a 1000 ms timer collected after
# 3.5 s of virtual time, and a queue watching that queue).
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps kqueue
