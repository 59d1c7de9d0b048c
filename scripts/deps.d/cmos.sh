#!/usr/bin/env bash
# Fetches the Debian kernel for the CMOS tool's qemu guest test into .deps/kernel/, once.
# The package is never installed: only boot/vmlinuz-* and the nvram module of the same
# package are taken out of it, with their paths kept, so the module always matches the kernel.
set -euo pipefail
dest=.deps/kernel
have() {
  compgen -G "$dest/boot/vmlinuz-*" >/dev/null &&
    compgen -G "$dest/lib/modules/*/kernel/drivers/char/nvram.ko" >/dev/null
}
have && exit 0
pkg=$(apt-cache depends linux-image-amd64 | awk '$1 == "Depends:" { print $2; exit }')
[ -n "$pkg" ] || { echo "cmos: no kernel package named by linux-image-amd64" >&2; exit 1; }
mkdir -p "$dest"
tmp=$(mktemp -d)
chmod 755 "$tmp"  # apt downloads as _apt where it can
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download "$pkg" >/dev/null)
dpkg-deb --fsys-tarfile "$tmp"/"$pkg"_*.deb |
  tar -x -C "$tmp" --wildcards './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/char/nvram.ko'
cp -r "$tmp/boot" "$tmp/lib" "$dest/"
have || { echo "cmos: $pkg holds no vmlinuz and nvram.ko" >&2; exit 1; }
echo "cmos: fetched the kernel and nvram.ko of $pkg into $dest"
