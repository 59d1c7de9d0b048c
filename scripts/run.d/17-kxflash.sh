#!/usr/bin/env bash
# The boot-flash device on the ICH9 board: sector 0 read through /dev/kxflash, and a pattern
# written to the last sector and read back.
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --board appliance-ich9 --steps kxflash | grep -E "ich9_spi|kxflash|Flash Driver|halt"
