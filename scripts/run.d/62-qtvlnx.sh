#!/usr/bin/env bash
# runs: QTVLNX-model (QTVLNX on the model machine of fwmodel)
# shows: the settings dumped behind the system password, one read and one set, an edited dump restored, the defaults loaded (the password typed on a pipe)
# look: "Password validated!" before each command, the two changed settings, and the defaults back at the end
set -euo pipefail
build=$(cd "$1" && pwd)
fwmodel="$build/tools/firmware-setup/model/fwmodel"
qtvlnx="$build/tools/firmware-setup/qtvlnx/QTVLNX-model"
state=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$state" "$work"' EXIT
export FWMODEL_DIR=$state
secret=zent-demo

shown() { printf '%s' "${1##*/}"; [ $# -lt 2 ] || printf ' %q' "${@:2}"; }
step() {
  echo "-- $(shown "$@")"
  local rc=0
  "$@" || rc=$?
  echo "   (exit status $rc)"
}
typed() {  # the password on stdin, then the command
  echo "-- $(shown "$@") (password typed on stdin)"
  local rc=0
  printf '%s\n' "$secret" | "$@" || rc=$?
  echo "   (exit status $rc)"
}

step "$fwmodel" init "$state" pw_set=1 "pw_secret=$secret"
cd "$work"
typed "$qtvlnx" -D dump.txt
echo "-- dump.txt:"
sed 's/\r$//; s/^/   /' dump.txt
typed "$qtvlnx" -G "Boot Mode"
typed "$qtvlnx" -S "Boot Mode" UEFI
sed 's/^Quiet Boot=Enabled/Quiet Boot=Disabled/; s/^SATA Mode=AHCI/SATA Mode=RAID/' dump.txt > edited.txt
echo "-- edited.txt: Quiet Boot and SATA Mode changed"
typed "$qtvlnx" -R edited.txt
echo "-- the settings before the defaults are loaded"
"$fwmodel" dump "$state" | sed -n '/^settings:/,/^password:/p'
typed "$qtvlnx" -L
echo "-- the firmware afterwards"
"$fwmodel" dump "$state" | sed -n '/^settings:/,/^password:/p'
