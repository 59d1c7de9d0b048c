#!/usr/bin/env bash
# Unpacks the Debian kernel that every qemu guest test boots into .deps/guest-kernel/, once:
# boot/vmlinuz-REL and lib/modules/REL/ with depmod's tables. REL is the ABI of the installed
# linux-headers-amd64, so a module built against those headers loads in the guest. The package
# is only unpacked, never installed.
set -euo pipefail
dest=.deps/guest-kernel
rel=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null |
  sed -n 's/^linux-headers-\([^ ,]*\).*/\1/p')
[ -n "$rel" ] || { echo "guest-kernel: linux-headers-amd64 is not installed" >&2; exit 1; }
[ -f "$dest/boot/vmlinuz-$rel" ] && [ -s "$dest/lib/modules/$rel/modules.dep" ] && exit 0

pkg=linux-image-$rel
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$dest.new"' EXIT
(cd "$tmp" && apt-get download "$pkg" >/dev/null)
dpkg-deb -x "$tmp/$pkg"_*.deb "$tmp/pkg"
mods=$tmp/pkg/lib/modules/$rel
[ -d "$mods" ] || mods=$tmp/pkg/usr/lib/modules/$rel
if [ ! -f "$tmp/pkg/boot/vmlinuz-$rel" ] || [ ! -d "$mods" ]; then
  echo "guest-kernel: $pkg holds no vmlinuz-$rel and modules" >&2
  exit 1
fi
rm -rf "$dest.new"
mkdir -p "$dest.new/boot" "$dest.new/lib/modules"
mv "$tmp/pkg/boot/vmlinuz-$rel" "$dest.new/boot/"
mv "$mods" "$dest.new/lib/modules/"
PATH=$PATH:/usr/sbin:/sbin depmod -b "$dest.new" "$rel"
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "guest-kernel: unpacked the kernel and modules of $pkg into $dest"
