#!/usr/bin/env bash
# runs: zent-kernel --cmdline plat=sm --board appliance-ich9 --steps board (board support on the ICH9 board)
# shows: the platform flags from the boot line, the boot CPU recorded at kernel start, the power button's status file around a modelled press
# look: "kexec records boot cpu as CPU 0" before the command line, platform_is_sm 1, the status going from 0 to 1 with irq 16 handled, and "halt: clean"
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --cmdline plat=sm --board appliance-ich9 --steps board |
  grep -E "kexec records|Kernel command line|Power button|pwr_button|init: board|halt"
