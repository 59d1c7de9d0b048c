// Cross-decoding: the production qrmcmd and sg3-utils read the same model
// drives through the LD_PRELOAD stand-in; what qrmcmd reports must be what
// the peer tools decode from the same bytes.
#include "cli_run.h"
#include "gen4sas_population.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The two drives differ in whatever GetInfo reports. The counters of log page 0x34 are all
// different, so a value read at a wrong offset does not match by chance. Bytes 38 and 42 hold one
// number, 1 * 256 + 0x2c = 300. The protection byte has the enable bit lowest and the type in the
// next three: 0x01 is enabled with p_type 0, 0x05 enabled with p_type 2. A last_lba of 999999999
// means 1000000000 sectors.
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

// The first element is the program, the rest its arguments. A failed exit status is recorded but
// the output is still returned, so the caller's comparisons run as well.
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
    // The marker is not a value that qrmcmd reports, so a key that is absent makes the comparison
    // fail.
    if (at == std::string::npos)
        return "<missing " + key + ">";
    at += key.size();
    size_t end = out.find(comma ? ",\n" : "\n", at);
    // The nearer of the two ends counts: for "prot_en=1, p_type=0" the key "prot_en=" gives 1. A
    // missing one is npos, the largest value, so min ignores it.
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
        // A line counts only if its first word is a two-digit offset equal to the number of bytes
        // collected so far. This skips headings and lines out of sequence, and limits the result
        // to dumps whose offsets stay below 0x100.
        if (!(words >> offset) || offset.size() != 2 || std::stoul(offset, nullptr, 16) != bytes.size())
            continue;
        // The first word that is not two characters long ends the line's bytes.
        for (std::string b; words >> b && b.size() == 2;)
            bytes.push_back(static_cast<unsigned>(std::stoul(b, nullptr, 16)));
    }
    return bytes;
}

std::string upper(std::string s)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// True only if each of the tools can be executed; one missing tool skips the whole test.
bool peersInstalled()
{
    for (const char* p :
         {"/usr/bin/sg_inq", "/usr/bin/sg_readcap", "/usr/bin/sg_vpd", "/usr/bin/sg_logs", "/usr/bin/sg_modes"})
        if (access(p, X_OK) != 0)
            return false;
    return true;
}

} // namespace

// Compares each GetInfo field with the line a peer tool prints for the same drive, then with the
// fixed values in the table.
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
        // DriveN of qrmcmd and /dev/sgN are the same section of the population.
        std::string node = std::string("/dev/sg") + drive;
        auto info = resultFields(run({QRMCMD_BINARY, "GetInfo", std::string("target=gen4sas:Drive") + drive}));
        std::string inq = run({"/usr/bin/sg_inq", node});
        // The model name is vendor and product put together with the padding kept, so the tool's
        // lines are joined without trimming.
        EXPECT_EQ(info["modelName"], after(inq, "Vendor identification: ") + after(inq, "Product identification: "));
        EXPECT_EQ(info["firmwareVersion"], after(inq, "Product revision level: "));

        std::string cap = run({"/usr/bin/sg_readcap", "-l", node});
        EXPECT_EQ(info["capacityInSectors"], after(cap, "Number of logical blocks="));
        // The tool prints the unit after the number, as in "520 bytes" for the second drive.
        EXPECT_EQ(info["sectorSize"] + " bytes", after(cap, "Logical block length="));
        std::string protEn = after(cap, "prot_en=", true), pType = after(cap, "p_type=", true);
        // Without prot_en there is no protection, whatever p_type says. Otherwise p_type 0 is
        // Type1 and 2 is Type3; the value 1 is mapped to None. The second drive, with 0x05, comes
        // out as prot_en 1, p_type 2 and so Type3.
        std::string dif = protEn == "0" ? "None" : pType == "0" ? "Type1" : pType == "2" ? "Type3" : "None";
        EXPECT_EQ(info["difLevel"], dif) << cap;

        std::string di = run({"/usr/bin/sg_vpd", "-p", "di", node});
        // The name stands on the line after this heading and may be indented, so the next line
        // cuts it at its 0x.
        std::string naa = after(di, "designator type: NAA,  code set: Binary\n");
        // upper also changes the prefix of the tool's text, hence the capital X in "0X".
        EXPECT_EQ("0X" + info["wwnn"], upper(naa.substr(naa.find("0x")))) << di;
        // And the values themselves, so a parse that finds nothing cannot agree with itself.
        EXPECT_EQ(info["wwnn"], e.wwnn);
        EXPECT_EQ(info["difLevel"], e.dif);
        EXPECT_EQ(info["capacityInSectors"], e.sectors);
    }
}

// Reads the bytes of the log and mode pages through the peer tools and looks up each GetState
// field at its offset. Fixed values for the hours and the temperature threshold make sure that
// real data was decoded.
TEST(ScsiCrossDecoding, GetStateAgreesWithSgLogsAndSgModes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized stand-in cannot be preloaded into unsanitized peers";
#endif
    if (!peersInstalled())
        GTEST_SKIP() << "sg3-utils not installed (scripts/deps.d/qrmcmd.txt lists it)";
    auto state = resultFields(run({QRMCMD_BINARY, "GetState", "target=gen4sas:Drive0"}));
    std::vector<unsigned> log = hexBytes(run({"/usr/bin/sg_logs", "-p", "0x34", "-H", "/dev/sg0"}));
    // The highest offset read below is 126. The check has to end the test, because indexing a
    // shorter vector is undefined.
    ASSERT_GE(log.size(), 127u);
    struct Field {
        const char* name;
        // Counted from the start of the dump, page header included, as in the log34 keys of the
        // population.
        int offset;
    } numbers[] =
        {
            {"smartReadErrorsRate", 6},
            {"smartWriteErrorsRate", 14},
            {"smartEccCorrectionRate", 22},
            {"smartEraseErrorRate", 30},
            {"smartPowerCycleCount", 46},
            {"smartTemperature", 54},
            {"smartFreeBlocksPercentage", 62},
            {"smartTranslationTableRebuildCount", 102},
            {"estimatedRemainingLifePercentage", 126},
        },
      flags[] = {
          {"smartReadErrorsExceeded", 5},
          {"smartWriteErrorsExceeded", 13},
          {"smartEccCorrectionExceeded", 21},
          {"smartEraseErrorExceeded", 29},
          {"smartTemperatureExceeded", 53},
          {"smartFreeBlocksPercentageExceeded", 61},
          {"smartPowerBackupConditionFault", 69},
          {"smartTranslationTableRebuildRequired", 77},
          {"smartRomCheckFault", 85},
      };
    EXPECT_EQ(state["smartPowerOnHours"], "300");
    EXPECT_EQ(state["smartTemperatureThreshold"], "70");
    for (const Field& f : numbers)
        EXPECT_EQ(state[f.name], std::to_string(log[static_cast<size_t>(f.offset)])) << f.name;
    // Any value other than 0 counts as set.
    for (const Field& f : flags)
        EXPECT_EQ(state[f.name], log[static_cast<size_t>(f.offset)] ? "true" : "false") << f.name;
    // The hours are split over two bytes that are not adjacent: the high one at 42, the low one at
    // 38.
    EXPECT_EQ(state["smartPowerOnHours"], std::to_string(log[42] * 256 + log[38]));

    std::vector<unsigned> mode = hexBytes(run({"/usr/bin/sg_modes", "-p", "0", "-H", "/dev/sg0"}));
    // Offset 23 is the last one used below.
    ASSERT_GE(mode.size(), 24u);
    Field thresholds[] = {
        {"smartLowFreepagesThreshold", 18},   {"smartWriteErrorRateThreshold", 19}, {"smartReadErrorRateThreshold", 20},
        {"smartEraseErrorRateThreshold", 21}, {"smartTemperatureThreshold", 22},    {"smartEccCorrectionThreshold", 23},
    };
    for (const Field& f : thresholds)
        EXPECT_EQ(state[f.name], std::to_string(mode[static_cast<size_t>(f.offset)])) << f.name;
}

TEST(ScsiUnderTheShim, AFormattingDriveStaysBusyAcrossPrograms)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/qrmcmd-busy-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string fsg = dir;
    // Two busy answers, then ready. The progress is a fraction of 0x10000, so 0x8000 is 50
    // percent.
    std::ofstream(fsg + "/population") << "[sg0]\nkind = scsi\nbusy_turs = 2\nbusy_progress = 0x8000\n";
    std::vector<std::string> states, percents;
    for (int run = 0; run < 3; ++run) {
        CliCase c;
        c.name = "busy";
        c.args = {"GetState", "target=gen4sas:Drive0"};
        c.env["LD_PRELOAD"] = QRMFAKESG_LIBRARY;
        // A fixed directory instead of $HOME/fsg: all three runs have to find the same state.
        c.env["QRM_FAKESG_DIR"] = fsg;
        auto r = resultFields(runCli(QRMCMD_BINARY, c).out);
        states.push_back(r["deviceState"]);
        percents.push_back(r["percentDone"]);
    }
    std::filesystem::remove_all(fsg);
    // Each run uses up one busy answer, and the third finds none left.
    EXPECT_EQ(states, (std::vector<std::string>{"Offline", "Offline", "Ready"}));
    EXPECT_EQ(percents, (std::vector<std::string>{"50", "50", "100"}));
}

namespace {

// The gen4sas drive of the command-line golden under the stand-in; the state
// file keeps it between the programs of one test.
class ScsiCrossImage : public ::testing::Test {
protected:
    // Shared by all programs of one test; it stays empty if SetUp skips before creating it.
    std::string dir;
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitized stand-in cannot be preloaded into unsanitized peers";
#endif
        for (const char* p : {"/usr/bin/sg_raw", "/usr/bin/sg_logs", "/usr/bin/sg_modes", "/usr/bin/sg_inq"})
            if (access(p, X_OK) != 0)
                GTEST_SKIP() << "sg3-utils not installed (scripts/deps.d/qrmcmd.txt lists it)";
        char home[32] = "/tmp/qrmcmd-scsix-XXXXXX";
        ASSERT_TRUE(mkdtemp(home));
        dir = home;
        std::filesystem::create_directory(dir + "/fsg");
        std::ofstream(dir + "/fsg/population") << GEN4SAS_POPULATION;
        std::ofstream(dir + "/qrmcmd.conf") << "dozodizir_auth = 000011\n";
        // 120 + 2 + 390 = 512 bytes, with the type 0x4105 low byte first at 120.
        std::ofstream(dir + "/config.bin", std::ios::binary)
            << std::string(120, 'C') << '\x05' << '\x41' << std::string(390, 'C');
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp as well, when there is no directory to remove.
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    // Runs one program; for qrmcmd, log is its diagnostic log.
    std::string run(const std::vector<std::string>& command, std::string* log = nullptr)
    {
        CliCase c;
        c.name = "cross";
        c.args = {command.begin() + 1, command.end()};
        c.env["LD_PRELOAD"] = QRMFAKESG_LIBRARY;
        // The state lives in the test's directory, while the HOME of each program is deleted
        // below. That is why a later program sees what an earlier one wrote.
        c.env["QRM_FAKESG_DIR"] = dir + "/fsg";
        c.env["QRMCMD_SETTINGS"] = dir + "/qrmcmd.conf";
        CliRun r = runCli(command[0], c);
        EXPECT_EQ(r.status, 0) << command[0] << " " << command[1] << "\n" << r.out << r.err;
        // The log is in the run's HOME and must be read before that is removed.
        if (log) {
            std::ifstream in(r.home + "/qrmlogfile.txt");
            std::stringstream text;
            text << in.rdbuf();
            *log = text.str();
        }
        std::filesystem::remove_all(r.home);
        return r.out;
    }
};

// n bytes of an image from at, or nothing when it is shorter.
std::string bytesOf(const std::string& raw, size_t at, size_t n)
{
    // Checking the size first avoids the exception substr throws for a start beyond the end; a
    // short image fails the comparison instead.
    return raw.size() >= at + n ? raw.substr(at, n) : "";
}

} // namespace

// Writes an image and its three identity fields through qrmcmd, then reads them back with tools
// that share none of its code.
TEST_F(ScsiCrossImage, TheWrittenImageIsWhatSgRawAndSgInqSee)
{
    // WriteConfig comes first: it takes the model name from the file, so run later it would undo
    // SetModel. The other three also need a stored configuration.
    run({QRMCMD_BINARY, "WriteConfig", "target=gen4sas:Drive0", "configImage=" + dir + "/config.bin"});
    run({QRMCMD_BINARY, "SetSerial", "target=gen4sas:Drive0", "serialNumber=SN77"});
    run({QRMCMD_BINARY, "SetModel", "target=gen4sas:Drive0", "modelNumber=VREL    QF730-NEW"});
    run({QRMCMD_BINARY, "SetWwnn", "target=gen4sas:Drive0", "wwnn=5001234500ABCDEF"});
    // sg_read_buffer 1.46 sends an allocation length of 0 whatever -l says: READ BUFFER through sg_raw.
    run({"/usr/bin/sg_raw", "-r", "512", "-o", dir + "/image.bin", "/dev/sg0", "3c", "02", "d0", "00", "00", "00", "00",
         "02", "00", "00"});
    std::ifstream imageIn(dir + "/image.bin", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(imageIn)), std::istreambuf_iterator<char>());
    ASSERT_EQ(image.size(), 512u);
    // The length of 24 is given because the slots contain zero bytes; without it the string would
    // end after the seventh byte.
    EXPECT_EQ(bytesOf(image, 0, 24), std::string("\x4F\x23\x01\x50\xEF\xCD\xAB\x00"
                                                 "\x50\x23\x01\x50\xEF\xCD\xAB\x00"
                                                 "\x45\x23\x01\x50\xEF\xCD\xAB\x00",
                                                 24));
    // 17 characters, filled up with blanks to 24.
    EXPECT_EQ(bytesOf(image, 24, 24), "VREL    QF730-NEW       ");
    EXPECT_EQ(bytesOf(image, 48, 16), "SN77            ");
    EXPECT_EQ(bytesOf(image, 64, 56), std::string(56, 'C')); // the file's own bytes
    std::string inq = run({"/usr/bin/sg_inq", "/dev/sg0"});
    // The new name has also reached the INQUIRY data: the first 8 bytes of the field are the
    // vendor, the other 16 the product.
    EXPECT_EQ(after(inq, "Vendor identification: "), "VREL    ");
    EXPECT_EQ(after(inq, "Product identification: "), "QF730-NEW       ");
    // sg_inq names no serial in the standard data: bytes 36-51 of its hex dump.
    std::vector<unsigned> data = hexBytes(run({"/usr/bin/sg_inq", "-H", "/dev/sg0"}));
    // The serial ends at byte 51, so 52 bytes must be present before the iterators below are
    // formed.
    ASSERT_GE(data.size(), 52u);
    EXPECT_EQ(std::string(data.begin() + 36, data.begin() + 52), "SN77            ");
}

// Three independent comparisons on one drive. Each pairs a qrmcmd result with the raw bytes
// fetched by a peer tool, and the first two also pin known values.
TEST_F(ScsiCrossImage, PagesStatisticsAndDefectsAgreeWithSg3Utils)
{
    // SetFactoryDefaults walks the default pages that sg_modes lists.
    std::string log;
    run({QRMCMD_BINARY, "SetFactoryDefaults", "target=gen4sas:Drive0"}, &log);
    std::vector<unsigned> walked, listed;
    // Steps by 7, the length of "senInx ", so that the next search starts behind this match.
    for (size_t at = 0; (at = log.find("senInx ", at)) != std::string::npos; at += 7) {
        size_t page = log.find(" page 0x", at);
        // Skips the 8 characters of " page 0x" and reads the page number after it as hex.
        walked.push_back(static_cast<unsigned>(std::stoul(log.substr(page + 8), nullptr, 16)));
    }
    // Asks for all pages with the 6-byte command; -c 2 selects the default values rather than the
    // current ones.
    std::vector<unsigned> modes = hexBytes(run({"/usr/bin/sg_modes", "-6", "-a", "-c", "2", "-H", "/dev/sg0"}));
    ASSERT_GE(modes.size(), 12u);
    // Pages start at 12, after the 4-byte header and an 8-byte block descriptor. Byte 0 is the
    // data length without itself, so it equals the index of the last valid byte. The step is the
    // page's length byte plus its own two leading bytes.
    for (size_t at = 12; at + 1 < modes.size() && at <= modes[0]; at += modes[at + 1] + 2u)
        listed.push_back(modes[at] & 0x7F);
    // The order must agree as well as the set of pages.
    EXPECT_EQ(walked, listed);
    EXPECT_EQ(walked, (std::vector<unsigned>{0x00, 0x01, 0x08, 0x0A}));

    // GetStatistics' counters at their offsets of the two log pages.
    auto stats = resultFields(run({QRMCMD_BINARY, "GetStatistics", "target=gen4sas:Drive0", "level=SinceMade"}));
    std::vector<unsigned> p37 = hexBytes(run({"/usr/bin/sg_logs", "-p", "0x37,0xf", "-H", "/dev/sg0"}));
    std::vector<unsigned> p31 = hexBytes(run({"/usr/bin/sg_logs", "-p", "0x31", "-H", "/dev/sg0"}));
    // Joins 8 bytes, high byte first: 00 00 00 00 00 00 04 57 gives 1111. It stops at the end of a
    // short dump instead of reading beyond it.
    auto u64 = [](const std::vector<unsigned>& v, size_t at) {
        uint64_t x = 0;
        for (size_t i = 0; i < 8 && at + i < v.size(); ++i)
            x = x << 8 | v[at + i];
        return std::to_string(x);
    };
    EXPECT_EQ(stats["readCommands"], u64(p37, 4));
    EXPECT_EQ(stats["writeCommands"], u64(p37, 44));
    EXPECT_EQ(stats["nandReadBefWrite"], u64(p37, 116));
    EXPECT_EQ(stats["totalEraseCount"], u64(p31, 8));
    // Fixed values, since two empty decodings might otherwise agree.
    EXPECT_EQ(stats["readCommands"], "1111");
    EXPECT_EQ(stats["totalEraseCount"], "3333");

    // GetDefects' lines are the descriptors that READ DEFECT DATA returns.
    run({QRMCMD_BINARY, "GetDefects", "target=gen4sas:Drive0", "filename=" + dir + "/defects.txt"});
    std::ifstream in(dir + "/defects.txt");
    std::stringstream text;
    text << in.rdbuf();
    // READ DEFECT DATA(10) with 02 00 in bytes 7 and 8, a length of 512.
    std::string raw = run({"/usr/bin/sg_raw", "-r", "512", "-o", dir + "/raw.bin", "/dev/sg0", "37", "00", "18", "00",
                           "00", "00", "00", "02", "00", "00"});
    std::ifstream rawIn(dir + "/raw.bin", std::ios::binary);
    std::vector<unsigned> d;
    for (int ch; (ch = rawIn.get()) != EOF;)
        d.push_back(static_cast<unsigned>(ch));
    // The 4-byte header and at least two descriptors of 8 bytes, so the loop below cannot pass
    // without comparing anything.
    ASSERT_GE(d.size(), 20u);
    for (size_t at = 4; at + 8 <= d.size(); at += 8) {
        char line[32];
        // A descriptor is printed as fields of 4, 1, 2 and 1 bytes in hex, 20 characters with the
        // line end.
        std::snprintf(line, sizeof line, "%02x%02x%02x%02x %02x %02x%02x %02x\n", d[at], d[at + 1], d[at + 2],
                      d[at + 3], d[at + 4], d[at + 5], d[at + 6], d[at + 7]);
        // Looks for every descriptor in the file, in any order; extra lines in the file would not
        // be noticed.
        EXPECT_NE(text.str().find(line), std::string::npos) << line << text.str();
    }
}
