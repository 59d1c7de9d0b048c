#!/usr/bin/env bash
# qrmcmd against its simulated drives, with a scratch HOME under the build tree.
set -euo pipefail
build=$(cd "$1" && pwd)
home="$build/qrmcmd-demo-home"
rm -rf "$home"
mkdir -p "$home"
cd "$home"
export HOME="$home"
export PATH="$build/tools/qrmcmd:$PATH"
export QRMCMD_SETTINGS="$home/qrmcmd.conf"
unset POSIXLY_CORRECT QRMDEVSTUB_COUNT

echo '$ QRMDEVSTUB_COUNT=2 qrmcmd ScanLocal'
QRMDEVSTUB_COUNT=2 qrmcmd ScanLocal || true
echo
echo '$ qrmcmd GetInfo target=devstub:unit1'
qrmcmd GetInfo target=devstub:unit1 || true
echo
echo '$ qrmcmd help GetInfo    (first 16 lines)'
qrmcmd help GetInfo | head -n 16 || true
echo
echo '$ tail -n 6 $HOME/qrmlogfile.txt'
tail -n 6 "$home/qrmlogfile.txt"
