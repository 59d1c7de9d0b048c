#!/usr/bin/env bash
# ctest entry: boots a guest with qemu's AHCI disk and checks the SATA operations against
# libata through the real SCSI generic driver, beside smartctl in the same guest.
#   sata_guest_test.sh RUN_GUEST QRMCMD SGPROBE WORK
set -uo pipefail
run_guest=$1 qrmcmd=$2 sgprobe=$3 work=$4
here=$(dirname "$0")
r="$work/results.txt"
mkdir -p "$work"
smartctl=$(command -v smartctl) || { echo "missing: smartctl (smartmontools; run scripts/install-deps)"; exit 1; }
truncate -s 64M "$work/sata.img"
# A firmware image of 1,024 bytes sent from byte 0 (byte 17 is not 'x'), and a configuration
# image of 512 bytes.
head -c 2048 /dev/zero > "$work/fw.bin"
printf '\004' | dd of="$work/fw.bin" bs=1 seek=9 conv=notrunc status=none
head -c 512 /dev/zero | tr '\0' 'C' > "$work/config.bin"
bash "$here/../../../tests/guest/qrmcmd-guest" "$run_guest" "$qrmcmd" "$work/run" 90 "$here/sata.sh" \
  --copy "$sgprobe:/usr/bin/qrm-sgprobe" --copy "$smartctl:/usr/bin/smartctl" \
  --copy "$work/fw.bin:/fw.bin" --copy "$work/config.bin:/config.bin" -- \
  -drive if=none,id=d0,file="$work/sata.img",format=raw \
  -device ide-hd,bus=ide.0,drive=d0,model="VREL    KEST16 QA",serial=AB12,wwn=0x5000c5001a2b3c4d \
  > "$r" 2>&1
rc=$?
rm -f "$work/sata.img"
cat "$r"
[ $rc -eq 0 ] || { echo "FAIL: guest run failed ($rc)"; exit 1; }
fail=0
section() { awk -v c="=== case $1" '$0 == c {on = 1; next} /^=== case / {on = 0} on' "$r"; }
# want CASE WHAT REGEX / lacks CASE WHAT REGEX: a line of the case's section matches, or none does.
want() {
  if grep -qE -- "$3" <<< "$(section "$1")"; then echo "ok: $1: $2"; else echo "FAIL: $1: $2"; fail=1; fi
}
lacks() {
  if grep -qE -- "$3" <<< "$(section "$1")"; then echo "FAIL: $1: $2"; fail=1; else echo "ok: $1: $2"; fi
}
# smartctl's columns of one attribute: ID NAME FLAG VALUE WORST THRESH TYPE UPDATED WHEN RAW.
attr() { section smartctl | awk -v id="$1" -v col="$2" '$1 == id && $3 ~ /^0x/ {print $col; exit}'; }
number() { printf '%d' "$1" 2>/dev/null; }  # smartctl prints VALUE with leading zeros

want GetInfo "Success" "operationResult = Success$"
want GetInfo "serial AB12" "serialNumber = 'AB12'$"
want GetInfo "node name from words 108-111" "wwnn = '5000C5001A2B3C4D'$"
for f in userMin userMax nandTotal channels logical nandBlock memSize firmwareType; do
  want GetInfo "vendor word $f reads 0" " $f = 0 0x0$"
done
bytes=$(section smartctl | sed -n 's/^User Capacity: *\([0-9,]*\) bytes.*/\1/p' | tr -d ,)
model=$(section smartctl | sed -n 's/^Device Model: *//p')
if [ -n "$bytes" ]; then want GetInfo "capacity as smartctl ($bytes bytes)" "capacityInSectors = $((bytes / 512))$"
else echo "FAIL: smartctl shows no capacity"; fail=1; fi
if [ -n "$model" ]; then want GetInfo "model as smartctl ($model)" "modelName = '$model *'$"
else echo "FAIL: smartctl shows no model"; fail=1; fi

want GetState "Success" "operationResult = Success$"
want GetState "the form marker (byte 110) is 0: read as the old form" \
  "log: SATA SMART data is not new or old form Attr = 0$"
for id in 0x3 0x4 0xbe; do
  want GetState "attribute $id unrecognized" "log: Unrecognized SATA SMART data attribute $id at index [0-9]+$"
done
check_attr() {  # id, GetState line's name, smartctl column (4 VALUE, 10 RAW)
  local v
  v=$(attr "$1" "$3")
  [ "$3" = 4 ] && v=$(number "$v")
  if [ -n "$v" ]; then want GetState "id $1 $2 = $v as smartctl" " $2 = $v( 0x[0-9a-f]+)?$"
  else echo "FAIL: smartctl shows no attribute $1"; fail=1; fi
}
check_attr 1 smartRawReadErrorRateValue 4
check_attr 5 smartReallocatedBlockCountValue 4
check_attr 9 smartPowerOnHours 10
check_attr 12 smartPowerCycleCount 10
want TestUnit "Success" "operationResult = Success$"
lacks TestUnit "no transaction lines" "log: SATA transaction"
echo "TestUnit read on the qemu disk:"
section TestUnit | grep -vE '^log: |^Results for|^exit ' | sed 's/^ */  /'

want FirmwareUpgrade "the 64-byte IDENTIFY answered" "log: Upgrade firmware for kest16:Drive[0-9]+ Serial Number AB12 *$"
want FirmwareUpgrade "mode 7 aborted" "log: qrmSataFirmwareUpgrade SATA download microcode mode 7 not supported, do mode 3$"
want FirmwareUpgrade "the first mode 3 block sent" "log: SATA transaction for qrmSataFirmwareUpgradeMode3$"
want FirmwareUpgrade "FailedOnDevice" "operationResult = FailedOnDevice$"
lacks FirmwareUpgrade "no polling" "qrmApiGetSystemName|qrmApiDelay"
for c in Format Sanitize Resize WriteConfig SetSerial GetStatistics GetDriveSize; do
  want $c "refused by the drive: FailedOnDevice" "operationResult = FailedOnDevice$"
  lacks $c "no polling" "qrmApiGetSystemName|qrmApiDelay"
done
want GetDefects "FailedBadRequest" "GetDefects = FailedBadRequest$"
want GetDefects "NAND block size 0" "log: qrmSataGetDefects invalid nandBlock size 0x1$"
lacks GetDefects "no defect read" "SATA transaction for qrmSataGetDefects$"

want dsense "D_SENSE set" "rc=0 state=Done"
norm() { section "$1" | grep -vE '^log: '; }
for c in GetInfo Format; do
  if [ -n "$(norm $c)" ] && [ "$(norm $c)" = "$(norm $c-dsense)" ]; then echo "ok: $c with D_SENSE as without"
  else echo "FAIL: $c with D_SENSE differs"; fail=1; fi
done
exit $fail
