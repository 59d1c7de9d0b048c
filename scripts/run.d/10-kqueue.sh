#!/usr/bin/env bash
# Event queue on the stand-in kernel: a watched source reporting its level, then a 1000 ms
# timer collected after 3.5 s of virtual time (3 expiries).
set -euo pipefail
build=$1
"$build/kernel/drivers/staging/tolva/kqueue/tests/kqueue_demo"
