// Cross-decoding: the production qrmcmd, smartctl and sg_sat_identify read
// the same model SATA drive through the LD_PRELOAD stand-in; what qrmcmd
// reports must be what the peers decode from the same bytes, and what
// qrmcmd writes must be what the peers then read.
#include "cli_run.h"
#include "kest16_population.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs one program under the stand-in; the state file keeps the drive
// between programs of one home.
class SataCrossDecoding : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal. GoogleTest builds a new fixture for each test, which brings
    // the template back.
    char home[32] = "/tmp/qrmcmd-satax-XXXXXX";
    void SetUp() override
    {
        ASSERT_TRUE(mkdtemp(home));
        std::string dir = std::string(home) + "/fsg";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        FILE* f = std::fopen((dir + "/population").c_str(), "w");
        std::fputs(KEST16_POPULATION, f);
        // Closing flushes the population to disk before a child process reads it.
        std::fclose(f);
    }
    void TearDown() override { std::system((std::string("rm -rf ") + home).c_str()); }
    // The first element is the program and the rest are its arguments. Each call builds a new
    // CliCase, but QRM_FAKESG_DIR points to the fixture's own directory, so a later program in the
    // same test meets the drive as the earlier one left it. Only stdout is returned; stderr
    // appears just in the failure message.
    std::string run(const std::vector<std::string>& command)
    {
        CliCase c;
        c.name = "cross";
        c.args = {command.begin() + 1, command.end()};
        c.env["LD_PRELOAD"] = QRMFAKESG_LIBRARY;
        c.env["QRM_FAKESG_DIR"] = std::string(home) + "/fsg";
        CliRun r = runCli(command[0], c);
        // Exit status 0 is demanded of qrmcmd alone. The status of smartctl is a bit mask that can
        // be nonzero although its report is complete, so the peers are judged by their output.
        EXPECT_TRUE(r.status == 0 || command[0] != QRMCMD_BINARY) << command[1] << "\n" << r.out << r.err;
        return r.out;
    }
};

// smartctl's grep-able JSON: "json.a.b = value;" lines, strings unquoted.
std::map<std::string, std::string> grepJson(const std::string& out)
{
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find(" = ");
        // The prefix test comes first, so line.back() is never called on an empty line.
        if (line.rfind("json.", 0) != 0 || eq == std::string::npos || line.back() != ';')
            continue;
        // For "json.wwn.naa = 5;" eq is 12 and the size 17: the value starts at 15 and has 17 - 12
        // - 4 = 1 character, and the key is the 7 characters from offset 5, "wwn.naa".
        std::string value = line.substr(eq + 3, line.size() - eq - 4);
        if (value.size() >= 2 && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        m[line.substr(5, eq - 5)] = value;
    }
    return m;
}

// For a string of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string
// is erased.
std::string rtrim(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }

std::string nodeName(std::map<std::string, std::string>& j)
{
    // Puts the name together from 4 bits of naa, 24 bits of oui and 36 bits of id.
    // 5000C5001A2B3C4D splits into 5, 000C50 and 01A2B3C4D. The JSON values are decimal, which
    // stoull expects by default; a missing key reads as an empty string and makes stoull throw.
    uint64_t v = std::stoull(j["wwn.naa"]) << 60 | std::stoull(j["wwn.oui"]) << 36 | std::stoull(j["wwn.id"]);
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
    return text;
}

bool peersInstalled()
{
    // Both peers are required even though each test runs only one of them, so the lack of either
    // skips all three tests.
    return access("/usr/sbin/smartctl", X_OK) == 0 && access("/usr/bin/sg_sat_identify", X_OK) == 0;
}

const char* SMARTCTL = "/usr/sbin/smartctl";

} // namespace

TEST_F(SataCrossDecoding, GetInfoAndGetStateAgreeWithSmartctl)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized stand-in cannot be preloaded into unsanitized peers";
#endif
    if (!peersInstalled())
        GTEST_SKIP() << "smartmontools or sg3-utils not installed (scripts/deps.d/qrmcmd.txt lists them)";
    auto info = resultFields(run({QRMCMD_BINARY, "GetInfo", "target=kest16:Drive1"}));
    auto state = resultFields(run({QRMCMD_BINARY, "GetState", "target=kest16:Drive1"}));
    // "sat,12" selects the 12-byte pass-through command. -A is needed for the attribute table and
    // -H for smart_status.passed, both read below.
    auto j = grepJson(run({SMARTCTL, "-d", "sat,12", "-i", "-A", "-H", "--json=g", "/dev/sg1"}));
    // qrmcmd keeps the trailing blanks of model and firmware, while smartctl drops them, so only
    // the qrmcmd side is trimmed. The serial needs no trimming because GetInfo already cuts it at
    // a blank.
    EXPECT_EQ(rtrim(info["modelName"]), j["model_name"]);
    EXPECT_EQ(info["serialNumber"], j["serial_number"]);
    EXPECT_EQ(rtrim(info["firmwareVersion"]), j["firmware_version"]);
    EXPECT_EQ(info["capacityInSectors"], j["user_capacity.blocks"]);
    EXPECT_EQ(info["wwnn"], nodeName(j));
    // A literal beside the comparison: operator[] gives an empty string for a missing key, so two
    // missing fields would otherwise count as equal.
    EXPECT_EQ(info["wwnn"], "5000C5001A2B3C4D");
    EXPECT_EQ(j["smart_status.passed"], "true");

    // What the GetState display prints of each attribute: value, threshold, raw value.
    struct Printed {
        const char* value;
        const char* threshold;
        const char* raw;
    };
    // Keyed by attribute id as smartctl prints it. A nullptr means that GetState has no field for
    // that number, and the loop then leaves it out.
    const std::map<std::string, Printed> printed = {
        {"1", {"smartRawReadErrorRateValue", "smartRawReadErrorRateThreshold", nullptr}},
        {"2", {"smartThroughputPerformanceValue", "smartThroughputPerformanceThreshold", nullptr}},
        {"13", {"smartSoftReadErrorRateValue", nullptr, nullptr}},
        {"100", {"smartEraseCountValue", nullptr, nullptr}},
        {"103", {"smartRecoveryEventCountValue", nullptr, nullptr}},
        {"178", {"smartUnexpectedPowerLossValue", nullptr, nullptr}},
        {"5", {"smartReallocatedBlockCountValue", "smartReallocatedBlockCountThreshold", nullptr}},
        {"9", {"smartPowerOnHoursPercentage", nullptr, "smartPowerOnHours"}},
        {"12", {nullptr, nullptr, "smartPowerCycleCount"}},
        {"177", {"smartWearLevelingCountValue", nullptr, nullptr}},
        {"194", {"smartCurrentTemperatureValue", nullptr, nullptr}},
        {"233", {"smartWriteCountValue", nullptr, nullptr}},
    };
    int seen = 0;
    // Walks the table indices until one has no id. Testing with count() keeps the probe from
    // inserting an empty entry into the map.
    for (int i = 0; j.count("ata_smart_attributes.table[" + std::to_string(i) + "].id"); ++i, ++seen) {
        std::string at = "ata_smart_attributes.table[" + std::to_string(i) + "].";
        SCOPED_TRACE(j[at + "id"]);
        // Must be an ASSERT: for an unknown id the at() below would throw.
        ASSERT_TRUE(printed.count(j[at + "id"]));
        const Printed& p = printed.at(j[at + "id"]);
        if (p.value) {
            EXPECT_EQ(state[p.value], j[at + "value"]);
        }
        if (p.threshold) {
            EXPECT_EQ(state[p.threshold], j[at + "thresh"]);
        }
        if (p.raw) {
            EXPECT_EQ(state[p.raw], j[at + "raw.value"]);
        }
    }
    EXPECT_EQ(state["smartPowerOnHours"], "1234");
    // The map has 12 rows, so this catches both an attribute that is missing and a loop that never
    // ran for lack of a table.
    EXPECT_EQ(seen, 12);
}

TEST_F(SataCrossDecoding, VendorWordsAndNodeNameAgreeWithSgSatIdentify)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized stand-in cannot be preloaded into unsanitized peers";
#endif
    if (!peersInstalled())
        GTEST_SKIP() << "smartmontools or sg3-utils not installed";
    auto info = resultFields(run({QRMCMD_BINARY, "GetInfo", "target=kest16:Drive1"}));
    std::string raw = run({"/usr/bin/sg_sat_identify", "-l", "12", "-r", "/dev/sg1"});
    // Ends the test unless the full block arrived, because the lambdas below index up to byte 279
    // without a check.
    ASSERT_EQ(raw.size(), 512u);
    // The cast through uint8_t stops sign extension where char is signed: 0x88 would otherwise
    // become 0xFFFFFF88.
    auto u8 = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(raw[at])); };
    // Joins n bytes with the high byte first and returns decimal text to match the qrmcmd fields.
    // 00 00 75 30 gives 0x7530 = 30000. n may be 4 at most, or the high bytes are shifted out.
    auto be = [&](size_t at, size_t n) {
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = v << 8 | u8(at + i);
        return std::to_string(v);
    };
    char wwnn[17];
    // Identify data holds each 16-bit word low byte first, but the node name starts with the high
    // byte of word 108, so every pair is swapped: 217 before 216, and so on up to word 111. The
    // vendor fields below are read straight through instead, because they lie high byte first
    // across the words.
    std::snprintf(wwnn, sizeof wwnn, "%02X%02X%02X%02X%02X%02X%02X%02X", u8(217), u8(216), u8(219), u8(218), u8(221),
                  u8(220), u8(223), u8(222));
    EXPECT_EQ(info["wwnn"], wwnn);
    EXPECT_EQ(info["channels"], be(258, 2));
    EXPECT_EQ(info["userMin"], be(260, 4));
    EXPECT_EQ(info["userMax"], be(264, 4));
    EXPECT_EQ(info["nandTotal"], be(268, 4));
    EXPECT_EQ(info["logical"], be(272, 2));
    EXPECT_EQ(info["nandBlock"], be(274, 2));
    EXPECT_EQ(info["memSize"], be(276, 2));
    EXPECT_EQ(info["firmwareType"], be(278, 2));
    EXPECT_EQ(info["userMax"], "30000");
}

TEST_F(SataCrossDecoding, SmartctlSeesWhatQrmcmdWrote)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized stand-in cannot be preloaded into unsanitized peers";
#endif
    if (!peersInstalled())
        GTEST_SKIP() << "smartmontools or sg3-utils not installed";
    // Four separate processes write, and a fifth reads. The test therefore also depends on the
    // state file carrying each change on to the next program.
    run({QRMCMD_BINARY, "SetSerial", "target=kest16:Drive1", "serialNumber=SN77"});
    run({QRMCMD_BINARY, "SetModel", "target=kest16:Drive1", "modelNumber=VREL    KEST16 NEW"});
    run({QRMCMD_BINARY, "SetWwnn", "target=kest16:Drive1", "wwnn=5000C5001A2B3C4E"});
    run({QRMCMD_BINARY, "Resize", "target=kest16:Drive1", "logicalBlocks=5000000"});
    auto j = grepJson(run({SMARTCTL, "-d", "sat,12", "-i", "--json=g", "/dev/sg1"}));
    EXPECT_EQ(j["serial_number"], "SN77");
    EXPECT_EQ(j["model_name"], "VREL    KEST16 NEW");
    EXPECT_EQ(nodeName(j), "5000C5001A2B3C4E");
    // The drive does not get exactly the 5000000 blocks asked for. 5000000 / 256 is 19531.25,
    // which is rounded up to 19532 units of 256, so smartctl sees 5000192.
    EXPECT_EQ(j["user_capacity.blocks"], std::to_string(19532 * 256));
}
