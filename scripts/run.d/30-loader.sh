#!/usr/bin/env bash
# runs: loader-sim (the boot loader on the BIOS stand-in); then the i386 loader image under qemu (SeaBIOS, the monitor of boot/monitor/)
# shows: the default 256 MiB machine with boot flags 0x20001000 (video and serial console) typing heap, smap and reboot; two BIOS disks and the block cache; pnpscan -v on qemu's PCI devices, a PnP BIOS and an ISA card; a boot from fsdisk.img's FAT partition whose /boot/loader.conf draws the menu, where key 2 runs ls -l /boot, lsdev -v and show; a CD boot; a Linux boot of the guest kernel from an image package, ending at service 2; a network boot of the same package over DHCP and TFTP from dnsmasq in a private network namespace; last, the real loader booted by SeaBIOS from a GPT disk into the Debian kernel under qemu (software emulation)
# look: the banner and memory line, the heap report, the E820 map, "Rebooting..." with exit status 0, the INT 13h calls of the disk probe, the two PnP BIOS nodes, the ISA card and the five PCI devices of pnpscan -v, the menu beside its logo with "Booting in N seconds..." and the item's listings; the countdown "Booting [/boot/appliance.pkg] in N seconds...", "BOOTING SYSTEM...", the command line, the ramdisk fields and "kernel region equals vmlinuz: yes"; under qemu the monitor's line, the banner, the damaged package's refusal, "BOOTING SYSTEM...", the kernel's "Linux version" and command line, the init script's CMDLINE= and qemu's exit status 0 (the init script's poweroff)
set -euo pipefail
build=$1
sim=$build/boot/bios-sim/loader-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# run_sim ARGS...: loader-sim with its exit status in $rc
run_sim() { set +e; "$sim" "$@"; rc=$?; set -e; }
# screen_lines FILE...: a transcript with each carriage-return rewrite of a line (the
# countdowns) on a line of its own and backspaced characters taken out
screen_lines() { sed 's/\r$//; s/\r/\n/g; s/.\x08//g' "$@"; }

echo 'flags 0x20001000' > "$work/config"
printf '@wait 1\nheap\nsmap\nreboot\n' > "$work/keys"   # typed after the consoles have started
run_sim --config "$work/config" --keys "$work/keys" --transcript "$work/video" \
  --serial-transcript "$work/serial" --report "$work/report"
echo "--- screen (loader-sim, boot flags 0x20001000, keys: heap, smap, reboot)"
echo "    (an error follows on purpose: this machine has no boot disk and its start-up block"
echo "    names no boot device, so the loader says it cannot work out the disk and takes disk0:)"
tr -d '\r' < "$work/video"
if cmp -s "$work/video" "$work/serial"; then
  echo "--- the serial console (COM1) carried the same $(wc -l < "$work/serial") lines"
else
  echo "--- serial console (COM1)"
  tr -d '\r' < "$work/serial"
fi
echo "--- outcome"
grep -E '^(outcome|code|virtual_us|bootinfo\.)' "$work/report" | sed 's/^/  /'
echo "  exit status $rc"
ls -l "$build/boot/loader/loader" "$build/boot/loader/loader.bin" 2>/dev/null | awk '{print "  i386 image: " $9 " (" $5 " bytes)"}'

# BIOS disks: mbr.img as drive C: and gpt.img as drive D: (images made by the test
# fixture maker, cached in the build tree), then `bcachestat`.
disks=$build/boot/loader/tests/disks
src=$(cd "$(dirname "$0")/../.." && pwd)
if "$src/boot/loader/tests/fixtures/make-disks" "$disks" >/dev/null 2>&1; then
  printf 'disk 0x80 path=%s\ndisk 0x81 path=%s\n' "$disks/mbr.img" "$disks/gpt.img" > "$work/disks"
  printf '@wait 1\nbcachestat\nreboot\n' > "$work/keys2"
  run_sim --config "$work/disks" --keys "$work/keys2" --transcript "$work/video2" --report "$work/report2"
  echo
  echo "--- screen (loader-sim with mbr.img as C: and gpt.img as D:, keys: bcachestat, reboot)"
  echo "    (the start-up block still names no boot device: the same error follows on purpose)"
  tr -d '\r' < "$work/video2" | awk '/^bcachestat$/ {print; n = 0; inb = 1; next}
    inb && /\|$/ {if (++n <= 2) print; else if (n == 3) print "  ... (" 128 / 4 - 2 " more slot lines)"; next}
    {print}'
  echo "--- INT 13h calls: $(grep -E '^calls\.int13\.[0-9a-f]{2}=' "$work/report2" | sed 's/^calls\.int13\.//' | tr '\n' ' ')(exit status $rc)"
else
  echo "--- disk images not made (sfdisk, sgdisk and fdisk are needed): skipping the disk run"
fi

# pnpscan -v on qemu's PCI devices (the PCI BIOS model's preset), a PnP BIOS with two
# device nodes (a motherboard resource with a compatible ID, and a keyboard controller)
printf 'pci_preset qemu\npnp_bios\npnp_node PNP0c01 1c41d00c027900\npnp_node PNP0303 820800' > "$work/pci"
printf '4b6579626f6172647900\n' >> "$work/pci"
# and an ISA Plug and Play card (serial PNP0600 with its checksum; an ANSI name, a compatible ID)
printf 'isapnp_card 41d00600123456787c 8204004469736b1c41d00c017900\n' >> "$work/pci"
printf '@wait 1\npnpscan -v\nreboot\n' > "$work/keys5"
run_sim --config "$work/pci" --keys "$work/keys5" --transcript "$work/video5"
echo
echo "--- screen (loader-sim with pci_preset qemu, a PnP BIOS of two nodes and one ISA card, keys: pnpscan -v, reboot), from the prompt on"
tr -d '\r' < "$work/video5" | sed -n '/^OK pnpscan/,$p'
echo "    (exit status $rc)"

# A disk boot: fsdisk.img (a GPT disk with a FAT and an ext2 partition) as drive C:, booted
# from its FAT partition; /boot/loader.conf (boot/loader/conf/) draws the menu and counts down.
fsimages=$build/boot/loader/tests/fs-images
if "$src/boot/loader/tests/fixtures/make-fs" "$fsimages" >/dev/null 2>&1; then
  printf 'disk 0x80 path=%s\nbootdev 0xA020FF00\n' "$fsimages/fsdisk.img" > "$work/menu"
  printf '@wait 2\n2\\c\n@wait 1\nreboot\n' > "$work/keys4"   # key 2 two seconds into the countdown
  run_sim --config "$work/menu" --keys "$work/keys4" --transcript "$work/video4" --report "$work/report4"
  echo
  echo "--- screen (loader-sim booted from fsdisk.img's FAT partition disk0p1:, keys: 2 after two seconds, reboot)"
  # the countdown rewrites one line with carriage returns: each step shown on a line of its own
  screen_lines "$work/video4"
  echo "--- $(grep -E '^env\.(currdev|autoboot_delay)=' "$work/report4" | tr '\n' ' ')(exit status $rc)"
else
  echo "--- file-system images not made (mtools, e2fsprogs and xorriso are needed): skipping the menu run"
fi

# A CD boot: the Rock Ridge El Torito ISO as the boot CD 0xE0 and fsdisk.img (a GPT disk
# with a FAT and an ext2 partition) as drive C: (images made by the fixture maker).
if [[ -f $fsimages/fs.stamp ]]; then
  printf 'cd 0xe0 path=%s\ndisk 0x80 path=%s\nbootkind 1\nbootdev 0xe0\nbootinfo 0\n' \
    "$fsimages/iso-rr.img" "$fsimages/fsdisk.img" > "$work/cd"
  printf '@wait 1\n\\x1b\\c\nreboot\n' > "$work/keys3"   # Escape leaves the CD's menu
  run_sim --config "$work/cd" --keys "$work/keys3" --transcript "$work/video3" --report "$work/report3"
  echo
  echo "--- screen (loader-sim booted as a CD: iso-rr.img on 0xE0, fsdisk.img as C:)"
  tr -d '\r' < "$work/video3" | grep -E 'BIOS (CD|drive)'
  echo "--- $(grep -E '^env\.(currdev|loaddev)=' "$work/report3" | tr '\n' ' ')(exit status $rc)"
else
  echo "--- file-system images not made (mtools, e2fsprogs and xorriso are needed): skipping the CD run"
fi

# A Linux boot: the guest kernel and a busybox initrd in a level-2 image package on the FAT
# partition of a GPT disk (made by the Linux fixture maker with mkpkg); loader.conf loads it
# and sets autoboot_delay=2, the automatic boot counts down and the start ends at service 2.
linux=$build/boot/loader/tests/linux
kdir=$src/.deps/guest-kernel/boot
if [[ -x $build/boot/tools/mkpkg ]] &&
  "$src/boot/loader/tests/fixtures/make-linux" "$linux" "$build/boot/tools/mkpkg" "$kdir" >/dev/null 2>&1; then
  printf 'disk 0x80 path=%s\nbootdev 0xA020FF00\n' "$linux/linux-disk.img" > "$work/linux"
  : > "$work/keys6"
  setup=$(( ($(od -An -tu1 -j 497 -N1 "$linux/vmlinuz") + 1) * 512 ))
  ksize=$(stat -c %s "$linux/vmlinuz")
  run_sim --config "$work/linux" --keys "$work/keys6" --transcript "$work/video6" --report "$work/report6" \
    --dump "0x100000:$((ksize - setup)):$work/kernel-region"
  echo
  echo "--- screen (loader-sim booted from linux-disk.img's FAT partition, no keys)"
  screen_lines "$work/video6" | sed -n '/^Hit \[Enter\]/,$p'
  echo "--- boot record at service 2 (exit status $rc)"
  grep -E '^(leave\.|linux\.(cmdline|ramdisk_image|ramdisk_size|type_of_loader|loadflags))' "$work/report6" | sed 's/^/  /'
  if cmp -s "$work/kernel-region" <(tail -c +$((setup + 1)) "$linux/vmlinuz"); then same=yes; else same=no; fi
  echo "  kernel region equals vmlinuz: $same"
else
  echo "--- Linux fixtures not made (mkpkg, the guest kernel, busybox-static, cpio and zstd are needed): skipping the Linux boot"
fi

# A network boot: the PXE ROM model, with dnsmasq serving DHCP and TFTP in a private network
# namespace (lo only); /boot/loader.conf comes over TFTP, loads the image package the same
# way and the automatic boot ends at service 2.
netns_run() { unshare -n "$@" 2>/dev/null || unshare -rn "$@" 2>/dev/null; }
if [[ -f $linux/pkg-l2.pkg ]] && command -v dnsmasq >/dev/null && netns_run true; then
  tftp=$work/tftp
  mkdir -p "$tftp/boot"
  chmod 755 "$work" "$tftp" "$tftp/boot"
  cp "$linux/pkg-l2.pkg" "$tftp/boot/appliance.pkg"
  printf 'load /boot/appliance.pkg\nautoboot_delay=2\n' > "$tftp/boot/loader.conf"
  chmod 644 "$tftp/boot/"*
  printf 'pxe_rom client=127.0.0.60\nnet_time_scale 100\npxe_dhcp_server 127.0.0.1\n' > "$work/net"
  : > "$work/keys7"
  # dnsmasq drops to nobody as root; in a user namespace it stays root
  cat > "$work/netboot.sh" <<EOF
ip link set lo up
user=; unshare -n true 2>/dev/null || user="--user=root --group="
dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=lo --bind-interfaces \
  --dhcp-range=127.0.0.50,127.0.0.99,255.0.0.0 --dhcp-broadcast --dhcp-leasefile=$work/leases \
  --dhcp-host=52:54:00:12:34:56,appliance,127.0.0.60 --enable-tftp --tftp-root=$tftp \
  --pid-file=$work/dnsmasq.pid --log-dhcp --log-facility=$work/dnsmasq.log \$user &
for i in \$(seq 50); do grep -qs 'TFTP root' $work/dnsmasq.log && break; sleep 0.1; done
"$sim" --config "$work/net" --keys "$work/keys7" --transcript "$work/video7" --report "$work/report7"
echo \$? > "$work/rc7"
kill \$(cat $work/dnsmasq.pid)
EOF
  netns_run bash "$work/netboot.sh" || true
  rc=$(cat "$work/rc7" 2>/dev/null || echo none)
  echo
  echo "--- screen (loader-sim booted from the network: PXE ROM, DHCP and TFTP from dnsmasq, no keys)"
  screen_lines "$work/video7" | sed -n '/^PXE version/,/^Hit \[Enter\]/p'
  echo "--- dnsmasq: $(grep -cE 'DHCP(DISCOVER|OFFER|REQUEST|ACK)' "$work/dnsmasq.log") DHCP log lines"
  echo "--- boot record at service 2 (exit status $rc)"
  grep -E '^(env\.currdev|leave\.|linux\.(cmdline|ramdisk_size))' "$work/report7" | sed 's/^/  /'
else
  echo "--- network boot skipped (it needs the Linux fixtures, dnsmasq and a private network namespace)"
fi

# The real thing: the i386 loader image on qemu's pc machine (software emulation) with
# SeaBIOS, started by the mbr stage and the monitor from a GPT disk (media made by the qemu
# tests' fixture maker); loader.conf refuses the damaged package, loads the good one and
# counts down into the Debian kernel, whose init script prints its command line and
# powers off.
media=$build/boot/tests/qemu/media
if [[ -f $linux/pkg-l2.pkg && -x $build/boot/tools/mkboot ]] && command -v qemu-system-x86_64 >/dev/null &&
  "$src/boot/tests/qemu/make-boot-media" "$media" "$build/boot/tools/mkboot" "$build/boot/monitor" \
    "$build/boot/loader/loader.bin" "$linux" >/dev/null 2>&1; then
  set +e
  "$src/boot/tests/qemu/boot-qemu" --work "$work/qemu" --limit 180 -- \
    -drive "file=$media/boot-linux.img,format=raw,snapshot=on" >/dev/null 2>&1
  set -e
  echo
  echo "--- serial console (qemu pc, SeaBIOS, boot-linux.img), key lines"
  screen_lines "$work/qemu/serial.log" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' |
    grep -E '^(monitor:|BIOS [0-9]+kB|Tolva/x86|load: can|BOOTING SYSTEM|CMDLINE=)|Linux version|Kernel command line|initramfs|reboot: Power down'
  echo "--- qemu exit status $(cat "$work/qemu/status" 2>/dev/null || echo none) after $(cat "$work/qemu/time" 2>/dev/null || echo '?') s"
else
  echo "--- qemu boot skipped (it needs the Linux fixtures, mkboot, qemu-system-x86, gdisk and e2fsprogs)"
fi
