#!/usr/bin/env bash
# runs: qrmcmd-model (qrmcmd on drive models, with a scratch HOME under the build tree)
# shows: the scan over two simulated drives (devstub) and the demonstration population, a devstub drive's GetInfo, a subcommand's help, and how the scan named each drive
# look: the nine devices of the scan and the "deemed" lines of the log
# The production qrmcmd is not run here: on a host with real sg nodes its scan would query
# real drives.
set -euo pipefail
. "$(dirname "$0")/../../tools/qrmcmd/models/demo-session.sh" "$1" qrmcmd-demo-home

echo '$ QRMDEVSTUB_COUNT=2 qrmcmd-model ScanLocal    (over tools/qrmcmd/models/demo.pop)'
QRMDEVSTUB_COUNT=2 qrmcmd-model ScanLocal || true
echo
echo '$ qrmcmd-model GetInfo target=devstub:unit1    (first 12 lines)'
qrmcmd-model GetInfo target=devstub:unit1 | head -n 12 || true
echo
echo '$ qrmcmd-model help GetInfo    (first 12 lines)'
qrmcmd-model help GetInfo | head -n 12 || true
echo
echo '$ grep deemed $HOME/qrmlogfile.txt    (how the scan named each drive)'
grep deemed "$home/qrmlogfile.txt" | cut -c22- || true
