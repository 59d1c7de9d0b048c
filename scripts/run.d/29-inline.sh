#!/usr/bin/env bash
# runs: zent-kernel --steps inline-config (the inline bypass module on the kernel stand-in)
# shows: a get that loads tarnmod on demand, with its load lines; set 103 and get 6 round-trip the debug flag; the module unloaded and loaded again by the next call
# look: the staging and licence lines at each load, "init: inline-config: ok" and "halt: clean"
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps inline-config
