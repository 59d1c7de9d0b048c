#!/usr/bin/env bash
# Builds the access driver against the installed Debian kernel headers, then runs the check
# program beside it in the qemu guest, whose kernel has the same ABI, and a static QTVLNX in
# /fwtest, and reads their verdicts.
#   guest_test.sh CHECK_PROGRAM HEADERS_DIR RUN_GUEST WORK_DIR QTVLNX_STATIC
set -euo pipefail
check=$1 headers=$2 run_guest=$3 work=$4 qtvlnx=$5
release=${headers##*/linux-headers-}
rm -rf "$work"
mkdir -p "$work/build"
(cd "$work/build" && "$check" makedrv "KERNEL=$headers" > build.log 2>&1) || { cat "$work/build/build.log"; exit 1; }
cat > "$work/checks.sh" <<'EOS'
./fw_guest_check
# QTVLNX in a folder of its own: SeaBIOS answers neither 0x20 nor 0x25, so the flash
# information stays missing; the driver must be gone afterwards.
pass=0 fail=0
check() { if eval "$2"; then echo "PASS $1"; pass=$((pass + 1)); else echo "FAIL $1"; fail=$((fail + 1)); fi; }
mkdir -p /fwtest && cp QTVLNX-static veduriru_mod.o /fwtest/ && cd /fwtest
out=$(./QTVLNX-static -G x); rc=$?
echo "$out"
check "QTVLNX -G x exits 0" '[ "$rc" = 0 ]'
check "QTVLNX -G x reports 46" 'echo "$out" | grep -qx "46 - Error: Problem getting flash information"'
check "QTVLNX unloads its module" '! grep -q veduriru /proc/devices'
check "QTVLNX removes its node" '[ ! -e /fwtest/orvfl ] && [ ! -e /fwtest/veduriru_mod ]'
echo "$pass passed, $fail failed"
EOS

rc=0
out=$("$run_guest" --work "$work/run" --limit 240 --release "$release" \
  --copy "$check" --copy "$qtvlnx" --copy "$work/build/veduriru_mod.o" "$work/checks.sh" -- -m 512) || rc=$?
echo "$out"
verdicts=$(grep -Eo '^[0-9]+ passed, [0-9]+ failed' <<<"$out" || true)
[ "$(wc -l <<<"$verdicts")" -eq 2 ] || { echo "FAIL: not both verdicts from the guest (status $rc)"; exit 1; }
grep -qv ' 0 failed$' <<<"$verdicts" && exit 1
exit "$rc"
