#!/usr/bin/env bash
# runs: qrmcmd-model (its SCSI operations on the demonstration population)
# shows: GetInfo, GetState and TestUnit on the SAS drive that the scan above named gen4sas:Drive0
# look: operationResult = Success for each, and the SCSI transactions of the log
set -euo pipefail
. "$(dirname "$0")/../../tools/qrmcmd/models/demo-session.sh" "$1" qrmcmd-scsi-demo-home

for op in GetInfo GetState TestUnit; do
    echo "\$ qrmcmd-model $op target=gen4sas:Drive0"
    qrmcmd-model "$op" target=gen4sas:Drive0 || true
    echo
done
echo '$ grep "SCSI transaction for qrmScsi" $HOME/qrmlogfile.txt    (GetInfo and GetState, by label)'
grep "SCSI transaction for qrmScsiGet" "$home/qrmlogfile.txt" | cut -c22- || true
echo '(TestUnit writes no transaction lines: it is the quiet polling probe)'

# The configuration image and the log pages, with the drive's state kept
# between the programs (SetSerial's new serial shows in the next GetInfo).
export QRMCMD_MODEL_STATE="$home/model.state"
rm -f "$QRMCMD_MODEL_STATE"
for args in "GetDriveSize" "SetSerial serialNumber=DEMO77" "GetInfo" "GetStatistics level=SinceMade" \
    "GetDefects filename=defects.txt"; do
    echo
    echo "\$ qrmcmd-model $args target=gen4sas:Drive0"
    # shellcheck disable=SC2086
    qrmcmd-model $args target=gen4sas:Drive0 || true
done
echo
echo '$ head -n 8 defects.txt'
head -n 8 defects.txt
