// CaptureFieldData on a gen4sas and a kest16 model: the archive's entries,
// their agreement with GetInfo, GetState and GetStatistics, the failures
// inside entries, and the scrambling that qrm-descramble undoes.
#include "logs_fixture.h"

#include "core/fmt.h"
#include "fake_platform.h"
#include "run_tool.h"
#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using std::string_literals::operator""s;

// Captures field data from the fixture's SCSI and SATA drive models, lets qrm-descramble undo the
// scrambling, and walks the resulting tar to check its entries. Data goes through capture(),
// descrambled(), entries() and, for text entries, lines(); agree() then compares those lines with
// a second run of the matching operation on the same model. Tests change the models, the fake
// clock or the settings before capturing, and call SetUp again to begin another case within one
// test.
struct Entry {
    std::string name, size, contents;
};

// The entries of a version 7 tar archive, in order.
std::vector<Entry> entries(const std::vector<uint8_t>& tar)
{
    std::vector<Entry> out;
    // Stops at the first header whose name is empty, which is the zero block ending the archive,
    // or when less than a whole header is left.
    for (size_t at = 0; at + 512 <= tar.size();) {
        const char* h = reinterpret_cast<const char*>(tar.data() + at);
        if (h[0] == 0)
            break;
        // The size is kept as its raw 12 characters so that tests can check the exact field, octal
        // digits and trailing space included; the name ends at its NUL.
        Entry e{h, std::string(h + 124, 12), {}};
        size_t n = std::strtoul(e.size.c_str(), nullptr, 8);
        e.contents.assign(h + 512, n);
        out.push_back(e);
        // Contents are padded to whole 512-byte blocks: 7 bytes take one block, 512 bytes also
        // take one, and an empty entry takes none, so the next header follows directly.
        at += 512 + (n + 511) / 512 * 512;
    }
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Every "name = value" line of an entry agrees with the operation's printed
// result: numbers by value (hex or decimal, true/false as 1/0), texts as
// they stand; printed enumerations are not compared with numbers.
void agree(const std::vector<std::string>& captured, const Pairs& printed,
           const std::map<std::string, std::string>& names = {})
{
    // The printed pairs are looked up by name, so the order of the captured lines does not matter
    // here. A failed ASSERT leaves only this function; the calling test goes on.
    std::map<std::string, std::string> byName(printed.begin(), printed.end());
    int compared = 0;
    for (const std::string& line : captured) {
        size_t eq = line.find(" = ");
        ASSERT_NE(eq, std::string::npos) << line;
        std::string name = line.substr(0, eq), value = line.substr(eq + 3);
        if (names.count(name))
            name = names.at(name);
        // These two lines tell what was asked for, not what the drive answered, so they are passed
        // over before the lookup that would fail on them.
        if (name == "logical device" || name == "statistics level")
            continue;
        ASSERT_TRUE(byName.count(name)) << name;
        std::string want = byName[name];
        // Reduces the printed form to the bare value: quotes are taken off a text, and a number
        // followed by its hex form, such as "16 0x10", is cut at the first space to "16".
        if (want.size() >= 2 && want.front() == '\'' && want.back() == '\'')
            want = want.substr(1, want.size() - 2);
        else if (want.find(" 0x") != std::string::npos)
            want = want.substr(0, want.find(' '));
        if (want == "true" || want == "false")
            want = want == "true" ? "1" : "0";
        char* end = nullptr;
        // Base 0 takes both decimal and 0x forms. The captured value counts as a number only if
        // the whole text was used up, so a version such as "1.6" stays a text.
        unsigned long long got = std::strtoull(value.c_str(), &end, 0);
        bool numeric = !value.empty() && *end == '\0';
        char* wantEnd = nullptr;
        // For "-1" strtoull wraps to 64 one bits; the mask below cuts that to 4294967295 when the
        // captured number fits in 32 bits.
        unsigned long long expected = std::strtoull(want.c_str(), &wantEnd, 0);
        // All ones print as -1; the capture prints them at the field's width.
        if (want.rfind("-", 0) == 0 && got <= 0xFFFFFFFFull)
            expected &= 0xFFFFFFFFull;
        // Two numbers are compared by value, and a captured text must equal the printed one. A
        // captured number against a printed word is an enumeration: it is skipped and not counted.
        if (numeric && !want.empty() && *wantEnd == '\0')
            EXPECT_EQ(got, expected) << name;
        else if (!numeric)
            EXPECT_EQ(value, want) << name;
        else
            continue;
        ++compared;
    }
    // Keeps the check from passing on nothing: if nearly all lines were skipped as enumerations,
    // fewer than six comparisons would be left and the test fails.
    EXPECT_GT(compared, 5);
}

class CaptureTest : public LogsTest {
protected:
    std::unique_ptr<qrmCaptureFieldDataResult> capture(const char* target)
    {
        auto r = std::make_unique<qrmCaptureFieldDataResult>();
        run(qrmApiCaptureFieldData, r.get(), target);
        return r;
    }
    // The capture written to a file and descrambled by qrm-descramble.
    std::vector<uint8_t> descrambled(const qrmCaptureFieldDataResult& r)
    {
        // The file names are fixed, so a second capture in the same directory replaces the first.
        // The archive stays there after the return, and Gen4sasArchive lists it with tar.
        std::string in = logged.dir.file("capture.bin"), out = logged.dir.file("capture.tar");
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(r.fieldData), static_cast<std::streamsize>(r.fieldDataCount));
        int status = -1;
        // The tool is a separate process and does not see the fake platform's environment, so the
        // settings path is handed over on its command line. It needs the same seed and mask as the
        // capture.
        runTool("QRMCMD_SETTINGS=" + fakePlatform().env["QRMCMD_SETTINGS"] + " " QRM_DESCRAMBLE " " + in + " " + out,
                &status);
        EXPECT_EQ(status, 0);
        std::string tar = readFile(out);
        return std::vector<uint8_t>(tar.begin(), tar.end());
    }
    template <class Args, class Result>
    Pairs printed(OperationResult (*api)(const Args*, Result*), NameValVec* (*fmt)(const Result*), const char* target,
                  Args args = Args{})
    {
        // Runs the operation anew instead of reusing captured data, so the model must still be in
        // the state it had during the capture.
        auto r = std::make_unique<Result>();
        run(api, r.get(), target, args);
        NvvPtr v(fmt(r.get()));
        return toPairs(v.get());
    }
};

// The record prints three lines of this group with its historic spelling.
const std::map<std::string, std::string> endtoendNames = {
    {"sataSmartEndtoendErrorDetectionAttr", "sataSmartEndotendErrorDetectionAttr"},
    {"sataSmartEndtoendErrorDetectionValue", "sataSmartEndotendErrorDetectionValue"},
    {"sataSmartEndtoendErrorDetectionThreshold", "sataSmartEndotendErrorDetectionThreshold"},
};

// Maps the capture's own labels in the GetInfo entry to the names the printed result uses; names
// not listed here are the same in both.
const std::map<std::string, std::string> infoNames = {
    {"model", "modelName"},
    {"serial", "serialNumber"},
    {"firmware version", "firmwareVersion"},
    {"boot loader version", "bootLoaderVersion"},
    {"hw config version", "hwConfigVersion"},
    {"xRom version", "xRomVersion"},
};

TEST_F(CaptureTest, Gen4sasArchive)
{
    drive->logText = "captured log line\n";
    // The model hands out its log scrambled, yet the GetLog entry below must hold plain text: the
    // log's scrambling is undone before the archive gets its own.
    drive->logScrambled = true;
    auto r = capture("gen4sas:Drive0");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    ASSERT_GT(r->fieldDataCount, 1048576u);
    EXPECT_EQ(r->fieldDataCount % 512, 0u);
    std::vector<uint8_t> tar = descrambled(*r);
    ASSERT_EQ(tar.size(), r->fieldDataCount);

    std::string archive = logged.dir.file("capture.tar");
    // Of tar's columns, awk keeps the mode, the size and the name; owner, date and time are
    // dropped.
    std::string listing = runTool("TZ=UTC tar --numeric-owner -tvf " + archive + " | awk '{print $1, $3, $6}'");
    auto e = entries(tar);
    // The directory comes first and six files follow, which is why file i is e[i + 1] in the loop
    // below.
    ASSERT_EQ(e.size(), 7u);
    std::string expected = "drwxrwxrwx 0 CaptureDir/\n";
    const char* names[] = {"GetHost", "GetLog", "GetInfo", "GetState", "GetStatistics", "GetConfig"};
    for (size_t i = 0; i < 6; ++i)
        expected += "-rw-rw-rw- " + std::to_string(e[i + 1].contents.size()) + " CaptureDir/" + names[i] + "\n";
    EXPECT_EQ(listing, expected);
    // The SCSI log entry holds the whole 1048576-byte log area, however short the text. The 18
    // characters of text are followed by a zero byte, hence the 19 compared below.
    EXPECT_EQ(e[2].contents.size(), 1048576u);
    EXPECT_EQ(e[1].contents, "Date and Time 20261220 065722.045  \n"
                             "Linux Hostname qrmtesthost\n"
                             "QrmVersion 1.6.0.101\n");
    EXPECT_EQ(e[2].contents.substr(0, 19), "captured log line\n"s + '\0');
    EXPECT_EQ(e[6].size, "00000001000 ");
    EXPECT_EQ(e[6].contents, std::string(drive->configImage().begin(), drive->configImage().end()));

    auto info = lines(e[3].contents);
    ASSERT_EQ(info.size(), 20u);
    EXPECT_EQ(info[0], "logical device = gen4sas:Drive0");
    agree(info, printed(qrmApiGetInfo, qrmFmtGetInfoResult, "gen4sas:Drive0"), infoNames);
    auto state = lines(e[4].contents);
    // Three lines come before the group of 25 that starts with smartReadErrorsRate, and one line
    // follows it.
    EXPECT_EQ(state.size(), 3u + 25u + 1u);
    EXPECT_EQ(state[3].rfind("smartReadErrorsRate = ", 0), 0u);
    agree(state, printed(qrmApiGetState, qrmFmtGetStateResult, "gen4sas:Drive0"));
    qrmGetStatisticsArgs sinceMade{};
    // The capture takes its statistics at this level, written as 5 in the entry, so the comparison
    // run must ask for the same one.
    sinceMade.level = StatisticsLevel::SinceMade;
    auto stats = lines(e[5].contents);
    EXPECT_EQ(stats.size(), 18u);
    EXPECT_EQ(stats[1], "statistics level = 5");
    agree(stats, printed(qrmApiGetStatistics, qrmFmtGetStatisticsResult, "gen4sas:Drive0", sinceMade));
    EXPECT_TRUE(logHas("captureHost qrmtesthost"));
    EXPECT_TRUE(logHas("captureQrmVersion 1.6.0.101"));
    char line[64];
    // The SCSI path logs no space before "sizeof", the SATA path logs one; the two tests hold each
    // text as it is.
    std::snprintf(line, sizeof line, "encrypt cnt = %usizeof cfd 8", r->fieldDataCount);
    EXPECT_TRUE(logHas(line));
}

TEST_F(CaptureTest, Kest16ArchiveInBothAttributeSets)
{
    sat->logText = "sata log\n";
    auto r = capture("kest16:Drive1");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    auto e = entries(descrambled(*r));
    ASSERT_EQ(e.size(), 7u);
    // Unlike the SCSI entry, this one ends with the log text and is not filled up to the log area.
    EXPECT_EQ(e[2].contents, "sata log\n");
    std::vector<uint8_t> image = sat->configData();
    EXPECT_EQ(e[6].contents, std::string(image.begin(), image.end()));
    EXPECT_TRUE(logHas("encrypt cnt = " + std::to_string(r->fieldDataCount) + " sizeof cfd 8"));
    std::vector<std::string> state;
    // Captures state by reference, so the same check serves both attribute sets once state is
    // assigned again.
    auto has = [&](const std::string& prefix) {
        return std::any_of(state.begin(), state.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };

    // The fixture's drive has the old attribute set (no link-error attribute).
    state = lines(e[4].contents);
    agree(state, printed(qrmApiGetState, qrmFmtGetStateResult, "kest16:Drive1"), endtoendNames);
    EXPECT_TRUE(has("sataSmartEndtoendErrorDetectionAttr = "));
    EXPECT_TRUE(has("sataSmartEndtoendErrorDetectionValueRaw = "));
    EXPECT_TRUE(has("sataSmartRawReadErrorRateExceeded = "));
    EXPECT_TRUE(has("sataSmartEraseCountRateAttr = "));
    EXPECT_FALSE(has("sataSmartHostBlocksRead"));
    EXPECT_EQ(state.back().substr(0, 35), "estimatedRemainingLifePercentage = ");

    // The new set: the form marker and the link-error attribute.
    SetUp();
    sat->smart[9] = {180, 100, 0, 0};
    // Inserted ahead of the last two attributes, which therefore stay at the end of the table.
    sat->smart.insert(sat->smart.end() - 2, {240, 100, 5, 0});
    r = capture("kest16:Drive1");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    state = lines(entries(descrambled(*r))[4].contents);
    agree(state, printed(qrmApiGetState, qrmFmtGetStateResult, "kest16:Drive1"));
    EXPECT_TRUE(has("sataSmartHostBlocksReadValueRaw = "));
    EXPECT_TRUE(has("sataSmartLinkErrorEventsAttr = 240"));
    EXPECT_FALSE(has("sataSmartEndtoend"));
    EXPECT_FALSE(has("sataSmartRawReadErrorRateExceeded"));
    // Finds the first line of this group. That it is the Exceeded line shows that no other line of
    // the group comes before it.
    auto vmbsf = std::find_if(state.begin(), state.end(), [](const std::string& l) {
        return l.rfind("sataSmartVolatileMemoryBackupSourceFailure", 0) == 0;
    });
    ASSERT_NE(vmbsf, state.end());
    EXPECT_EQ(vmbsf->substr(0, 52), "sataSmartVolatileMemoryBackupSourceFailureExceeded =");
}

TEST_F(CaptureTest, FailuresInsideEntriesAndTheClock)
{
    // The drive's INQUIRY fails from the GetInfo on: GetLog's own two went first.
    fakePlatform().localTimeFails = true;
    drive->logText = "x\n";
    auto r = capture("gen4sas:Drive0");
    fakePlatform().localTimeFails = false;
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    auto e = entries(descrambled(*r));
    // Without local time the entry falls back to seconds since the epoch with milliseconds, in
    // place of the usual 20261220 065722.045.
    EXPECT_EQ(lines(e[1].contents)[0], "Date and Time 1797749842.045  ");
    EXPECT_NE(readFile(logged.log).find("1797749842.045  captureTime NULL\n"), std::string::npos);

    SetUp();
    logged.reopen();
    ModelFault& f = addFault(FaultKind::Status, 0x12, fixedSense(0x04, 0x44, 0x00), 100);
    f.nth = 3; // GetLog's two INQUIRYs answer, GetInfo's fail
    r = capture("gen4sas:Drive0");
    // A failing operation does not fail the capture: its message becomes the entry's contents, and
    // the later entries, such as the 512-byte configuration, are still written.
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    e = entries(descrambled(*r));
    EXPECT_EQ(e[3].contents.rfind("captureGetInfo qrmApiGetInfo failed result = 0x", 0), 0u) << e[3].contents;
    EXPECT_TRUE(logHas("captureGetInfo qrmApiGetInfo failed"));
    EXPECT_EQ(e[6].size, "00000001000 ");

    // A log that cannot be read leaves its entry empty.
    SetUp();
    logged.reopen();
    // With this vendor GetLog fails, while the capture as a whole still succeeds.
    drive->vendor = "ACME";
    r = capture("gen4sas:Drive0");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    e = entries(descrambled(*r));
    EXPECT_EQ(e[2].contents, "");
    EXPECT_TRUE(logHas("captureGetLog qrmApiGetLog failed"));
}

TEST_F(CaptureTest, SettingsRoomAndReferences)
{
    logSettings(true, false, false);
    auto r = capture("gen4sas:Drive0");
    EXPECT_EQ(r->operationResult, OperationResult::FailedUnsupportedOperation);
    // The settings are checked before the drive is touched, so no command may have been sent.
    EXPECT_TRUE(cdbs().empty());
    // Both names are recorded by one call, because qrmScramblerFromSettings asks for the seed and
    // the mask before it tests either.
    ASSERT_EQ(qrmSettingsMissingCount(), 2u);
    EXPECT_STREQ(qrmSettingsMissingName(0), "scrambler_seed");
    EXPECT_STREQ(qrmSettingsMissingName(1), "scrambler_feedback_mask");

    // Less room than the largest log: the archive overflows.
    logSettings();
    DriveTarget target;
    qrmDevRefResolve("gen4sas:Drive0", &target);
    // Enough for the archive to start, but too little for the 1048576-byte log entry, so the
    // failure comes while writing.
    std::vector<uint8_t> small(600000);
    // Starts at a nonzero value to prove that a failed capture sets the count to 0.
    uint32_t count = 7;
    EXPECT_EQ(qrmCaptureInto(&target, false, small.data(), static_cast<int32_t>(small.size()), &count),
              OperationResult::FailedInsufficientResources);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(logHas("qrmScsiCaptureFieldData aborting writing file due to CFD error"));
    // 100 bytes is below the archive writer's minimum of 4096, so no archive is started at all.
    EXPECT_EQ(qrmCaptureInto(&target, true, small.data(), 100, &count), OperationResult::FailedBadRequest);
    EXPECT_TRUE(logHas("qrmSataCaptureFieldData cfd is NULL"));

    // A reference without a device node.
    target.hasPath = false;
    std::vector<uint8_t> whole(QRM_CAPTURE_CAPACITY);
    EXPECT_EQ(qrmCaptureInto(&target, false, whole.data(), QRM_CAPTURE_CAPACITY, &count),
              OperationResult::FailedBadDeviceReference);
    EXPECT_EQ(count, 0u);
}

} // namespace
