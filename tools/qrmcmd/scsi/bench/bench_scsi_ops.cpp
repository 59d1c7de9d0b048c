// GetInfo, GetState and TestUnit, and FirmwareUpgrade of a 1 MiB image (512
// pieces), GetDefects rendering 8,190 descriptors, SetFactoryDefaults and
// Resize, in process on one model SCSI drive, with the log closed and open.
// Prints µs and commands per operation and the cost of the transaction dumps
// (log open / log closed); TestUnit writes none of its own, being the polling
// probe.
#include "bench/ops_bench.h"

#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

constexpr uint32_t FIRMWARE_LENGTH = 1048576;

void populate()
{
    SgModel& m = sgModel();
    m.nodes.clear();
    auto d = std::make_unique<ScsiDriveModel>();
    d->vpdPages = {0x00, 0x83, 0xDB};
    d->naa = 0x5000a72b3000123full;
    d->protect = 1;
    d->db = {{"firmware_type", 0x4105}, {"protection_type", 0x18}, {"sector_sizes", 0x0F}, {"user_max", 200000}};
    d->page34 = {{6, 2}, {38, 0x2c}, {42, 1}, {126, 98}};
    d->mode0 = {{18, 5}, {22, 70}};
    d->imagePresets = {{116, 100000}, {120, 0x4105}, {124, 204800000}};
    d->dozodizirAuth = {0x00, 0x00, 0x11};
    for (uint8_t code : {0x00, 0x01, 0x02, 0x07, 0x08, 0x0A, 0x1C, 0x23}) {
        d->mode6[code] = std::vector<uint8_t>(code == 0 ? 14 : 10, code);
        d->mode6Defaults[code] = std::vector<uint8_t>(code == 0 ? 14 : 10, static_cast<uint8_t>(code | 0x80));
    }
    for (uint64_t i = 0; i < 8190; ++i)
        d->defectList.push_back(i << 32 | (i % 16) << 24 | (i & 0xFFFF) << 8 | (i % 3));
    d->defectLengthCountsHeader = true;
    m.nodes["/dev/sg0"] = std::move(d);
    // Resize needs the authorisation setting.
    static const std::string settings = [] {
        std::string path = "/tmp/qrmcmd-bench-settings.conf";
        std::ofstream(path) << "dozodizir_auth = 000011\n";
        return path;
    }();
    setenv("QRMCMD_SETTINGS", settings.c_str(), 1);
}

std::vector<uint8_t>& firmware()
{
    static std::vector<uint8_t> image = [] {
        std::vector<uint8_t> v(FIRMWARE_LENGTH, 0);
        for (size_t i = 20; i < v.size(); ++i)
            v[i] = static_cast<uint8_t>(i * 13 + 5);
        uint32_t sum = 0;
        for (uint32_t at = 20; at + 4 < FIRMWARE_LENGTH; at += 4)
            sum += static_cast<uint32_t>(v[at] | v[at + 1] << 8 | v[at + 2] << 16) | static_cast<uint32_t>(v[at + 3])
                                                                                         << 24;
        const uint32_t header[] = {FIRMWARE_LENGTH, 0x4321C0DE, sum, 0, 0x4105};
        for (size_t f = 0; f < 5; ++f)
            for (int i = 0; i < 4; ++i)
                v[4 * f + static_cast<size_t>(i)] = static_cast<uint8_t>(header[f] >> (24 - 8 * i));
        return v;
    }();
    return image;
}

void firmwareRequest(qrmFirmwareUpgradeArgs* a) { a->firmwareImage = firmware().data(); }
void resizeRequest(qrmResizeArgs* a) { a->logicalBlocks = 150000000; }

OPSBENCH_OPERATION(GetInfo, "gen4sas:Drive0", populate)
OPSBENCH_OPERATION(GetState, "gen4sas:Drive0", populate)
OPSBENCH_OPERATION(TestUnit, "gen4sas:Drive0", populate)
OPSBENCH_OPERATION_WITH(FirmwareUpgrade, "gen4sas:Drive0", populate, firmwareRequest)
OPSBENCH_OPERATION(GetDefects, "gen4sas:Drive0", populate)
OPSBENCH_OPERATION(SetFactoryDefaults, "gen4sas:Drive0", populate)
OPSBENCH_OPERATION_WITH(Resize, "gen4sas:Drive0", populate, resizeRequest)

} // namespace

int main(int argc, char** argv)
{
    // FirmwareUpgrade: page 0xDB, INQUIRY, 512 pieces and one TestUnit.
    return opsbench::runAndSummarise(argc, argv,
                                     {{"GetInfo", 0},
                                      {"GetState", 0},
                                      {"TestUnit", 0},
                                      {"FirmwareUpgrade", 515},
                                      {"GetDefects", 2},
                                      {"SetFactoryDefaults", 3},
                                      {"Resize", 4}});
}
