#!/usr/bin/env bash
# Builds the access driver against the installed Debian kernel headers, then runs the check
# program beside it in the qemu guest, whose kernel has the same ABI, and a static QTVLNX and
# TAVLNX_64 in /fwtest, and reads their verdicts.
#   guest_test.sh CHECK_PROGRAM HEADERS_DIR RUN_GUEST WORK_DIR QTVLNX_STATIC TAVLNX_STATIC
set -euo pipefail
check=$1 headers=$2 run_guest=$3 work=$4 qtvlnx=$5 tavlnx=$6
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
mkdir -p /fwtest && cp QTVLNX-static TAVLNX_64-static veduriru_mod.o /fwtest/ && cd /fwtest
out=$(./QTVLNX-static -G x); rc=$?
echo "$out"
check "QTVLNX -G x exits 0" '[ "$rc" = 0 ]'
check "QTVLNX -G x reports 46" 'echo "$out" | grep -qx "46 - Error: Problem getting flash information"'
check "QTVLNX unloads its module" '! grep -q veduriru /proc/devices'
check "QTVLNX removes its node" '[ ! -e /fwtest/orvfl ] && [ ! -e /fwtest/veduriru_mod ]'
# TAVLNX_64: SeaBIOS has no "$ASF", so the SMIs go to port 0xB2, where nobody answers 0xEF;
# each unanswered request leaves its function number as the status.
gone() { ! grep -q veduriru /proc/devices && [ ! -e /fwtest/orvfl ] && [ ! -e /dev/orvfl ] && [ ! -e /fwtest/veduriru_mod ]; }
out=$(./TAVLNX_64-static /o /s f 2>&1); rc=$?
echo "$out"
check "TAVLNX_64 /o /s f exits 4" '[ "$rc" = 4 ]'
check "TAVLNX_64 /o /s f reports both errors" 'echo "$out" | grep -qx "ERROR:4 -  Retrieving HII Database" &&
  echo "$out" | grep -qx "ERROR:4 -  Retriving HII Database from Host system"'
check "TAVLNX_64 /o /s f unloads its module" 'gone'
check "TAVLNX_64 /o /s f leaves no file" '[ ! -e f ] && [ -z "$(ls -A /fwtest | grep "^\.f\.")" ]'
out=$(./TAVLNX_64-static /o /c /l l /n n /h h 2>&1); rc=$?
echo "$out"
check "TAVLNX_64 /o /c exits 2" '[ "$rc" = 2 ]'
check "TAVLNX_64 /o /c unloads its module" 'gone'
check "TAVLNX_64 /o /c leaves no file" '[ ! -e l ] && [ ! -e n ] && [ ! -e h ]'
echo "$pass passed, $fail failed"
EOS

rc=0
out=$("$run_guest" --work "$work/run" --limit 240 --release "$release" \
  --copy "$check" --copy "$qtvlnx" --copy "$tavlnx" --copy "$work/build/veduriru_mod.o" "$work/checks.sh" -- -m 512) || rc=$?
echo "$out"
verdicts=$(grep -Eo '^[0-9]+ passed, [0-9]+ failed' <<<"$out" || true)
[ "$(wc -l <<<"$verdicts")" -eq 2 ] || { echo "FAIL: not both verdicts from the guest (status $rc)"; exit 1; }
grep -qv ' 0 failed$' <<<"$verdicts" && exit 1
exit "$rc"
