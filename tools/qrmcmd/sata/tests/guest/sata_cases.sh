#!/usr/bin/env bash
# The SATA cases of the transport guest run, for its boot on the guest
# harness: sata_guest_commands prints the guest-side commands (the AHCI disk
# "VREL    KEST16 QA", serial AB12, wwn 0x5000c5001a2b3c4d on /dev/sg$ata;
# qrmcmd, qrm-sgprobe and smartctl in the guest's PATH; a firmware image at
# /fw.bin and a configuration file at /config.bin), and sata_guest_checks
# checks the guest's results file. Sourced, not run.

sata_guest_commands() {
  cat <<'GUEST'
t=kest16:Drive$ata
for op in GetInfo GetState TestUnit GetDriveSize; do
  echo "=== sata $op"; qrmcmd $op target=$t; echo "exit $?"
done
echo "=== sata smartctl"; smartctl -d sat,12 -i -A /dev/sg$ata
echo "=== sata FirmwareUpgrade"; qrmcmd FirmwareUpgrade target=$t firmwareImage=/fw.bin; echo "exit $?"
echo "=== sata Format"; qrmcmd Format target=$t sectorSize=512 difLevel=None; echo "exit $?"
echo "=== sata Sanitize"; qrmcmd Sanitize target=$t sanitizeType=Erase; echo "exit $?"
echo "=== sata Resize"; qrmcmd Resize target=$t logicalBlocks=5000000; echo "exit $?"
echo "=== sata WriteConfig"; qrmcmd WriteConfig target=$t configImage=/config.bin; echo "exit $?"
echo "=== sata SetSerial"; qrmcmd SetSerial target=$t serialNumber=SN77; echo "exit $?"
echo "=== sata GetStatistics"; qrmcmd GetStatistics target=$t level=SinceReset; echo "exit $?"
echo "=== sata GetDefects"; qrmcmd GetDefects target=$t filename=defects.txt; echo "exit $?"
echo "=== sata dsense"; qrm-sgprobe dsense /dev/sg$ata
echo "=== sata GetInfo dsense"; qrmcmd GetInfo target=$t; echo "exit $?"
echo "=== sata Format dsense"; qrmcmd Format target=$t sectorSize=512 difLevel=None; echo "exit $?"
echo "=== sata log"; cat $HOME/qrmlogfile.txt
echo "=== sata end"
GUEST
}

# sata_guest_checks RESULTS: "ok:" or "FAIL:" lines; returns 1 on any failure.
sata_guest_checks() {
  local r=$1 fail=0
  section() { sed -n "/^=== sata $1\$/,/^=== sata /p" "$r"; }
  want() { if section "$1" | grep -qE -- "$3"; then echo "ok: $2"; else echo "FAIL: $2"; fail=1; fi; }
  want GetInfo "GetInfo serial" "serialNumber = 'AB12'"
  want GetInfo "GetInfo node name" "wwnn = '5000C5001A2B3C4D'"
  want GetInfo "GetInfo vendor words read 0" "userMax = 0 0x0"
  local blocks model
  blocks=$(section smartctl | sed -n 's/^User Capacity: *\([0-9,]*\) bytes.*/\1/p' | tr -d ,)
  model=$(section smartctl | sed -n 's/^Device Model: *//p')
  [ -n "$blocks" ] && want GetInfo "GetInfo capacity as smartctl" "capacityInSectors = $((blocks / 512))\$"
  [ -n "$model" ] && want GetInfo "GetInfo model as smartctl" "modelName = '$model"
  want log "the SMART form marker" "SATA SMART data is not new or old form Attr = 0"
  for id in 0x3 0x4 0xbe; do
    want log "attribute $id unrecognized" "Unrecognized SATA SMART data attribute $id at index"
  done
  want TestUnit "TestUnit" "operationResult = Success"
  want log "the 64-byte IDENTIFY answered" "Upgrade firmware for kest16:Drive[0-9]+ Serial Number AB12"
  want FirmwareUpgrade "FirmwareUpgrade refused after mode 3's first block" "operationResult = FailedOnDevice"
  for op in Format Sanitize Resize WriteConfig SetSerial GetStatistics GetDriveSize; do
    want $op "$op refused by the drive" "operationResult = FailedOnDevice"
  done
  want GetDefects "GetDefects without a NAND block size" "GetDefects = FailedBadRequest|operationResult = FailedBadRequest"
  want "GetInfo dsense" "GetInfo with D_SENSE" "serialNumber = 'AB12'"
  want "Format dsense" "Format with D_SENSE" "operationResult = FailedOnDevice"
  return $fail
}
