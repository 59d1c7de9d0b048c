#!/usr/bin/env bash
# runs: knet-demo (the kernel stand-in's network layer)
# shows: UNIX and TCP sockets, the system's socket options, the TCP model's knobs, devices and the packet path
# look: the queued-bytes options, the TCP states as the handshake is held and released, the frame reaching its handler in softirq
set -euo pipefail
build=$1
"$build/kernel/host/net/knet-demo"
