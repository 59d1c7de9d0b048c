#!/usr/bin/env bash
# ctest entry: boots the guest and checks the SCSI operations against the
# real SCSI generic driver, qemu's disks and scsi_debug.
#   scsi_guest_test.sh RUN_GUEST QRMCMD WORK
set -uo pipefail
run_guest=$1 qrmcmd=$2 work=$3
here=$(dirname "$0")
r="$work/results.txt"
mkdir -p "$work"
truncate -s 48G "$work/d48g.img"
truncate -s 512000000000 "$work/d1e9.img"
truncate -s 64M "$work/quenby.img"
sg_modes=$(command -v sg_modes) || { echo "missing: sg_modes (sg3-utils; run scripts/install-deps)"; exit 1; }
# A firmware image of 100 bytes with a valid header and checksum.
python3 - "$work/fw.bin" <<'PY'
import struct, sys
image = bytearray(100)
for i in range(20, 100):
    image[i] = (i * 13 + 5) & 0xFF
total = sum(struct.unpack_from('<I', image, at)[0] for at in range(20, 96, 4)) & 0xFFFFFFFF
struct.pack_into('>IIII', image, 0, 100, 0x4321C0DE, total, 0)
struct.pack_into('>I', image, 16, 0x4105)
open(sys.argv[1], 'wb').write(image)
PY
bash "$here/../../../tests/guest/qrmcmd-guest" "$run_guest" "$qrmcmd" "$work/run" 200 "$here/ops.sh" \
  --copy "$sg_modes:/usr/bin/sg_modes" --copy "$work/fw.bin:/fw.bin" -- \
  -drive if=none,id=d0,file="$work/d48g.img",format=raw \
  -device scsi-hd,drive=d0,vendor=VREL,product=QF730-48G,serial=S0,wwn=0x5001122334455667 \
  -drive if=none,id=d1,file="$work/d1e9.img",format=raw -device scsi-hd,drive=d1,vendor=VREL,product=QF730-1G \
  -drive if=none,id=d2,file="$work/quenby.img",format=raw -device scsi-hd,drive=d2,vendor=VREL,product=QUENBY-SIM \
  > "$r" 2>&1
rc=$?
rm -f "$work/d48g.img" "$work/d1e9.img" "$work/quenby.img"
cat "$r"
[ $rc -eq 0 ] || { echo "FAIL: guest run failed ($rc)"; exit 1; }
fail=0
# expect CASE PATTERN...: every pattern is a whole line of the case's section.
expect() {
  local name=$1 section
  shift
  section=$(awk -v c="=== $name " 'index($0, c) == 1 {on = 1; next} /^=== / {on = 0} on' "$r")
  [ -n "$section" ] || { echo "FAIL: no section $name"; fail=1; return; }
  for p in "$@"; do
    if grep -qxF -- "$p" <<< "$section"; then echo "ok: $name: $p"; else echo "FAIL: $name: $p"; fail=1; fi
  done
}
absent() {
  local name=$1 pattern=$2
  # grep -q may stop reading early: the section is captured first, so pipefail cannot turn a match into "ok".
  if grep -q -- "$pattern" <<< "$(awk -v c="=== $name " 'index($0, c) == 1 {on = 1; next} /^=== / {on = 0} on' "$r")"; then
    echo "FAIL: $name has $pattern"; fail=1
  else
    echo "ok: $name has no $pattern"
  fi
}
# GetInfo agrees with sg_readcap in the same guest.
agree() {
  local name=$1 section sectors blocks length size
  section=$(awk -v c="=== $name " 'index($0, c) == 1 {on = 1; next} /^=== / {on = 0} on' "$r")
  sectors=$(sed -n 's/^capacityInSectors=//p' <<< "$section")
  blocks=$(sed -n 's/.*Number of logical blocks=//p' <<< "$section")
  size=$(sed -n 's/^sectorSize=\([0-9]*\).*/\1/p' <<< "$section")
  length=$(sed -n 's/.*Logical block length=\([0-9]*\) bytes/\1/p' <<< "$section")
  if [ -n "$sectors" ] && [ "$sectors" = "$blocks" ] && [ "$size" = "$length" ]; then
    echo "ok: $name agrees with sg_readcap ($sectors x $size)"
  else
    echo "FAIL: $name: GetInfo $sectors x $size, sg_readcap $blocks x $length"; fail=1
  fi
  local model inq revision firmware
  model=$(sed -n "s/^modelName='\(.*\)'\$/\1/p" <<< "$section")
  inq="$(sed -n 's/^inq-vendor: //p' <<< "$section")$(sed -n 's/^inq-product: //p' <<< "$section")"
  firmware=$(sed -n "s/^firmwareVersion='\(.*\)'\$/\1/p" <<< "$section")
  revision=$(sed -n 's/^inq-revision: //p' <<< "$section")
  if [ -n "$model" ] && [ "$model" = "$inq" ] && [ "$firmware" = "$revision" ]; then
    echo "ok: $name agrees with sg_inq ($model $firmware)"
  else
    echo "FAIL: $name: GetInfo '$model' '$firmware', sg_inq '$inq' '$revision'"; fail=1
  fi
}

expect qemu-48g "operationResult=Success" "capacityInSectors=100663296" "capacityInGB=51 0x33" \
  "wwnn='5330010300085001'" "connectType=Lun" "difLevel=None"
absent qemu-48g "log: Idema"
agree qemu-48g
expect qemu-1e9 "capacityInSectors=1000000000" "capacityInGB=511 0x1ff" "log: Idema GB 511 != 1000^3 GB 512"
agree qemu-1e9
expect qemu-quenby "driveType=Quenby" "supportedDifLevels=None" "supportedSectorSizes=512" "connectType=Lun"
agree qemu-quenby
expect qemu-48g-state "operationResult=Success" "deviceState=Ready" "percentDone=100 0x64" \
  "smartTemperature=-1 0xffffffff" "smartReadErrorRateThreshold=-1 0xffffffff" "smartRomCheckFault=false"
expect qemu-48g-unit "operationResult=Success" "deviceState=Ready" "hasAlert=false"
absent qemu-48g-unit "log: SCSI transaction"
expect qemu-cd "operationResult=FailedOnDevice" "modelName='QEMU    QEMU DVD-ROM    '" \
  "log: SCSI transaction for qrmScsiGetInfo ReadCapacity 10"
for c in dif=1 dif=2 dif=3 sector_size=4096 dsense=1; do
  expect "sdebug-$c" "operationResult=Success" "log: Power On Reset Occurred, Do retry number 1"
done
expect sdebug-dif=1 "difLevel=Type1" "readcap: Protection: prot_en=1, p_type=0, p_i_exponent=0 [type 1 protection]"
expect sdebug-dif=2 "difLevel=None" "log: Invalid T10 DIF Protection Level"
expect sdebug-dif=3 "difLevel=Type3" "readcap: Protection: prot_en=1, p_type=2, p_i_exponent=0 [type 3 protection]"
expect sdebug-sector_size=4096 "capacityInSectors=1" "capacityInGB=0 0x0" "sectorSize=512 0x200" \
  "log: Invalid Read Capacity 16 information received" "readcap: Logical block length=4096 bytes"
for c in dif=1 dif=3 dsense=1; do agree "sdebug-$c"; done
# Descriptor sense gives what fixed sense gives.
d0=$(awk '/^=== sdebug-dif=1 /{on=1;next} /^=== /{on=0} on && /^(capacity|sectorSize|wwnn|driveType)/' "$r")
d1=$(awk '/^=== sdebug-dsense=1 /{on=1;next} /^=== /{on=0} on && /^(capacity|sectorSize|wwnn|driveType)/' "$r")
if [ -n "$d0" ] && [ "$d0" = "$d1" ]; then echo "ok: dsense=1 as dsense=0"; else echo "FAIL: dsense=1 differs"; fail=1; fi

# The operations that change the drive: qemu and scsi_debug refuse them as observed.
section() { awk -v c="=== $1 " 'index($0, c) == 1 {on = 1; next} /^=== / {on = 0} on' "$r"; }
expect qemu-sanitize "operationResult=FailedInRoute"
absent qemu-sanitize "log: API Delay"
for c in qemu-sanitize-ab sdebug-sanitize sdebug-sanitize-ab; do expect $c "operationResult=FailedOnDevice"; done
for dev in qemu sdebug; do
  expect $dev-format "operationResult=FailedOnDevice" "log: SCSI transaction for qrmScsiFormat Mode Select Change Sector Size"
  absent $dev-format "log: SCSI transaction for qrmScsiFormat$"
  expect $dev-defaults "operationResult=FailedOnDevice" "log: Ignoring page 0x8 because it gets a check condition" \
    "log: SCSI transaction for qrmScsiSetFactoryDefaults Mode Select All Pages"
  # The walk visits the default pages that sg_modes lists in the same guest.
  walked=$(section $dev-defaults | sed -n 's/^log: senInx .* page 0x\([0-9a-f]*\) .*/0x\1/p' | xargs printf '%02x ')
  listed=$(section $dev-sgmodes | awk '/^sgmodes: >> /{want = 1; next} want && /^sgmodes:  00 /{print $3; want = 0}' |
    xargs printf '%s ')
  if [ -n "$walked" ] && [ "$walked" = "$listed" ]; then echo "ok: $dev-defaults walks ${walked}as sg_modes lists"
  else echo "FAIL: $dev-defaults walks '$walked', sg_modes lists '$listed'"; fail=1; fi
  expect $dev-firmware "operationResult=FailedOnDevice"
  absent $dev-firmware "log: SCSI transaction for qrmScsiFirmwareUpgrade$"
  for c in statistics starttrace setserial drivesize; do expect $dev-$c "operationResult=FailedOnDevice"; done
  expect $dev-defects "GetDefects=FailedOnDevice"
done
expect qemu-defaults "log: senInx 80 selInx 72 page 0x8 senLen 20"
expect sdebug-defaults "log: senInx 104 selInx 76 page 0x1c senLen 12"
expect qemu-diagnostic "operationResult=FailedOnDevice"
expect sdebug-diagnostic "operationResult=Success"
exit $fail
