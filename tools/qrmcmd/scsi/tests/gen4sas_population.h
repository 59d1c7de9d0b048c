// The model gen4sas drive at /dev/sg0 of the command-line and cross-decoding
// tests, as a population file: a configuration image, mode pages, the
// statistics pages and a defect list.
#pragma once

inline constexpr const char* GEN4SAS_POPULATION = R"([sg0]
kind = scsi
vendor = VREL
product = QF730
revision = 0412
serial = SN0000000001
vpd = 00 83 DB
naa = 0x5000a72b3000123f
db.vendor = VREL
db.firmware_type = 0x4105
db.user_min = 1000
db.user_max = 200000
db.nand_block = 2048
config.user_blocks = 100000
config.firmware_type = 0x4105
config.host_blocks = 204800000
config.host512 = 204800000
dozodizir_auth = 000011
busy_after = 2
mode6.00 = 0000000000000000000000000000
mode6.01 = 0a0b0c0d0e0f101112131415
mode6.08 = 000000000000000000000000000000000000
mode6.0a = 02000000000000000000
mode6d.00 = 0000000000000000000000000000
mode6d.01 = c0000000000000000000000000
mode6d.08 = 040000000000000000000000000000000000
mode6d.0a = 02100000000000000000
log37.15.4 = 1111
log37.15.44 = 2222
log31.total_erase = 3333
defects = 0000000103001200 0000000205003402
defects_count_header = 1
)";
