#!/usr/bin/env bash
# runs: scepcore-demo (the library, against its test server), then scepclient against scepserver
# shows: capabilities, the CA certificate and an enrollment, each in a private network namespace
# look: the fetched CA's SHA-1 fingerprint, "exit status 0" after the enrollment, and "cert.pem: OK"
echo "---- scepcore-demo: the library against the SCEP test server"
set -euo pipefail
build=$1
demo="$build/tools/scepclient/tests/scepcore-demo"
[ -x "$demo" ] || { echo "scepcore-demo not built"; exit 1; }
"$demo"

# scepclient itself: getcaps, getca and an enrollment against scepserver, in a private
# network namespace of its own.
client="$(realpath "$build")/tools/scepclient/cli/scepclient"
server="$PWD/.deps/peers/scepserver"
[ -x "$client" ] || { echo "scepclient not built"; exit 1; }
netns="$build/tools/scepclient/cli/tests/scepcli-netns"
[ -x "$server" ] || { echo "scepserver missing (run scripts/install-deps)"; exit 1; }
[ -x "$netns" ] || { echo "scepcli-netns not built"; exit 1; }
"$netns" bash -s "$client" "$server" <<'INNER'
set -euo pipefail
client=$1 server=$2
tmp=$(mktemp -d)
secret="demo-enrol-secret"
cd "$tmp"
"$server" ca -init -keySize 2048 -depot "$tmp/depot" >/dev/null 2>&1
"$server" -port 8080 -depot "$tmp/depot" -challenge "$secret" >server.log 2>&1 &
spid=$!
trap 'kill "$spid" 2>/dev/null; wait "$spid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break; sleep 0.1; done
url=http://127.0.0.1:8080/scep
echo "---- scepclient against scepserver"
echo "== scepclient getcaps"
"$client" getcaps -u "$url" </dev/null
echo "== scepclient getca -c ca.pem -F sha1"
"$client" getca -u "$url" -c ca.pem -F sha1 </dev/null
echo "== scepclient enroll -g 'Branch Unit 40' (key, certificate and PKCS#12 written)"
"$client" enroll -u "$url" -c ca.pem -g "Branch Unit 40" -k key.pem -l cert.pem \
  --challenge="$secret" --p12-file=demo.p12 --p12-pass="$secret" </dev/null
echo "exit status $?"
echo "== the enrolled certificate"
openssl x509 -in cert.pem -noout -subject -issuer -dates
openssl verify -CAfile ca.pem cert.pem
INNER
