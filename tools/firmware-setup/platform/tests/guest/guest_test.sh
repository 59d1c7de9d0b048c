#!/usr/bin/env bash
# Builds the access driver against the installed Debian kernel headers, then runs the check
# program beside it in the qemu guest, whose kernel has the same ABI, and reads its verdict.
#   guest_test.sh CHECK_PROGRAM HEADERS_DIR RUN_GUEST WORK_DIR
set -euo pipefail
check=$1 headers=$2 run_guest=$3 work=$4
release=${headers##*/linux-headers-}
rm -rf "$work"
mkdir -p "$work/build"
(cd "$work/build" && "$check" makedrv "KERNEL=$headers" > build.log 2>&1) || { cat "$work/build/build.log"; exit 1; }
printf './fw_guest_check\n' > "$work/checks.sh"

rc=0
out=$("$run_guest" --work "$work/run" --limit 240 --release "$release" \
  --copy "$check" --copy "$work/build/veduriru_mod.o" "$work/checks.sh" -- -m 512) || rc=$?
echo "$out"
verdict=$(grep -Eo '^[0-9]+ passed, [0-9]+ failed' <<<"$out" | tail -n 1 || true)
[ -n "$verdict" ] || { echo "FAIL: no verdict from the guest (status $rc)"; exit 1; }
case "$verdict" in *" 0 failed") exit "$rc" ;; *) exit 1 ;; esac
