#!/usr/bin/env bash
# Boots a Debian 6.1 kernel under qemu (software emulation only) with SCSI
# disks, a SATA disk, a CD and scsi_debug, runs the static qrmcmd and
# qrm-sgprobe against the real SCSI generic driver, and leaves the guest's
# marked results in OUT/results.txt.
#   run-guest.sh BUILD_DIR OUT_DIR [bench]
# With "bench", scsi_debug makes 100 LUNs and the guest only times ScanLocal.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
scenario=${3:-checks}
bin="$build/tools/qrmcmd"
cache="$build/qrmcmd-guest-cache"
mkdir -p "$cache"

# The whole Debian kernel package, unpacked once by scripts/install-deps for the firmware setup
# tools' VM test, serves here too; a copy of our own is fetched only when it is not there.
top=$(cd "$(dirname "$0")/../../../.." && pwd)
kdir=$(compgen -G "$top/.deps/linux-image-*-amd64" | head -n1 || true)
if [ -n "$kdir" ] && [ -d "$kdir/lib/modules" ]; then
  [ -L "$cache/kernel" ] || rm -rf "$cache/kernel"
  ln -sfn "$kdir" "$cache/kernel"
elif [ ! -d "$cache/kernel/boot" ]; then
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends:/ {print $2; exit}')
  if [ -z "$pkg" ] || ! (cd "$cache" && apt-get download "$pkg" >/dev/null 2>&1); then
    echo "guest: cannot fetch the kernel package ${pkg:-linux-image-amd64} (run scripts/install-deps)" >&2
    exit 1
  fi
  rm -rf "$cache/kernel"
  dpkg-deb -x "$cache"/linux-image-*.deb "$cache/kernel"
  rm -f "$cache"/linux-image-*.deb
fi
kver=$(ls "$cache/kernel/lib/modules" | head -1)
moddir="$cache/kernel/lib/modules/$kver/kernel"

root="$out/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,root,etc,lib/modules,usr/bin,home/user}
cp /bin/busybox "$root/bin/busybox"
cp "$bin/qrmcmd-static" "$root/bin/qrmcmd"
cp "$bin/tests/qrm-sgprobe" "$root/bin/qrm-sgprobe"
for m in scsi_common scsi_mod sg virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
         virtio_scsi libata libahci ahci crct10dif_common crct10dif_generic crc-t10dif scsi_debug; do
  f=$(find "$moddir" -name "$m.ko*" | head -1)
  cp "$f" "$root/lib/modules/"
done
if command -v sg_inq >/dev/null; then
  cp "$(command -v sg_inq)" "$root/usr/bin/"
  for lib in $(ldd "$(command -v sg_inq)" | awk '/=>/ {print $3} /ld-linux/ {print $1}'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
fi
printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/home/user:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\nuser:x:1000:\n' > "$root/etc/group"
echo "$scenario" > "$root/scenario"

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
chown 1000:1000 /home/user
R=/dev/ttyS1
if [ "$(cat /scenario)" = bench ]; then
  insmod /lib/modules/scsi_debug.ko 'inq_vendor="HALD-PV "' inq_product=HWPL902X num_tgts=25 max_luns=4 dev_size_mb=4
  sleep 5
  start=$(cut -d' ' -f1 /proc/uptime)
  HOME=/root qrmcmd ScanLocal > /tmp/scan.txt 2>&1
  end=$(cut -d' ' -f1 /proc/uptime)
  nodes=$(ls /dev/sg* | wc -l)
  echo "=== bench nodes=$nodes start=$start end=$end" > $R
  grep devices.count /tmp/scan.txt > $R
  poweroff -f
fi
insmod /lib/modules/scsi_debug.ko 'inq_vendor="HALD-PV "' inq_product=HWPL902X dif=1 dsense=1 dev_size_mb=16
sleep 3
echo "=== nodes" > $R
for n in /dev/sg*; do
  [ -e "$n" ] || continue
  echo "$n $(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Vendor identification: //p;s/^ *Product identification: //p' | tr '\n' '|')" > $R
done
echo "=== probe before" > $R
for n in /dev/sg*; do
  v=$(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Product identification: //p')
  case "$v" in
    QUENBY-SIM*|HWPL902X*) echo "$n $(qrm-sgprobe "$n" tur /tmp/probe.log)" > $R ;;
  esac
done
grep -c "Power On Reset Occurred, Do retry number 1" /tmp/probe.log | sed 's/^/probe retries /' > $R
echo "=== scan root" > $R
HOME=/root qrmcmd ScanLocal > $R 2>&1
echo "exit $?" > $R
echo "=== scan log" > $R
grep -E "deemed|skipped, peripheral|SATA transaction|Open Device /dev/sg" /root/qrmlogfile.txt | cut -c22- > $R
echo "=== probe after" > $R
for n in /dev/sg*; do
  v=$(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Vendor identification: //p')
  p=$(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Product identification: //p')
  case "$p" in *DVD-ROM*) echo "cd $(qrm-sgprobe "$n" rc16)" > $R ;; esac
  case "$v" in ATA*)
    echo "ata $(qrm-sgprobe "$n" dsense)" > $R
    echo "ata $(qrm-sgprobe "$n" ata-vendor-nodata)" > $R
    echo "ata $(qrm-sgprobe "$n" ata-vendor-in)" > $R ;;
  esac
done
echo "=== scan user" > $R
su user -s /bin/sh -c "HOME=/home/user qrmcmd ScanLocal" > $R 2>&1
echo "exit $?" > $R
echo "=== done" > $R
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.gz"

for d in quenby hwpl vrel acme; do truncate -s 64M "$out/$d.img"; done
truncate -s 64M "$out/sata.img"
rm -f "$out/console.log" "$out/results.txt"
timeout 170 qemu-system-x86_64 -nodefaults -machine q35,accel=tcg -m 512 -nographic -no-reboot -monitor none \
  -kernel "$cache/kernel/boot/vmlinuz-$kver" -initrd "$out/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1" \
  -serial "file:$out/console.log" -serial "file:$out/results.txt" \
  -device virtio-scsi-pci,id=scsi0 \
  -drive if=none,id=d0,file="$out/quenby.img",format=raw -device scsi-hd,drive=d0,vendor=VREL,product=QUENBY-SIM \
  -drive if=none,id=d1,file="$out/hwpl.img",format=raw -device scsi-hd,drive=d1,vendor=HALD-PV,product=HWPL902X \
  -drive if=none,id=d2,file="$out/vrel.img",format=raw -device scsi-hd,drive=d2,vendor=VREL,product=ANY \
  -drive if=none,id=d3,file="$out/acme.img",format=raw -device scsi-hd,drive=d3,vendor=ACME \
  -drive if=none,id=d4,file="$out/sata.img",format=raw \
  -device ide-hd,bus=ide.0,drive=d4,model="VREL    KEST16 QA",serial=AB12,wwn=0x5000c5001a2b3c4d \
  -drive if=none,id=cd0,media=cdrom -device ide-cd,bus=ide.2,drive=cd0 \
  || true
[ -s "$out/results.txt" ] || { echo "guest: no results (see $out/console.log)" >&2; exit 1; }
cat "$out/results.txt"
