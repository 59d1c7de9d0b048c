#!/usr/bin/env bash
# runs: qrmcmd-model (drive logs and the capture archive on the demonstration population), qrm-descramble, tar
# shows: GetLog of the gen4sas and the Kest16 drive, then CaptureFieldData of the gen4sas drive, descrambled and listed
# look: the log text read back from the scrambled LOGGER area and the encrypted SATA sectors; CaptureDir and its six entries
set -euo pipefail
. "$(dirname "$0")/../../tools/qrmcmd/models/demo-session.sh" "$1" qrmcmd-logs-demo-home

# A random key, seed and mask, in the settings and in the drives' own copy.
key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
seed=$(od -An -tu4 -N4 /dev/urandom | tr -d ' ')
mask=$(od -An -tu4 -N4 /dev/urandom | tr -d ' ')
umask 077
printf 'sata_log_key = %s\nscrambler_seed = %s\nscrambler_feedback_mask = %s\n' "$key" "$seed" "$mask" >"$QRMCMD_SETTINGS"
text='log.text = 20261227 061500 power on\r\n20261227 061502 self test passed\r\n20261227 061510 link up 12G\r\n'
key="$key" seed="$seed" mask="$mask" text="$text" awk '
    BEGIN { key = ENVIRON["key"]; seed = ENVIRON["seed"]; mask = ENVIRON["mask"]; text = ENVIRON["text"] }
    { print }
    $0 == "[sg0]" { print text; print "log.position = 4096"; print "log.scrambled = 1"
                    print "log.seed = " seed; print "log.mask = " mask }
    $0 == "[sg1]" { print text; print "log.key = " key }' \
    "$src/tools/qrmcmd/models/demo.pop" >drives.pop
export QRMCMD_MODEL_POPULATION="$home/drives.pop"
export PATH="$build/tools/qrmcmd/logs:$PATH"

for target in gen4sas:Drive0 kest16:Drive1; do
    echo "\$ qrmcmd-model GetLog target=$target filename=log-${target%%:*}.bin"
    qrmcmd-model GetLog target="$target" filename="log-${target%%:*}.bin" || true
    echo "\$ tr -d '\\0\\377' < log-${target%%:*}.bin | head -n 3"
    tr -d '\0\377' <"log-${target%%:*}.bin" | tr '\r' '\n' | grep -v '^$' | head -n 3 || true
    echo
done
echo '$ qrmcmd-model CaptureFieldData target=gen4sas:Drive0 filename=capture.bin'
qrmcmd-model CaptureFieldData target=gen4sas:Drive0 filename=capture.bin || true
echo '$ qrm-descramble capture.bin capture.tar && tar -tvf capture.tar'
qrm-descramble capture.bin capture.tar
tar -tvf capture.tar
echo '$ tar -xOf capture.tar CaptureDir/GetHost'
tar -xOf capture.tar CaptureDir/GetHost
