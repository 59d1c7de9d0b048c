#!/usr/bin/env bash
# Checks the monitor and the first stages: check_images.sh OUT_DIR STAGE...
set -euo pipefail
out=$1; shift
fail() { echo "FAIL: $*" >&2; exit 1; }

for elf in "$out/monitor" "${@/#/$out/}"; do
  [ -s "$elf.bin" ] || fail "flat binary $elf.bin missing"
  undef=$(nm -u "$elf")
  [ -z "$undef" ] || fail "$elf: undefined symbols: $undef"
done
# the header's magic "Zmon" at offset 4, the entry at 0x1000
[ "$(od -An -tx1 -j4 -N4 "$out/monitor.bin" | tr -d ' ')" = 5a6d6f6e ] || fail "monitor header magic"
[ "$(readelf -h "$out/monitor" | awk '/Entry point/ {print $4}')" = 0x1000 ] || fail "monitor entry"
size=$(stat -c %s "$out/monitor.bin")
[ "$size" -le $((0x4000)) ] || fail "monitor.bin is $size bytes"
for s in "$@"; do
  grep -q Zstg "$out/$s.bin" || fail "$s: no patch area"
done
if [ -e "$out/mbr.bin" ]; then
  [ "$(stat -c %s "$out/mbr.bin")" -le 440 ] || fail "mbr.bin passes 440 bytes"
fi
echo "monitor images OK: monitor $size bytes"
