#!/usr/bin/env bash
# runs: zent-kernel --board appliance-ich9 --steps kxflash (the boot-flash device on the ICH9 board)
# shows: the SPI back end setting up the controller, sector 0 read through /dev/kxflash with its cycle count, a pattern written to the last sector and read back
# look: "Found SPI serial flash." and the device ID at set-up, 1024 cycles for one 64 KiB sector, "same" after the write, and "halt: clean"
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --board appliance-ich9 --steps kxflash | grep -E "ich9_spi|kxflash|Flash Driver|halt"
