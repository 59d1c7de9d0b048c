#!/usr/bin/env bash
# The transport's guest: qemu SCSI disks of four vendors, two SATA disks (Kest16 and Kest8) and a
# CD beside scsi_debug, with qrm-sgprobe (and qrm-descramble when given) next to qrmcmd; runs
# SCRIPT (scan.sh or bench.sh) and prints its output.
#   run-guest.sh RUN_GUEST QRMCMD SGPROBE WORK SCRIPT [DESCRAMBLE]
set -euo pipefail
run_guest=$1 qrmcmd=$2 sgprobe=$3 work=$4 script=$5 descramble=${6:-}
mkdir -p "$work"
for d in quenby hwpl vrel acme sata kest8; do truncate -s 64M "$work/$d.img"; done
extra=()
[ -z "$descramble" ] || extra=(--copy "$descramble:/usr/bin/qrm-descramble")
exec bash "$(dirname "$0")/qrmcmd-guest" "$run_guest" "$qrmcmd" "$work/run" 350 "$script" \
  --copy "$sgprobe:/usr/bin/qrm-sgprobe" "${extra[@]}" -- \
  -drive if=none,id=d0,file="$work/quenby.img",format=raw -device scsi-hd,drive=d0,vendor=VREL,product=QUENBY-SIM \
  -drive if=none,id=d1,file="$work/hwpl.img",format=raw -device scsi-hd,drive=d1,vendor=HALD-PV,product=HWPL902X \
  -drive if=none,id=d2,file="$work/vrel.img",format=raw -device scsi-hd,drive=d2,vendor=VREL,product=ANY \
  -drive if=none,id=d3,file="$work/acme.img",format=raw -device scsi-hd,drive=d3,vendor=ACME \
  -drive if=none,id=d4,file="$work/sata.img",format=raw \
  -device ide-hd,bus=ide.0,drive=d4,model="VREL    KEST16 QA",serial=AB12,wwn=0x5000c5001a2b3c4d \
  -drive if=none,id=d5,file="$work/kest8.img",format=raw \
  -device ide-hd,bus=ide.1,drive=d5,model="VREL    KEST8 IOPS",serial=K8SER
