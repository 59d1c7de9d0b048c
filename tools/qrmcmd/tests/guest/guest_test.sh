#!/usr/bin/env bash
# ctest entry: boots the guest and checks what qrmcmd found on the real driver.
#   guest_test.sh RUN_GUEST QRMCMD SGPROBE WORK
set -uo pipefail
work=$4
r="$work/results.txt"
mkdir -p "$work"
bash "$(dirname "$0")/run-guest.sh" "$@" "$(dirname "$0")/scan.sh" > "$r" 2>&1
rc=$?
cat "$r"
[ $rc -eq 0 ] || { echo "FAIL: guest run failed ($rc)"; exit 1; }
fail=0
check() { if grep -qE "$2" "$r"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }
count() {
  local family=$1 expected=$2 n
  n=$(sed -n '/=== scan root/,/=== scan log/p' "$r" | grep -cE "devices\[[0-9]+\] = $family:Drive")
  if [ "$n" -eq "$expected" ]; then echo "ok: $expected x $family"; else echo "FAIL: $n x $family, expected $expected"; fail=1; fi
}
count gen4pcie 1
count gen4sas 2
count gen3sas 1
count other 2
count kest16 1
ata=$(sed -n '/=== nodes/,/=== probe/p' "$r" | awk '/ ATA  / {sub("/dev/sg", "", $1); print $1; exit}')
check "the SATA disk is kest16 on its own node ($ata)" "devices\[[0-9]+\] = kest16:Drive$ata\$"
check "root scan exits 0" '^exit 0'
check "the CD is not sent IDENTIFY" 'doIdentifyDevice skipped, peripheral device type 5'
check "unprivileged scan finds nothing" 'devices.count = 0'
check "unprivileged scan warns" 'No Vrel drives seen'
check "power-on reset retried before the scan" 'probe retries [1-9]'
check "READ CAPACITY(16) to the CD fails in route" '^cd rc16 rc=-1 state=RequestFailedInRoute'
check "D_SENSE set on the SATA disk" '^ata dsense rc=0 state=Done'
check "an aborted ATA command in descriptor sense fails" '^ata ata-vendor-nodata rc=-1 state=RequestFailedOnDevice sense=720b'
check "an aborted ATA data-in fails" '^ata ata-vendor-in rc=-1 state=RequestFailedOnDevice'
exit $fail
