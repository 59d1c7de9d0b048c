/*
 * Sets up the model drive that the SATA tests talk to and helps them make single ATA commands
 * fail. SetUp fills the drive and hands it to the node map, keeping a plain pointer through which
 * tests change it between calls. Faults and sense data made here are answered by that model.
 */
#include "sata_fixture.h"

#include "fake_platform.h"
#include "settings/settings.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

void SataOpsTest::SetUp()
{
    ScsiOpsTest::SetUp();
    auto d = std::make_unique<SatDriveModel>();
    d->model = "VREL    KEST16 QA";
    d->ataSerial = "AB12";
    d->firmware = "0412";
    d->wwn = 0x5000C5001A2B3C4Dull;
    d->sectors = 97696368;
    d->vendorWords = {{"channels", 8}, {"user_min", 9000},  {"user_max", 30000}, {"nand_total", 32000},
                      {"logical", 4},  {"nand_block", 512}, {"mem_size", 256},   {"firmware_type", 0x10}};
    // The order counts: the state tests change the tenth entry, 178 here, to switch the table's
    // form.
    d->smart = {{1, 100, 0, 6},      {2, 100, 0, 10},   {5, 100, 3, 10},  {9, 100, 1234, 0},  {12, 100, 56, 0},
                {13, 100, 0, 0},     {100, 97, 300, 0}, {103, 100, 0, 0}, {177, 99, 40, 0},   {178, 100, 2, 0},
                {181, 100, 0, 0},    {182, 100, 0, 0},  {183, 100, 0, 0}, {184, 100, 0, 0},   {187, 100, 0, 0},
                {194, 60, 40, 0},    {199, 100, 0, 0},  {201, 100, 0, 0}, {233, 95, 7000, 0}, {241, 100, 99999, 0},
                {242, 100, 88888, 0}};
    d->userBlocks = 0xFFFFFFFFu;
    d->hostBlocks = 7680000;
    sat = d.get();
    sgModel().nodes["/dev/sg1"] = std::move(d);
}

void SataOpsTest::addFaultAta(FaultKind kind, int command, int features, std::vector<uint8_t> sense, int count,
                              int value)
{
    // Matches the pass-through opcode first; the two fields below narrow it to one ATA command.
    ModelFault& f = addFault(kind, 0xA1, std::move(sense), count, value);
    f.ataCommand = command;
    f.ataFeatures = features;
}

std::vector<uint8_t> ataAborted()
{
    // Sense key 0x0B is "aborted command"; the 10 announces ten more bytes, 18 in all.
    return {0x70, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 10, 0x04, 0x41, 0, 0, 0, 0, 0, 0, 0, 0};
}
