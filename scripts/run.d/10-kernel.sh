#!/usr/bin/env bash
# runs: zent-kernel (the kernel image on the host stand-in)
# shows: a boot, the built-in init's steps, a clean halt; then a boot with a command line
# look: "halt: clean" at the end of each boot, and the unknown parameter the second boot logs
set -euo pipefail
build=$1
kernel=$build/kernel/image/zent-kernel
# The kqueue, road-of-one-event, sendsocket and inline-config steps have sections of their own
# below: here only their outcome.
"$kernel" | awk '
  /^init: (kqueue|road-of-one-event|sendsocket|inline-config): / {
    if ($3 == "ok") print $0 "   (its lines: under \"" substr($2, 1, length($2) - 1) "\" below)"
    else if ($3 == "FAILED:") print
    next
  }
  {print}'
echo
echo "---- zent-kernel --cmdline \"foo=1 initcall_debug\" --cpus 2 --steps fork-wait"
"$kernel" --cmdline "foo=1 initcall_debug" --cpus 2 --steps fork-wait
