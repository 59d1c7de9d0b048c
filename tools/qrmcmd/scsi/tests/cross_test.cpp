// Cross-decoding: the production qrmcmd and sg3-utils read the same model
// drives through the LD_PRELOAD stand-in; what qrmcmd reports must be what
// the peer tools decode from the same bytes.
#include "cli_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* population = R"(
[sg0]
kind = scsi
vendor = VREL
product = QF730
revision = 0412
vpd = 00 83 DB
naa = 0x5000a72b3000123f
protect = 1
protection = 0x01
db.firmware_type = 0x4105
log34.5 = 1
log34.6 = 2
log34.13 = 0
log34.14 = 3
log34.21 = 1
log34.22 = 4
log34.29 = 0
log34.30 = 5
log34.38 = 0x2c
log34.42 = 0x01
log34.46 = 17
log34.53 = 1
log34.54 = 38
log34.61 = 0
log34.62 = 93
log34.69 = 1
log34.77 = 0
log34.85 = 1
log34.102 = 6
log34.126 = 98
mode0.18 = 5
mode0.19 = 11
mode0.20 = 12
mode0.21 = 13
mode0.22 = 70
mode0.23 = 14
[sg1]
kind = scsi
vendor = HLD
product = HX4100
revision = A1B2
vpd = 00 83 DB
naa = 0x5001122334455667
protect = 1
protection = 0x05
last_lba = 999999999
block_length = 520
db.firmware_type = 0x4105
)";

CliCase shimCase(std::vector<std::string> args)
{
    CliCase c;
    c.name = "cross";
    c.args = std::move(args);
    c.files["fsg/population"] = population;
    c.env["LD_PRELOAD"] = QRMFAKESG_LIBRARY;
    c.env["QRM_FAKESG_DIR"] = "$HOME/fsg";
    return c;
}

std::string run(const std::vector<std::string>& command)
{
    CliCase c = shimCase({command.begin() + 1, command.end()});
    CliRun r = runCli(command[0], c);
    EXPECT_EQ(r.status, 0) << command[0] << "\n" << r.out << r.err;
    return r.out;
}

// The text after "key" up to the end of its line (or the next ',' when comma is set).
std::string after(const std::string& out, const std::string& key, bool comma = false)
{
    size_t at = out.find(key);
    if (at == std::string::npos)
        return "<missing " + key + ">";
    at += key.size();
    size_t end = out.find(comma ? ",\n" : "\n", at);
    if (comma)
        end = std::min(out.find(',', at), out.find('\n', at));
    return out.substr(at, end - at);
}

// The bytes of a "-H" hex dump: " 00     34 00 00 7c ..." lines.
std::vector<unsigned> hexBytes(const std::string& out)
{
    std::vector<unsigned> bytes;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string offset;
        if (!(words >> offset) || offset.size() != 2 || std::stoul(offset, nullptr, 16) != bytes.size())
            continue;
        for (std::string b; words >> b && b.size() == 2;)
            bytes.push_back(static_cast<unsigned>(std::stoul(b, nullptr, 16)));
    }
    return bytes;
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool peersInstalled()
{
    for (const char* p : {"/usr/bin/sg_inq", "/usr/bin/sg_readcap", "/usr/bin/sg_vpd", "/usr/bin/sg_logs",
                          "/usr/bin/sg_modes"})
        if (access(p, X_OK) != 0)
            return false;
    return true;
}

} // namespace

TEST(ScsiCrossDecoding, GetInfoAgreesWithSgInqSgReadcapAndSgVpd)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized stand-in cannot be preloaded into unsanitized peers";
#endif
    if (!peersInstalled())
        GTEST_SKIP() << "sg3-utils not installed (scripts/deps.d/qrmcmd.txt lists it)";
    struct Expect {
        const char* drive;
        const char* wwnn;
        const char* dif;
        const char* sectors;
    } cases[] = {{"0", "5000A72B3000123F", "Type1", "781422768"}, {"1", "5001122334455667", "Type3", "1000000000"}};
    for (const Expect& e : cases) {
        const char* drive = e.drive;
        SCOPED_TRACE(drive);
        std::string node = std::string("/dev/sg") + drive;
        auto info = resultFields(run({QRMCMD_BINARY, "GetInfo", std::string("target=gen4sas:Drive") + drive}));
        std::string inq = run({"/usr/bin/sg_inq", node});
        EXPECT_EQ(info["modelName"], after(inq, "Vendor identification: ") + after(inq, "Product identification: "));
        EXPECT_EQ(info["firmwareVersion"], after(inq, "Product revision level: "));

        std::string cap = run({"/usr/bin/sg_readcap", "-l", node});
        EXPECT_EQ(info["capacityInSectors"], after(cap, "Number of logical blocks="));
        EXPECT_EQ(info["sectorSize"] + " bytes", after(cap, "Logical block length="));
        std::string protEn = after(cap, "prot_en=", true), pType = after(cap, "p_type=", true);
        std::string dif = protEn == "0" ? "None" : pType == "0" ? "Type1" : pType == "2" ? "Type3" : "None";
        EXPECT_EQ(info["difLevel"], dif) << cap;

        std::string di = run({"/usr/bin/sg_vpd", "-p", "di", node});
        std::string naa = after(di, "designator type: NAA,  code set: Binary\n");
        EXPECT_EQ("0X" + info["wwnn"], upper(naa.substr(naa.find("0x")))) << di;
        // And the values themselves, so a parse that finds nothing cannot agree with itself.
        EXPECT_EQ(info["wwnn"], e.wwnn);
        EXPECT_EQ(info["difLevel"], e.dif);
        EXPECT_EQ(info["capacityInSectors"], e.sectors);
    }
}

TEST(ScsiCrossDecoding, GetStateAgreesWithSgLogsAndSgModes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized stand-in cannot be preloaded into unsanitized peers";
#endif
    if (!peersInstalled())
        GTEST_SKIP() << "sg3-utils not installed (scripts/deps.d/qrmcmd.txt lists it)";
    auto state = resultFields(run({QRMCMD_BINARY, "GetState", "target=gen4sas:Drive0"}));
    std::vector<unsigned> log = hexBytes(run({"/usr/bin/sg_logs", "-p", "0x34", "-H", "/dev/sg0"}));
    ASSERT_GE(log.size(), 127u);
    struct Field {
        const char* name;
        int offset;
    } numbers[] = {
        {"smartReadErrorsRate", 6},  {"smartWriteErrorsRate", 14}, {"smartEccCorrectionRate", 22},
        {"smartEraseErrorRate", 30}, {"smartPowerCycleCount", 46}, {"smartTemperature", 54},
        {"smartFreeBlocksPercentage", 62}, {"smartTranslationTableRebuildCount", 102},
        {"estimatedRemainingLifePercentage", 126},
    },
      flags[] = {
          {"smartReadErrorsExceeded", 5},           {"smartWriteErrorsExceeded", 13},
          {"smartEccCorrectionExceeded", 21},       {"smartEraseErrorExceeded", 29},
          {"smartTemperatureExceeded", 53},         {"smartFreeBlocksPercentageExceeded", 61},
          {"smartPowerBackupConditionFault", 69},   {"smartTranslationTableRebuildRequired", 77},
          {"smartRomCheckFault", 85},
      };
    EXPECT_EQ(state["smartPowerOnHours"], "300");
    EXPECT_EQ(state["smartTemperatureThreshold"], "70");
    for (const Field& f : numbers)
        EXPECT_EQ(state[f.name], std::to_string(log[static_cast<size_t>(f.offset)])) << f.name;
    for (const Field& f : flags)
        EXPECT_EQ(state[f.name], log[static_cast<size_t>(f.offset)] ? "true" : "false") << f.name;
    EXPECT_EQ(state["smartPowerOnHours"], std::to_string(log[42] * 256 + log[38]));

    std::vector<unsigned> mode = hexBytes(run({"/usr/bin/sg_modes", "-p", "0", "-H", "/dev/sg0"}));
    ASSERT_GE(mode.size(), 24u);
    Field thresholds[] = {
        {"smartLowFreepagesThreshold", 18},   {"smartWriteErrorRateThreshold", 19},
        {"smartReadErrorRateThreshold", 20},  {"smartEraseErrorRateThreshold", 21},
        {"smartTemperatureThreshold", 22},    {"smartEccCorrectionThreshold", 23},
    };
    for (const Field& f : thresholds)
        EXPECT_EQ(state[f.name], std::to_string(mode[static_cast<size_t>(f.offset)])) << f.name;
}

TEST(ScsiUnderTheShim, AFormattingDriveStaysBusyAcrossPrograms)
{
    char dir[] = "/tmp/qrmcmd-busy-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string fsg = dir;
    std::ofstream(fsg + "/population") << "[sg0]\nkind = scsi\nbusy_turs = 2\nbusy_progress = 0x8000\n";
    std::vector<std::string> states, percents;
    for (int run = 0; run < 3; ++run) {
        CliCase c;
        c.name = "busy";
        c.args = {"GetState", "target=gen4sas:Drive0"};
        c.env["LD_PRELOAD"] = QRMFAKESG_LIBRARY;
        c.env["QRM_FAKESG_DIR"] = fsg;
        auto r = resultFields(runCli(QRMCMD_BINARY, c).out);
        states.push_back(r["deviceState"]);
        percents.push_back(r["percentDone"]);
    }
    std::filesystem::remove_all(fsg);
    EXPECT_EQ(states, (std::vector<std::string>{"Offline", "Offline", "Ready"}));
    EXPECT_EQ(percents, (std::vector<std::string>{"50", "50", "100"}));
}
