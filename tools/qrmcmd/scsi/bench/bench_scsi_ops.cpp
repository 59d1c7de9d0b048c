// GetInfo, GetState and TestUnit in process on one model SCSI drive, with the
// log closed and open. Prints µs and commands per operation and the cost of
// the transaction dumps (log open / log closed); TestUnit writes none of its
// own, being the polling probe.
#include "bench/ops_bench.h"

namespace {

void populate()
{
    SgModel& m = sgModel();
    m.nodes.clear();
    auto d = std::make_unique<ScsiDriveModel>();
    d->vpdPages = {0x00, 0x83, 0xDB};
    d->naa = 0x5000a72b3000123full;
    d->protect = 1;
    d->db = {{"firmware_type", 0x4105}, {"protection_type", 0x18}, {"sector_sizes", 0x0F}};
    d->page34 = {{6, 2}, {38, 0x2c}, {42, 1}, {126, 98}};
    d->mode0 = {{18, 5}, {22, 70}};
    m.nodes["/dev/sg0"] = std::move(d);
}

OPSBENCH_OPERATION(GetInfo, "gen4sas:Drive0", populate)
OPSBENCH_OPERATION(GetState, "gen4sas:Drive0", populate)
OPSBENCH_OPERATION(TestUnit, "gen4sas:Drive0", populate)

} // namespace

int main(int argc, char** argv)
{
    return opsbench::runAndSummarise(argc, argv, {{"GetInfo", 0}, {"GetState", 0}, {"TestUnit", 0}});
}
