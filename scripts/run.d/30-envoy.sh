#!/usr/bin/env bash
# Envoy and punt: the road of one punt frame (client registration, a frame of ethertype
# 0x9500 on ifindex 2, the queued message, the read filter, the read and the counters),
# on model socks until the socket layer is in the build.
set -euo pipefail
build=$1
"$build/kernel/drivers/staging/tolva/kqueue/envoy-road-model"
