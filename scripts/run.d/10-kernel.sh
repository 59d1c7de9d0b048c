#!/usr/bin/env bash
# The kernel image on the host stand-in: boot, the built-in init's steps, halt.
set -euo pipefail
build=$1
kernel=$build/kernel/image/zent-kernel
"$kernel"
echo
echo "---- with --cmdline \"foo=1 initcall_debug\" --cpus 2 --steps fork-wait"
"$kernel" --cmdline "foo=1 initcall_debug" --cpus 2 --steps fork-wait
