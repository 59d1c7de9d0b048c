#!/usr/bin/env bash
# scepclient library: capabilities, CA certificate and an enrollment against the SCEP test server,
# in a private network namespace.
set -euo pipefail
build=$1
demo="$build/tools/scepclient/tests/scepcore-demo"
[ -x "$demo" ] || { echo "scepcore-demo not built"; exit 1; }
"$demo"
