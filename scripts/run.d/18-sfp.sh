#!/usr/bin/env bash
# runs: zent-kernel --board ixgbe-sfp --steps sfp (SFP+ modules on the 10 GbE ports)
# shows: the maker's module on eth1 (the 82599's first port) as identified at probe, the notice a listener of netlink protocol 22 gets when the module is set up again, and the port's ethtool string set 3
# look: vendor "TOLVA   ", pid "TLV-10SR", vid "0103"; "detected SFP+: 5" then a notice of len 20, flags 0x00d0, ifindex 3, from pid 0 groups 1; set 3 with phy type 14 and sfp type 5, the 16-byte serial and the same three texts; "halt: clean"
set -euo pipefail
build=$1
"$build/kernel/image/zent-kernel" --board ixgbe-sfp --steps sfp | grep -E "detected SFP|^(init: sfp|halt)"
