#!/usr/bin/env bash
# runs: TAVLNX_64-model (TAVLNX_64 on the model machine of fwmodel, with the OVMF setup data)
# shows: the setup questions exported to an advanced script, two settings edited and imported, the export again, and a raw export of listing, NVRAM raw script and HII dump
# look: "Script file imported successfully.", the diff of exactly the two edits, and cmp finding the HII dump equal to the firmware's database
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
fwmodel="$build/tools/firmware-setup/model/fwmodel"
tavlnx="$build/tools/firmware-setup/tavlnx/main/TAVLNX_64-model"
ovmf="$here/tools/firmware-setup/fixtures/ovmf"
state=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$state" "$work"' EXIT
export FWMODEL_DIR=$state/ovmf-setup LC_ALL=C.UTF-8

shown() { printf '%s' "${1##*/}"; [ $# -lt 2 ] || printf ' %q' "${@:2}"; }
step() {
  echo "-- $(shown "$@")"
  local rc=0
  "$@" || rc=$?
  echo "   (exit status $rc)"
  return "$rc"
}
# An import; the pattern-filled OVMF data lies outside many questions'
# ranges, and the importer warns about each of them: counted, not listed.
imported() {
  echo "-- $(shown "$tavlnx" /i /s "$1")"
  local rc=0
  "$tavlnx" /i /s "$1" > import.out 2>&1 || rc=$?
  grep -v '^WARNING : Value for control' import.out || true
  echo "   ($(grep -c '^WARNING : Value for control' import.out) questions left as they are: their value lies outside their range)"
  echo "   (exit status $rc)"
  return "$rc"
}

echo "-- the model machine with the OVMF setup data: ovmf-setup/"
step "$fwmodel" init "$FWMODEL_DIR" clock=2026-01-01T00:00:00
step python3 "$ovmf/vars2model.py" "$ovmf/VARS.BIN" "$state/raw-vars.txt"
step python3 "$ovmf/inject_class.py" "$ovmf/HIIDB.BIN" "$state/raw-vars.txt" "$FWMODEL_DIR"
cd "$work"
step "$tavlnx" /o /s script.txt
echo "-- script.txt (head and the iSCSI questions):"
sed -n '1,6p; /= iSCSI Mode/,/^$/p; /= Connection Retry Count/,/^$/p' script.txt | sed 's/\r$//; s/^/   /'
# No one-of of this data names a current option: give each its first one
# so that the script can be imported, and settle it with one round.
echo "-- every one-of gets its first option marked, then import and export settle the script"
sed -i 's/^Options\t=\[/Options\t=*[/' script.txt
imported script.txt
step "$tavlnx" /o /s script.txt
cp script.txt before.txt
echo "-- edit: Connection Retry Count f7 -> 5, the asterisk of iSCSI Mode moved to Enabled"
sed -i '/= Connection Retry Count/,/^$/ s/^Value\t=.*/Value\t=5/' script.txt
sed -i '/= iSCSI Mode/,/^$/ { s/^Options\t=\*\[00\]/Options\t=[00]/; s/^\( *\)\[01\]Enabled$/\1*[01]Enabled/ }' script.txt
imported script.txt
step "$tavlnx" /o /s again.txt
echo "-- diff before.txt again.txt (the head comments aside)"
diff -I '^// ' before.txt again.txt | sed 's/\r$//; s/^/   /' || true
echo "-- raw export"
step "$tavlnx" /o /c /l list.txt /n raw.txt /h hii.bin
echo "-- list.txt (first two blocks) and raw.txt (first variable):"
head -n 8 list.txt | sed 's/\r$//; s/^/   /'
head -n 13 raw.txt | sed 's/\r$//; s/^/   /'
step cmp hii.bin "$FWMODEL_DIR/hiidb.bin" && echo "   hii.bin equals the firmware's database"
