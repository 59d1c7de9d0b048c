// GetInfo, GetState, TestUnit and GetDefects (8,000 descriptors) in process
// on one model Kest16 drive, with the log closed and open. Prints µs and
// commands per operation beside the fewest the operation can take, and the
// cost of the transaction dumps (log open / log closed).
#include "bench/ops_bench.h"

namespace {

void populate()
{
    SgModel& m = sgModel();
    m.nodes.clear();
    auto d = std::make_unique<SatDriveModel>();
    d->wwn = 0x5000C5001A2B3C4Dull;
    d->vendorWords = {{"user_max", 30000}, {"nand_block", 512}};
    d->smart = {{1, 100, 0, 6},   {2, 100, 0, 10},   {5, 100, 3, 10},   {9, 99, 1234, 0}, {12, 100, 56, 0},
                {13, 100, 0, 0},  {100, 97, 300, 0}, {103, 100, 0, 0},  {177, 98, 40, 0}, {178, 100, 2, 0},
                {194, 60, 40, 0}, {201, 100, 0, 0},  {233, 95, 7000, 0}};
    for (uint32_t i = 0; i < 8000; ++i)
        d->defects.push_back((i % 32) << 27 | (i & 0xFFFF) << 10 | (i % 3));
    m.nodes["/dev/sg1"] = std::move(d);
}

OPSBENCH_OPERATION(GetInfo, "kest16:Drive1", populate)
OPSBENCH_OPERATION(GetState, "kest16:Drive1", populate)
OPSBENCH_OPERATION(TestUnit, "kest16:Drive1", populate)
OPSBENCH_OPERATION(GetDefects, "kest16:Drive1", populate)

} // namespace

int main(int argc, char** argv)
{
    // GetDefects: IDENTIFY and reads of 2 to 64 sectors for 8,000 descriptors.
    return opsbench::runAndSummarise(argc, argv, {{"GetInfo", 1}, {"GetState", 3}, {"TestUnit", 3}, {"GetDefects", 7}});
}
