#!/usr/bin/env bash
# ctest entry: boots the guest and checks what qrmcmd found on the real driver, and what its
# drive logs and capture do there.
#   guest_test.sh RUN_GUEST QRMCMD SGPROBE WORK DESCRAMBLE
set -uo pipefail
work=$4
r="$work/results.txt"
mkdir -p "$work"
start=$(date +%s)
bash "$(dirname "$0")/run-guest.sh" "$1" "$2" "$3" "$4" "$(dirname "$0")/scan.sh" "$5" > "$r" 2>&1
rc=$?
cat "$r"
echo "guest run: $(( $(date +%s) - start )) s"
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
count kest8 1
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
# Drive logs and the capture (a settings file of root's, mode 0600, in the guest).
section() { sed -n "/^=== $1\$/,/^=== /p" "$r"; }
scheck() { if section "$1" | grep -qE "$3"; then echo "ok: $2"; else echo "FAIL: $2"; fail=1; fi; }
scheck "getlog hald" "SCSI GetLog on the HALD-PV disk: VPD 0xDB refused" 'GetLog = FailedOnDevice'
scheck "getlog acme" "SCSI GetLog on the ACME disk refused" 'GetLog = FailedUnsupportedOperation'
scheck "logger count" "no LOGGER sent to either" '^loggers 0$'
scheck "getlog kest16" "SATA GetLog: every sector read aborted, the failure" 'GetLog = FailedOnDevice'
scheck "getlog kest16" "SATA GetLog: 2048 sector reads" '^sector reads 2048$'
scheck "capture kest16" "capture of the Kest16 disk" 'CaptureFieldData = Success'
# The capture comes out as base64: GNU tar lists and unpacks it here.
sed -n '/^=== capture tar$/,/^=== capture tar end$/p' "$r" | sed '1d;$d' | base64 -d > "$work/k16.tar"
rm -rf "$work/cfd" && mkdir -p "$work/cfd"
listing=$(tar -tvf "$work/k16.tar" 2>&1) && tar -xf "$work/k16.tar" -C "$work/cfd"
echo "$listing"
entries=$(echo "$listing" | awk '{print $NF}' | tr '\n' ' ')
if [ "$entries" = "CaptureDir/ CaptureDir/GetHost CaptureDir/GetLog CaptureDir/GetInfo CaptureDir/GetState CaptureDir/GetStatistics CaptureDir/GetConfig " ]
then echo "ok: tar lists the descrambled capture"; else echo "FAIL: tar lists '$entries'"; fail=1; fi
entry() { cat "$work/cfd/CaptureDir/$1" 2>/dev/null; }
echk() { if entry "$1" | grep -qE "$3"; then echo "ok: $2"; else echo "FAIL: $2"; fail=1; fi; }
if [ -f "$work/cfd/CaptureDir/GetLog" ] && [ ! -s "$work/cfd/CaptureDir/GetLog" ]; then echo "ok: its GetLog entry is empty"
else echo "FAIL: its GetLog entry is not empty"; fail=1; fi
echk GetStatistics "its GetStatistics entry holds the failure" '^captureGetStatistics qrmApiGetStatistics failed result = 0x'
echk GetConfig "its GetConfig entry holds the failure" '^Problem with executing READ_BUFFER for config file'
# The capture's GetInfo and GetState lines against GetInfo and GetState of the same disk.
cli() { section "$1" | sed -n "s/^ *$2 = //p" | head -n 1 | sed "s/ 0x[0-9a-fA-F]*\$//; s/^'//; s/'\$//"; }
cap() { entry "$1" | sed -n "s/^$2 = //p" | head -n 1; }
same() {
  local got want
  got=$(cap "$1" "$2") want=$(cli "$3" "$4")
  case $want in -[0-9]*) want=$((want + 4294967296)) ;; esac # the CLI prints all ones as -1
  if [ -n "$got" ] && [ "$got" = "$want" ]; then echo "ok: capture $1 $2 = $4 of the CLI"
  else echo "FAIL: capture $1 $2 '$got' != $4 '$want'"; fail=1; fi
}
same GetInfo model "getinfo kest16" modelName
same GetInfo serial "getinfo kest16" serialNumber
same GetInfo capacityInSectors "getinfo kest16" capacityInSectors
same GetInfo sectorSize "getinfo kest16" sectorSize
same GetState percentDone "getstate kest16" percentDone
same GetState estimatedRemainingLifePercentage "getstate kest16" estimatedRemainingLifePercentage
logs=$(sed -n 's/^=== logs \(start\|end\) //p' "$r" | tr '\n' ' ')
echo "guest time of the log and capture cases: $(echo "$logs" | awk '{printf "%.0f s", $2 - $1}')"
scheck "kest8" "Kest8 GetInfo: the real model" "modelName = 'VREL    KEST8 IOPS"
scheck "kest8" "Kest8 GetInfo: the fixed userMin" 'userMin = 1000000 '
scheck "kest8" "Kest8 GetInfo: the fixed userMax" 'userMax = 100000000 '
scheck "kest8" "Kest8 FirmwareUpgrade refused at its first block" 'operationResult = FailedOnDevice'
scheck "kest8" "Kest8 FirmwareUpgrade logs where it stopped" '^Error reported firmware end done = 0$'
scheck "kest8" "Kest8 GetDriveSize: 1 and 1" 'hostBlocks = 1 '
exit $fail
