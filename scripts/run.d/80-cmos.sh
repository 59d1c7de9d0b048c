#!/usr/bin/env bash
# CMOS tool on its model: a fresh 128-byte CMOS image, a boot-order change with its
# checksum, and a result record written and read back.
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
  echo "\$ access-calderine-CMOS $*"
  "$tool" "$@"
}
query() {  # the rows, sum and boot order; the 16-row dump of all 128 bytes follows them
  echo "\$ access-calderine-CMOS KX2218 --query   (first 6 lines)"
  "$tool" KX2218 --query | sed -n 1,6p
}
query
step KX2218 --bootseq DISK0 CDROM
query
step KX2218 --setresult P 7 "selftest ok"
step KX2218 --getresult
step KX2218 --index=0x1e
echo "\$ access-calderine-CMOS KX2218 --index=0x80   (first 2 lines)"
rc=0
"$tool" KX2218 --index=0x80 2>"$work/err" || rc=$?
head -n 2 "$work/err"
echo "exit status $rc"
