#!/usr/bin/env bash
# The stand-in's network layer: UNIX and TCP sockets, the system's socket options, the TCP
# model's knobs, devices and the packet path.
set -euo pipefail
build=$1
"$build/kernel/host/net/knet-demo"
