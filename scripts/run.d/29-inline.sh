#!/usr/bin/env bash
# runs: zent-kernel --steps inline-config (the inline bypass module on the kernel stand-in), then zent-kernel --board appliance-ich9 --cmdline testnic.count=16 --steps road-of-one-inline-request
# shows: a get that loads tarnmod on demand, with its load lines; set 103 and get 6 round-trip the debug flag; the module unloaded and loaded again by the next call; then one intercept request on the appliance board: the pairs, every OEM request to the in-process BMC with its answer, the reply's retval, get 1's mode, the BMC's relay mask and watchdog
# look: the staging and licence lines at each load, "init: inline-config: ok", "relay mask 0x04", "init: road-of-one-inline-request: ok" and "halt: clean"
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps inline-config
"$build/kernel/image/zent-kernel" --board appliance-ich9 --cmdline testnic.count=16 --steps road-of-one-inline-request
