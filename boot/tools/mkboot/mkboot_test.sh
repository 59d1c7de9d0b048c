#!/usr/bin/env bash
# mkboot on disk images: refusals leave the image as it was; a good run keeps the
# partition table and the boot signature and patches the stage and the monitor's header.
#   mkboot_test.sh MKBOOT MONITOR_DIR LOADER_BIN
set -euo pipefail
mkboot=$1 mon=$2 loader=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
args=(--stage "$mon/mbr.bin" --monitor "$mon/monitor.bin" --loader "$loader")
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }

refused() {  # refused IMAGE MESSAGE [MKBOOT_ARGS...]: mkboot fails with MESSAGE, IMAGE unchanged
  local img=$1 msg=$2; shift 2
  local before; before=$(sha256sum "$img")
  if "$mkboot" disk "$img" "$@" 2>err; then fail "mkboot accepted $img ($msg)"; fi
  grep -q "$msg" err || fail "$img: '$(cat err)' lacks '$msg'"
  [ "$(sha256sum "$img")" = "$before" ] || fail "$img changed although refused"
}

truncate -s 8M plain.img
refused plain.img "no GPT" "${args[@]}"
truncate -s 8M noboot.img && sgdisk -n 1:2048:0 -t 1:8300 noboot.img >/dev/null
refused noboot.img "no BIOS Boot partition" "${args[@]}"
truncate -s 8M small.img && sgdisk -n 1:2048:+64K -t 1:ef02 -n 2:0:0 -t 2:8300 small.img >/dev/null
refused small.img "smaller than the boot image" "${args[@]}"
truncate -s 8M good.img && sgdisk -n 1:2048:+1M -t 1:ef02 -n 2:0:0 -t 2:8300 good.img >/dev/null
refused good.img "not a monitor image" --stage "$mon/mbr.bin" --monitor "$loader" --loader "$loader"
refused good.img "bad or missing value of --root" "${args[@]}" --root 300

dd if=good.img of=table.before bs=1 skip=440 count=72 status=none
"$mkboot" disk good.img "${args[@]}" --flags 0x1000 --root 2 --exit-port 0xf4 --selftest
dd if=good.img of=table.after bs=1 skip=440 count=72 status=none
cmp -s table.before table.after || fail "the disk signature, partition table or 0x55AA changed"
sgdisk -v good.img | grep -q 'No problems found' || fail "the GPT no longer verifies"
# the stage: its code, then LBA 2048 and the length in sectors after the magic "Zstg"
off=$(grep -obUaP 'Zstg' good.img | head -n 1 | cut -d: -f1)
[ "$off" -lt 64 ] || fail "no patch area in sector 0"
size=$((0xF000 + $(stat -c %s "$loader")))
[ "$(u32 good.img $((off + 4)))" = 2048 ] || fail "patched LBA $(u32 good.img $((off + 4)))"
[ "$(u16 good.img $((off + 8)))" = $(((size + 511) / 512)) ] || fail "patched length"
# the boot image at the partition's start: the header, then loader.bin at offset 0xF000
p=$((2048 * 512))
[ "$(u32 good.img $((p + 4)))" = $((0x6e6f6d5a)) ] || fail "monitor magic"
hdr=$(od -An -tx1 -j $((p + 8)) -N 10 good.img | tr -d ' \n')
[ "$hdr" = 0000020100100000f400 ] || fail "monitor header $hdr"
cmp -s <(dd if=good.img bs=1 skip=$((p + 0xF000)) count="$(stat -c %s "$loader")" status=none) "$loader" ||
  fail "loader.bin not at offset 0xF000 of the boot image"
echo "mkboot OK"
