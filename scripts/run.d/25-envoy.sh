#!/usr/bin/env bash
# Envoy and punt: the road of one event, init's `road-of-one-event` step in the kernel image
# (queue, punt socket, eth0 configured, reason 5 registered, EVFILT_READ, a 0x9500 frame in
# NET_RX softirq, kevent, recvmsg, counters).
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps road-of-one-event | grep '^init: road-of-one-event'
