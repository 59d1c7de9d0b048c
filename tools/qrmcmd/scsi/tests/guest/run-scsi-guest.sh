#!/usr/bin/env bash
# Boots a Debian kernel under qemu (software emulation only) with qemu SCSI
# disks of known sizes, a CD, and scsi_debug loaded once per case; runs the
# static qrmcmd's GetInfo, GetState and TestUnit beside sg_inq/sg_readcap and
# leaves the guest's marked results in OUT/results.txt.
#   run-scsi-guest.sh BUILD_DIR OUT_DIR
# Exit 77 when the kernel package cannot be fetched.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
bin="$build/tools/qrmcmd"
cache="$build/qrmcmd-guest-cache"
mkdir -p "$cache"

# The kernel cache is shared with the transport's guest run; fetch it under a lock.
exec 9>"$cache/.fetch-lock"
flock 9
if [ ! -d "$cache/kernel/boot" ]; then
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends:/ {print $2; exit}')
  if [ -z "$pkg" ] || ! (cd "$cache" && apt-get download "$pkg" >/dev/null 2>&1); then
    echo "guest: cannot fetch the kernel package ${pkg:-linux-image-amd64}" >&2
    exit 77
  fi
  rm -rf "$cache/kernel"
  dpkg-deb -x "$cache"/linux-image-*.deb "$cache/kernel"
fi
flock -u 9
kver=$(ls "$cache/kernel/lib/modules" | head -1)
moddir="$cache/kernel/lib/modules/$kver/kernel"

root="$out/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,root,etc,lib/modules,usr/bin}
cp /bin/busybox "$root/bin/busybox"
cp "$bin/qrmcmd-static" "$root/bin/qrmcmd"
for m in scsi_common scsi_mod sg virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
         virtio_scsi libata libahci ahci crct10dif_common crct10dif_generic crc-t10dif scsi_debug; do
  f=$(find "$moddir" -name "$m.ko*" | head -1)
  cp "$f" "$root/lib/modules/"
done
for tool in sg_inq sg_readcap; do
  path=$(command -v "$tool") || { echo "guest: $tool not installed" >&2; exit 77; }
  cp "$path" "$root/usr/bin/"
  for lib in $(ldd "$path" | awk '/=>/ {print $3} /ld-linux/ {print $1}'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
done
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\n' > "$root/etc/group"

cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in scsi_common scsi_mod sg virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
         virtio_scsi libata libahci ahci crct10dif_common crct10dif_generic crc-t10dif; do
  insmod /lib/modules/$m.ko
done
R=/dev/ttyS1
export HOME=/root
LOG=/root/qrmlogfile.txt
product() { sg_inq "$1" 2>/dev/null | sed -n 's/^ *Product identification: //p' | sed 's/ *$//'; }
# One operation: its result lines and the log lines that matter here.
op() {
  rm -f $LOG
  qrmcmd "$@" | sed -n 's/^ *\([A-Za-z]*\) = /\1=/p' > $R
  grep -E "Idema|Invalid|Power On Reset|Page 0x83 Inquiry|SCSI transaction for qrmScsi" $LOG | cut -c22- | sed 's/^/log: /' > $R
}
info() {  # case name, node, table
  n=${2#/dev/sg}
  echo "=== $1 $2" > $R
  op GetInfo target=$3:Drive$n
  sg_inq "$2" 2>/dev/null | sed -n 's/^ *Vendor identification: /inq-vendor: /p; s/^ *Product identification: /inq-product: /p; s/^ *Product revision level: /inq-revision: /p' > $R
  sg_readcap -l "$2" 2>&1 | sed -n 's/^ *//; /prot_en=/p; /Number of logical blocks=/p; /Logical block length=/p' | sed 's/^/readcap: /' > $R
}
for n in /dev/sg*; do
  case "$(product $n)" in
    QF730-48G) info qemu-48g $n gen4sas
               echo "=== qemu-48g-state $n" > $R; op GetState target=gen4sas:Drive${n#/dev/sg}
               echo "=== qemu-48g-unit $n" > $R; op TestUnit target=gen4sas:Drive${n#/dev/sg} ;;
    QF730-1G) info qemu-1e9 $n gen4sas ;;
    QUENBY-SIM) info qemu-quenby $n gen4pcie ;;
    *DVD-ROM*) info qemu-cd $n other ;;
  esac
done
for params in dif=1 dif=2 dif=3 sector_size=4096 dsense=1; do
  insmod /lib/modules/scsi_debug.ko $params dev_size_mb=16
  sleep 2
  for n in /dev/sg*; do
    [ "$(product $n)" = scsi_debug ] && info "sdebug-$params" $n gen4sas
  done
  rmmod scsi_debug
  sleep 1
done
echo "=== done" > $R
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.gz"

truncate -s 48G "$out/d48g.img"
truncate -s 512000000000 "$out/d1e9.img"
truncate -s 64M "$out/quenby.img"
rm -f "$out/console.log" "$out/results.txt"
timeout 200 qemu-system-x86_64 -nodefaults -machine q35,accel=tcg -m 512 -nographic -no-reboot -monitor none \
  -kernel "$cache/kernel/boot/vmlinuz-$kver" -initrd "$out/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1" \
  -serial "file:$out/console.log" -serial "file:$out/results.txt" \
  -device virtio-scsi-pci,id=scsi0 \
  -drive if=none,id=d0,file="$out/d48g.img",format=raw -device scsi-hd,drive=d0,vendor=VREL,product=QF730-48G,serial=S0,wwn=0x5001122334455667 \
  -drive if=none,id=d1,file="$out/d1e9.img",format=raw -device scsi-hd,drive=d1,vendor=VREL,product=QF730-1G \
  -drive if=none,id=d2,file="$out/quenby.img",format=raw -device scsi-hd,drive=d2,vendor=VREL,product=QUENBY-SIM \
  -drive if=none,id=cd0,media=cdrom -device ide-cd,bus=ide.2,drive=cd0 \
  || true
rm -f "$out/d48g.img" "$out/d1e9.img" "$out/quenby.img"
[ -s "$out/results.txt" ] || { echo "guest: no results (see $out/console.log)" >&2; exit 1; }
tr -d '\r' < "$out/results.txt"
