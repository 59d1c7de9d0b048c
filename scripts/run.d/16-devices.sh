#!/usr/bin/env bash
# The board stand-in: the nic-lab profile's PCI functions and the cables between them.
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --board nic-lab --steps devices
