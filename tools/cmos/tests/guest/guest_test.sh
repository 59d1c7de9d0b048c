#!/usr/bin/env bash
# Acceptance of the real back end on real (emulated) CMOS: boots the Debian kernel in
# qemu (TCG only) with an initramfs holding busybox, the static tool and nvram.ko, and
# checks the tool's results against the kernel's own view of CMOS (/proc/driver/nvram
# and /dev/nvram).
# Usage: guest_test.sh STATIC_TOOL KERNEL_DIR WORK_DIR
set -euo pipefail
tool=$1 kdir=$2 work=$3
limit=150  # seconds before qemu is killed; the ctest limit is 180

skip() { echo "missing: $* (run scripts/install-deps)" >&2; exit 1; }
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
[ -x /bin/busybox ] || skip "busybox-static is not installed"
vmlinuz=$(compgen -G "$kdir/boot/vmlinuz-*" | head -n1) || skip "no kernel in $kdir (run scripts/install-deps)"
release=${vmlinuz##*/vmlinuz-}
nvram=$kdir/lib/modules/$release/kernel/drivers/char/nvram.ko
[ -f "$nvram" ] || skip "no nvram.ko for $release in $kdir"

rm -rf "$work"
mkdir -p "$work/root/bin"
cp /bin/busybox "$work/root/bin/busybox"
cp "$tool" "$work/root/bin/access-calderine-CMOS"
cp "$nvram" "$work/root/nvram.ko"
cp "$(dirname "$0")/init.sh" "$work/root/init"
chmod 755 "$work/root/init" "$work/root/bin/"*
(cd "$work/root" && find . | cpio -o -H newc -R 0:0 --quiet) | gzip -1 > "$work/ird.cpio.gz"

log=$work/serial.log
qemu-system-x86_64 -accel tcg -cpu max -m 256 -nographic -no-reboot \
  -kernel "$vmlinuz" -initrd "$work/ird.cpio.gz" \
  -append "console=ttyS0 rdinit=/init loglevel=3" </dev/null >"$log" 2>&1 &
qemu=$!
for ((waited = 0; waited < limit; waited++)); do
  kill -0 "$qemu" 2>/dev/null || break
  sleep 1
done
if kill -0 "$qemu" 2>/dev/null; then
  kill "$qemu"
  wait "$qemu" || true
  echo "FAIL: the guest did not power off within ${limit}s"
  cat "$log"
  exit 1
fi
wait "$qemu" || true

out=$(tr -d '\r' <"$log" | sed -n 's/^@@ //p')
fails=0
expect() {  # expect DESCRIPTION LINE: LINE must stand whole in the guest's output
  if grep -qxF -- "$2" <<<"$out"; then
    echo "ok: $1"
  else
    echo "FAIL: $1: no line '$2'"
    fails=$((fails + 1))
  fi
}
expect "guest ran to the end" "done"
expect "checksum invalid before any write" "nvram-before: Checksum status: not valid"
expect "--bootseq exit status" "bootseq rc=0"
expect "kernel agrees with the new checksum" "nvram-after: Checksum status: valid"
expect "--index read" "index: cmos[0x1E] = 135 (0x87)"
expect "0x1E through /dev/nvram" "nv-1e: 87 "
expect "0x1D through /dev/nvram" "nv-1d: 77 "
expect "--setresult exit status" "setresult rc=0"
expect "--getresult header" "get: Result information equals:"
expect "--getresult summary" "get: 	Summary:  'P' (0x50)"
expect "--getresult code" "get: 	Code:     7"
expect "--getresult message" "get: 	Message:  (hello)"
expect "result record through /dev/nvram" "nv-result: 50 07 68 65 6c 6c 6f "
expect "--query exit status" "query rc=0"
expect "--query boot order" "query: Primary Boot Order: DISK0 UNUSED UNUSED UNUSED"
expect "--write exit status" "write rc=0"
expect "--write through /dev/nvram" "nv-40: 5a "

sum=$(sed -n 's/^query: Sum = 0x\([0-9A-F]*\) vs stored checksum = 0x\([0-9A-F]*\)$/\1 \2/p' <<<"$out")
if [ -n "$sum" ] && [ $((16#${sum% *})) -eq $((16#${sum#* })) ]; then
  echo "ok: --query sum equals the stored checksum ($sum)"
else
  echo "FAIL: --query sum and stored checksum differ: '$sum'"
  fails=$((fails + 1))
fi

if [ "$fails" -ne 0 ]; then
  echo "---- guest serial output"
  tr -d '\r' <"$log"
  exit 1
fi
echo "all guest checks passed"
