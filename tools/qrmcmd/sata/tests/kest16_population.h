// The model Kest16 drive at /dev/sg1 of the command-line and cross-decoding
// tests, as a population file.
#pragma once

inline constexpr const char* KEST16_POPULATION = R"([sg1]
kind = sat
model = VREL    KEST16 QA
ata_serial = AB12
firmware = 0412
wwn = 0x5000c5001a2b3c4d
sectors = 97696368
channels = 8
user_min = 9000
user_max = 30000
nand_total = 32000
logical = 4
nand_block = 512
mem_size = 256
firmware_type = 0x10
host_blocks = 7680000
busy_after = 2
smart = 1:100:0:6 2:100:0:10 5:100:3:10 9:99:1234:0 12:100:56:0 13:100:0:0 100:97:300:0 103:100:0:0 177:98:40:0 178:100:2:0 194:60:40:0 233:95:7000:0
stat.16 = 1000
stat.216 = 77
defects = 0x15340C02 0x00000101 0x88000002
)";
