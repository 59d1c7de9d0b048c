#!/usr/bin/env bash
# The VM test of the access driver boots Debian's kernel of the same ABI as
# the installed linux-headers-amd64. The image is only unpacked into .deps/,
# never installed.
set -euo pipefail
headers=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null | sed -n 's/^linux-headers-\([^ ,]*\)-amd64.*/\1/p')
if [ -z "$headers" ]; then
  echo "firmware-setup: linux-headers-amd64 is not installed" >&2
  exit 1
fi
dest=.deps/linux-image-$headers-amd64
if [ -f "$dest/boot/vmlinuz-$headers-amd64" ]; then
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download "linux-image-$headers-amd64" >/dev/null)
deb=$(ls "$tmp"/linux-image-"$headers"-amd64_*.deb)
rm -rf "$dest.new"
mkdir -p "$dest.new"
dpkg-deb -x "$deb" "$dest.new"
if [ ! -f "$dest.new/boot/vmlinuz-$headers-amd64" ]; then
  echo "firmware-setup: linux-image-$headers-amd64 holds no vmlinuz-$headers-amd64" >&2
  exit 1
fi
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "firmware-setup: unpacked linux-image-$headers-amd64 into $dest"
