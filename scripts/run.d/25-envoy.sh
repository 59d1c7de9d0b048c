#!/usr/bin/env bash
# Envoy and punt: the road of one event. With the event queue's socket filters in the
# build, init's `road-of-one-event` step in the kernel image (queue, punt socket, eth0
# configured, reason 5 registered, EVFILT_READ, a 0x9500 frame in NET_RX softirq, kevent,
# recvmsg, counters); without them, the same road on model socks up to the read filter.
set -euo pipefail
build=$1
if [ -x "$build/kernel/drivers/staging/tolva/kqueue/envoy_kevent_tests" ]; then
  "$build/kernel/image/zent-kernel" --steps road-of-one-event | grep '^init: road-of-one-event'
else
  "$build/kernel/drivers/staging/tolva/kqueue/envoy-road-model"
fi
