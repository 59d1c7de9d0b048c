#!/usr/bin/env bash
# Acceptance of the real back end on real (emulated) CMOS: runs checks.sh in the qemu guest
# with the static tool and nvram.ko, and checks the tool's results against the kernel's own
# view of CMOS (/proc/driver/nvram and /dev/nvram).
# Usage: guest_test.sh STATIC_TOOL RUN_GUEST WORK_DIR
set -euo pipefail
tool=$1 run_guest=$2 work=$3

report=$("$run_guest" --work "$work" --limit 150 --module nvram \
  --copy "$tool:/usr/bin/access-calderine-CMOS" "$(dirname "$0")/checks.sh" -- -cpu max) ||
  { echo "$report"; echo "FAIL: the guest run failed"; exit 1; }
out=$(sed -n 's/^@@ //p' <<<"$report")
fails=0
expect() {  # expect DESCRIPTION LINE: LINE must stand whole in the guest's output
  if grep -qxF -- "$2" <<<"$out"; then
    echo "ok: $1"
  else
    echo "FAIL: $1: no line '$2'"
    fails=$((fails + 1))
  fi
}
expect "guest ran to the end" "done"
expect "checksum invalid before any write" "nvram-before: Checksum status: not valid"
expect "--bootseq exit status" "bootseq rc=0"
expect "kernel agrees with the new checksum" "nvram-after: Checksum status: valid"
expect "--index read" "index: cmos[0x1E] = 135 (0x87)"
expect "0x1E through /dev/nvram" "nv-1e: 87 "
expect "0x1D through /dev/nvram" "nv-1d: 77 "
expect "--setresult exit status" "setresult rc=0"
expect "--getresult header" "get: Result information equals:"
expect "--getresult summary" "get: 	Summary:  'P' (0x50)"
expect "--getresult code" "get: 	Code:     7"
expect "--getresult message" "get: 	Message:  (hello)"
expect "result record through /dev/nvram" "nv-result: 50 07 68 65 6c 6c 6f "
expect "--query exit status" "query rc=0"
expect "--query boot order" "query: Primary Boot Order: DISK0 UNUSED UNUSED UNUSED"
expect "--write exit status" "write rc=0"
expect "--write through /dev/nvram" "nv-40: 5a "

sum=$(sed -n 's/^query: Sum = 0x\([0-9A-F]*\) vs stored checksum = 0x\([0-9A-F]*\)$/\1 \2/p' <<<"$out")
if [ -n "$sum" ] && [ $((16#${sum% *})) -eq $((16#${sum#* })) ]; then
  echo "ok: --query sum equals the stored checksum ($sum)"
else
  echo "FAIL: --query sum and stored checksum differ: '$sum'"
  fails=$((fails + 1))
fi

if [ "$fails" -ne 0 ]; then
  echo "---- guest output"
  echo "$report"
  exit 1
fi
echo "all guest checks passed"
