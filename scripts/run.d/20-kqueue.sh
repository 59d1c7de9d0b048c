#!/usr/bin/env bash
# runs: zent-kernel --steps kqueue
# shows: init's kqueue step: a read event on a UNIX socket pair, a 1000 ms timer collected after 3.5 s of virtual time, a queue watching that queue
# look: data 5 on the socket, data 3 (three expiries) on the timer, data 1 on the watching queue
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps kqueue | grep -E '^(init: kqueue|halt)'
