/*
 * Gives each test a fresh model drive and turns what the operation did into lists that are easy to
 * compare. SetUp clears the process-wide model, platform and settings state and then installs the
 * drive, so it must run before a test touches drive. Faults and settings go in before the
 * operation is called; afterwards the CDB views read the model's transcript, the log views read
 * the test's log, and sleeps() reads the fake platform.
 */
#include "scsi_fixture.h"

#include "fake_platform.h"
#include "settings/settings.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sys/stat.h>

void ScsiOpsTest::SetUp()
{
    fakePlatform().sleeps.clear();
    fakePlatform().env["QRMCMD_SETTINGS"] = logged.dir.file("none.conf");
    // The reset follows the change of environment, so that settings kept from an earlier test are
    // not used with the new path.
    qrmSettingsReset();
    SgModel& m = sgModel();
    m.nodes.clear();
    m.faults.clear();
    m.transcript.clear();
    auto d = std::make_unique<ScsiDriveModel>();
    d->vendor = "VREL";
    d->product = "QF730";
    d->revision = "0412";
    d->serial = "SN0000000001";
    d->vpdPages = {0x00, 0x83, 0xDB};
    d->naa = 0x5000A72B3000123Full;
    d->protect = 1;
    d->protection = 0x01;
    d->dbVendor = "VREL";
    d->db = {{"firmware_type", 0x4105}, {"channels", 16},      {"user_min", 1000},   {"user_max", 200000},
             {"nand_total", 250000},    {"logical", 4},        {"nand_block", 2048}, {"mem_size", 512},
             {"protection_type", 0x18}, {"sector_sizes", 0x0F}};
    d->dbText = {{"xrom", "0102"}, {"boot_loader", "010203"}, {"hw_config", "123456"}};
    // The raw pointer is taken before the move. The model owns the drive, so drive is valid only
    // until the nodes are cleared, by TearDown or by another SetUp.
    drive = d.get();
    m.nodes["/dev/sg0"] = std::move(d);
}

void ScsiOpsTest::TearDown()
{
    sgModel().nodes.clear();
    sgModel().faults.clear();
    sgModel().transcript.clear();
}

bool ScsiOpsTest::logHas(const std::string& line, size_t from) const
{
    auto m = log();
    // from is checked first because an iterator past the end would be undefined; from equal to the
    // size searches nothing and gives false.
    return from <= m.size() && std::find(m.begin() + static_cast<long>(from), m.end(), line) != m.end();
}

std::vector<std::string> ScsiOpsTest::labels() const
{
    std::vector<std::string> out;
    for (const std::string& line : log())
        for (const std::string prefix : {"SCSI transaction for ", "SATA transaction for "})
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
    return out;
}

std::vector<std::string> ScsiOpsTest::cdbs() const
{
    std::vector<std::string> out;
    for (const std::string& entry : sgModel().transcript) {
        size_t at = entry.find(" cdb=");
        if (entry.rfind("sg_io ", 0) != 0 || at == std::string::npos)
            continue;
        size_t end = entry.find(" dir=", at);
        // Cuts the text between " cdb=", five characters long, and " dir=". Entries that are not
        // SG_IO commands were skipped above.
        out.push_back(entry.substr(at + 5, end - at - 5));
    }
    return out;
}

std::vector<std::string> ScsiOpsTest::ataRegisters() const
{
    std::vector<std::string> out;
    for (const std::string& cdb : cdbs())
        if (cdb.rfind("a1 ", 0) == 0 && cdb.size() >= 30)
            out.push_back(cdb.substr(9, 20)); // bytes 3 to 9
    return out;
}

ModelFault& ScsiOpsTest::addFault(FaultKind kind, int opcode, std::vector<uint8_t> sense, int count, int value)
{
    ModelFault f;
    f.kind = kind;
    f.opcode = opcode;
    f.sense = std::move(sense);
    f.count = count;
    f.value = value;
    sgModel().faults.push_back(f);
    return sgModel().faults.back();
}

std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq)
{
    // Byte 7 counts the bytes that follow it, 10, for 18 in all. The key is in byte 2 and the two
    // additional codes in bytes 12 and 13.
    return {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0};
}

void ScsiOpsTest::settings(const std::string& lines)
{
    std::string conf = logged.dir.file("test.conf");
    // The temporary stream closes at the end of this statement, so the lines are on disk before
    // the file is used.
    std::ofstream(conf) << lines;
    chmod(conf.c_str(), 0600);
    fakePlatform().env["QRMCMD_SETTINGS"] = conf;
    qrmSettingsReset();
}

void ScsiOpsTest::pollLimit(uint32_t seconds) { settings("poll_limit_seconds = " + std::to_string(seconds) + "\n"); }

std::vector<uint32_t> ScsiOpsTest::sleeps() const { return fakePlatform().sleeps; }

int ScsiOpsTest::countLog(const std::string& line) const
{
    auto l = log();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
}
