#!/usr/bin/env bash
# runs: zent-kernel --steps road-of-one-event
# shows: envoy and punt: the road of one event (queue, punt socket, eth0 configured, reason 5 registered, EVFILT_READ, a 0x9500 frame in NET_RX softirq, kevent, recvmsg, counters)
# look: step 4's kevent reporting 100 bytes and step 5's counters (received 1, read 1)
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps road-of-one-event | grep -E '^(init: road-of-one-event|halt)'
