#!/usr/bin/env bash
# Boot loader on the BIOS stand-in: the default 256 MiB machine, typing `heap` and `reboot`.
set -euo pipefail
build=$1
sim=$build/boot/loader-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

: > "$work/config"                     # the default machine
printf '@wait 1\nheap\nreboot\n' > "$work/keys"   # typed after the console has started
set +e
"$sim" --config "$work/config" --keys "$work/keys" --transcript "$work/transcript" --report "$work/report"
rc=$?
set -e
echo "--- screen (loader-sim, default configuration, keys: heap, reboot)"
tr -d '\r' < "$work/transcript"
echo "--- outcome"
grep -E '^(outcome|code|virtual_us|bootinfo\.)' "$work/report" | sed 's/^/  /'
echo "  exit status $rc"
ls -l "$build/boot/loader/loader" "$build/boot/loader/loader.bin" 2>/dev/null | awk '{print "  i386 image: " $9 " (" $5 " bytes)"}'
