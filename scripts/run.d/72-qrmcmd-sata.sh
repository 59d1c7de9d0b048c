#!/usr/bin/env bash
# runs: qrmcmd-model (its SATA operations on the demonstration population)
# shows: GetInfo, GetState and TestUnit on the Kest16 drive, then its defect list as a file
# look: the drive's SMART values in GetState, and the grown defect list of the file
set -euo pipefail
. "$(dirname "$0")/../../tools/qrmcmd/models/demo-session.sh" "$1" qrmcmd-sata-demo-home

for op in GetInfo GetState TestUnit; do
    echo "\$ qrmcmd-model $op target=kest16:Drive1"
    qrmcmd-model "$op" target=kest16:Drive1 || true
    echo
done
echo '$ qrmcmd-model GetDefects target=kest16:Drive1 filename=defects.txt'
qrmcmd-model GetDefects target=kest16:Drive1 filename=defects.txt || true
echo
echo '$ head -n 8 defects.txt | tr -d "\0"    (the list lines are padded with zero bytes)'
head -n 8 defects.txt | tr -d '\0' || true
