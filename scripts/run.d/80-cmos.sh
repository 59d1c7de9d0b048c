#!/usr/bin/env bash
# runs: access-calderine-CMOS-model (the CMOS tool on a 128-byte CMOS image file)
# shows: a fresh CMOS image, a boot-order change with its checksum, a result record written and read back, one byte read, and an index refused
# look: the sum and stored checksum agreeing after --bootseq, and exit status 1 for the index beyond 127
set -euo pipefail
build=$1
tool=$build/tools/cmos/access-calderine-CMOS-model
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CMOS_MODEL_IMAGE=$work/cmos.img
# Fresh image: boot order DISK0 only (0x1E = 0x87, 0x1D = 0x77), checksum bytes still zero.
head -c 128 /dev/zero >"$CMOS_MODEL_IMAGE"
printf '\x77\x87' | dd of="$CMOS_MODEL_IMAGE" bs=1 seek=$((0x1d)) conv=notrunc status=none

step() {
  echo "\$ access-calderine-CMOS-model $*"
  "$tool" "$@"
}
query() {  # the rows, sum and boot order; the 16-row dump of all 128 bytes follows them
  echo "\$ access-calderine-CMOS-model KX2218 --query   (first 6 lines)"
  "$tool" KX2218 --query | sed -n 1,6p
}
query
step KX2218 --bootseq DISK0 CDROM
query
step KX2218 --setresult P 7 "selftest ok"
step KX2218 --getresult
step KX2218 --index=0x1e
echo "(an error follows on purpose: the CMOS has bytes 0-127 only, so index 0x80 is refused)"
echo "\$ access-calderine-CMOS-model KX2218 --index=0x80   (first 2 lines)"
rc=0
"$tool" KX2218 --index=0x80 2>"$work/err" || rc=$?
head -n 2 "$work/err"
echo "exit status $rc"
