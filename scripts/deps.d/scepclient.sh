#!/usr/bin/env bash
# Fetches the SCEP test server (scepserver only) into .deps/peers/ once.
# The package is never installed: only the server binary is taken out of it.
set -euo pipefail
dest=.deps/peers
[ -x "$dest/scepserver" ] && exit 0
mkdir -p "$dest"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download scep >/dev/null)
dpkg-deb --fsys-tarfile "$tmp"/scep_*.deb | tar -x -C "$tmp" ./usr/bin/scepserver
mv "$tmp/usr/bin/scepserver" "$dest/scepserver"
chmod 755 "$dest/scepserver"
echo "scepclient: fetched scepserver into $dest"
