#!/usr/bin/env bash
# Event queue in the kernel image: init's `kqueue` step (a read event on a UNIX socket pair,
# a 1000 ms timer collected after 3.5 s of virtual time, a queue watching that queue).
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps kqueue
