#!/usr/bin/env bash
# Boots Debian's kernel (same ABI as the installed headers) under qemu's
# software emulation with an initramfs holding busybox, the freshly built
# access driver and the check program, and reads its verdict from the serial log.
set -euo pipefail
check=$1 headers=$2 src=$3
start=$(date +%s%N)
abi=$(basename "$headers"); abi=${abi#linux-headers-}; abi=${abi%-amd64}
image="$src/.deps/linux-image-$abi-amd64/boot/vmlinuz-$abi-amd64"
if [ ! -f "$image" ]; then
  echo "no kernel image $image for headers $abi (run scripts/install-deps)" >&2
  exit 1
fi
busybox=/bin/busybox
[ -x "$busybox" ] || { echo "busybox-static is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/build" && chmod 755 "$work/build"
(cd "$work/build" && "$check" makedrv "KERNEL=$headers" > build.log 2>&1) || { cat "$work/build/build.log"; exit 1; }

root="$work/initramfs"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,fwtest}
cp "$busybox" "$root/bin/busybox"
cp "$check" "$root/fwtest/fw_guest_check"
cp "$work/build/veduriru_mod.o" "$root/fwtest/veduriru_mod.o"
chmod 0755 "$root/fwtest" && chmod 0644 "$root/fwtest/veduriru_mod.o"
cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
cd /fwtest && ./fw_guest_check
poweroff -f
INIT
chmod 0755 "$root/init"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1 > "$work/initrd.gz")

log="$work/serial.log"
timeout 240 qemu-system-x86_64 -accel tcg -m 512 -display none -no-reboot -monitor none \
  -serial "file:$log" -kernel "$image" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet" || true
grep -E '^(PASS|FAIL) ' "$log" || true
end=$(date +%s%N)
echo "wall time: $(( (end - start) / 1000000 )) ms"
verdict=$(grep -Eo '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true)
if [ -z "$verdict" ]; then
  echo "no verdict in the serial log:" >&2
  tail -40 "$log" >&2
  exit 1
fi
echo "$verdict"
case "$verdict" in *" 0 failed") exit 0 ;; *) exit 1 ;; esac
