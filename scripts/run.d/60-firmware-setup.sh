#!/usr/bin/env bash
# runs: fwmodel (the firmware setup tools' model machine)
# shows: the access driver built and loaded, one firmware variable read by SMI, the driver unloaded; then the firmware state
# look: status 0x00 and "en-US" from the SMI, the commands the driver loader ran, and the one SMI in the journal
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
