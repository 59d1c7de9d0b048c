#!/usr/bin/env bash
# The appliance's kernel patches: the kernel sysctl entries, the SYN-ACK MSS cap, the
# inline configuration ioctls (the 32-bit path never reaches a handler) and the two
# access-list tables of init_net.
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --steps kernel-patches
