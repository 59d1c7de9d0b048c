#!/usr/bin/env bash
# Boot loader on the BIOS stand-in: the default 256 MiB machine with boot flags 0x20001000
# (video and serial console), typing `heap`, `smap` and `reboot`.
set -euo pipefail
build=$1
sim=$build/boot/loader-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo 'flags 0x20001000' > "$work/config"
printf '@wait 1\nheap\nsmap\nreboot\n' > "$work/keys"   # typed after the consoles have started
set +e
"$sim" --config "$work/config" --keys "$work/keys" --transcript "$work/video" \
  --serial-transcript "$work/serial" --report "$work/report"
rc=$?
set -e
echo "--- screen (loader-sim, boot flags 0x20001000, keys: heap, smap, reboot)"
tr -d '\r' < "$work/video"
if cmp -s "$work/video" "$work/serial"; then
  echo "--- the serial console (COM1) carried the same $(wc -l < "$work/serial") lines"
else
  echo "--- serial console (COM1)"
  tr -d '\r' < "$work/serial"
fi
echo "--- outcome"
grep -E '^(outcome|code|virtual_us|bootinfo\.)' "$work/report" | sed 's/^/  /'
echo "  exit status $rc"
ls -l "$build/boot/loader/loader" "$build/boot/loader/loader.bin" 2>/dev/null | awk '{print "  i386 image: " $9 " (" $5 " bytes)"}'
