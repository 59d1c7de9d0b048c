#!/usr/bin/env bash
# Firmware setup tools on their model machine: load the access driver, read
# one firmware variable by SMI, unload; then show the firmware state.
set -euo pipefail
build=$1
fwmodel="$build/tools/firmware-setup/model/fwmodel"
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
"$fwmodel" init "$state" asf_offset=0x1230 asf_port=0x6F0
echo "-- load, allocate, SMI GetVariable, unload"
"$fwmodel" demo "$state"
echo "-- firmware state afterwards"
"$fwmodel" dump "$state"
