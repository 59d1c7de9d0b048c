// The command line's pieces in process: help text layout, the GetState
// displays and the command table.
#include "cli/cli.h"
#include "core/fmt.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace {

// Blank lines in the middle are kept, since they separate the sections, but a final newline adds
// no empty line: "a\n\nb\n" gives three lines.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Checks the entries of one section from lines[i]; returns the index after it.
size_t checkEntries(const std::vector<std::string>& lines, size_t i, const std::string& block)
{
    // A section ends at a blank line or at the end of the text, so the returned index is either
    // that blank line or lines.size().
    while (i < lines.size() && !lines[i].empty()) {
        const std::string& line = lines[i];
        EXPECT_EQ(line.rfind("  ", 0), 0u) << block << ": " << line;
        size_t close = line.find('>');
        EXPECT_NE(line.find("=<"), std::string::npos) << block << ": " << line;
        EXPECT_NE(close, std::string::npos) << block << ": " << line;
        // Without a closing '>' the width of the entry is unknown. Returning the end stops the
        // walk here, and the caller's own range check then fails instead of reading wrong lines.
        if (close == std::string::npos)
            return lines.size();
        size_t entryLen = close + 1;
        if (entryLen <= 27) {
            EXPECT_GT(line.size(), 29u) << block << ": " << line;
            EXPECT_EQ(line.find_first_not_of(' ', entryLen), 29u) << block << ": " << line;
            ++i;
        } else {
            // A longer entry stands alone and its description goes on the next line, so two lines
            // are used up. "  operationResult=<OperationResult>" has 35 characters and takes this
            // path.
            EXPECT_EQ(line.size(), entryLen) << block << ": " << line;
            if (i + 1 >= lines.size()) {
                ADD_FAILURE() << block << ": entry without description: " << line;
                return lines.size();
            }
            EXPECT_EQ(lines[i + 1].find_first_not_of(' '), 29u) << block << ": " << lines[i + 1];
            i += 2;
        }
    }
    return i;
}

} // namespace

TEST(HelpText, EveryBlockFollowsTheLayout)
{
    // The table ends with a null pointer, not a count.
    for (const CommandDescriptor* const* d = apiCommandsTable; *d; ++d) {
        std::string name = (*d)->name;
        SCOPED_TRACE(name);
        auto lines = splitLines((*d)->helpText());
        // Fatal on purpose: the fixed lines below are read by index without further checks.
        ASSERT_GE(lines.size(), 10u);
        EXPECT_EQ(lines[0], name + " -- " + (*d)->description);
        EXPECT_EQ(lines[1], "");
        EXPECT_EQ(lines[2], "Synopsis:");
        EXPECT_EQ(lines[3], "  qrmcmd " + name + " <param>=<value> ...");
        EXPECT_EQ(lines[4], "");
        EXPECT_EQ(lines[5], "Parameters:");
        size_t i = checkEntries(lines, 6, name);
        // The parameter section can run to the end of a malformed text, so the range is checked
        // before the four lines from i are read.
        ASSERT_LT(i + 3, lines.size());
        EXPECT_EQ(lines[i], "");
        EXPECT_EQ(lines[i + 1], "Outputs:");
        EXPECT_EQ(lines[i + 2], "  operationResult=<OperationResult>");
        EXPECT_EQ(lines[i + 3], std::string(29, ' ') + "Overall outcome of " + name + " operation.");
        // Starts again at the operationResult entry, so that one is held to the column rule too.
        // Reaching lines.size() means that Outputs is the last section and no blank line follows
        // it.
        EXPECT_EQ(checkEntries(lines, i + 2, name), lines.size());
    }
}

TEST(HelpText, TargetExamplesAndTheFileWritersOddities)
{
    std::string getLog = cmdDescHelp.helpText(); // touch the Help block too
    EXPECT_NE(getLog.find("qrmcmd help <topic>"), std::string::npos);
    for (const CommandDescriptor* const* d = apiCommandsTable; *d; ++d) {
        std::string text = (*d)->helpText();
        std::string name = (*d)->name;
        // These five commands show a device path in their target example, while the others show a
        // drive name. A new command falls into the second group unless it is added here.
        bool gen4 = name == "GetLog" || name == "CaptureFieldData" || name == "FinishTrace" || name == "GetDefects" ||
                    name == "GetState";
        if (text.find("target=") != std::string::npos) {
            EXPECT_NE(text.find(gen4 ? "example: gen4:/dev/sg0" : "example: gen4sas:drive0"), std::string::npos)
                << name;
        }
        // The help for this command describes the trace as an output field, unlike the three
        // commands below, whose help names a file parameter and shows no byte array.
        if (name == "FinishTrace") {
            EXPECT_EQ(text.find("filename="), std::string::npos);
            EXPECT_NE(text.find("  traceLogData=<byte[]>"), std::string::npos);
        }
        if (name == "GetLog" || name == "GetDefects" || name == "CaptureFieldData") {
            EXPECT_NE(text.find("  filename=<file>            The name of the file to write the data to."),
                      std::string::npos)
                << name;
            EXPECT_EQ(text.find("Data=<byte[]>"), std::string::npos) << name;
        }
        if (name == "GetState") {
            EXPECT_NE(text.find("sataSmartWriteCountValueRaw"), std::string::npos);
            EXPECT_EQ(text.find("sataSmartFirmwareLogicTrapCount"), std::string::npos);
        }
    }
}

namespace {

// Builds one successful SATA state and returns its display lines. The two variants differ in a
// single field, so any difference between the lists comes from that field.
Pairs sataDisplay(bool newSet)
{
    auto r = std::make_unique<qrmGetStateResult>();
    // Zeroing first gives a known value to whatever initGetStateResult leaves alone. The "0 0x0"
    // threshold expected below is such a field.
    std::memset(r.get(), 0, sizeof *r);
    initGetStateResult(r.get());
    r->operationResult = OperationResult::Success;
    r->sataSmartPowerOnHoursValueRaw = 1234;
    // A value in the link error attribute is what makes the formatter choose the new attribute
    // set.
    if (newSet)
        r->sataSmartLinkErrorEventsAttr = 0xc7;
    NvvPtr v(qrmFmtSataGetStateResult(r.get()));
    return toPairs(v.get());
}

std::vector<std::string> names(const Pairs& p)
{
    std::vector<std::string> n;
    for (auto& [name, value] : p)
        n.push_back(name);
    return n;
}

} // namespace

TEST(GetStateDisplay, SataLinesForTheOldAndTheNewAttributeSet)
{
    const std::vector<std::string> always = {"operationResult", "deviceState", "percentDone",
                                             "smartRawReadErrorRateValue"};
    Pairs oldSet = sataDisplay(false);
    Pairs newSet = sataDisplay(true);
    std::vector<std::string> oldNames = names(oldSet);
    std::vector<std::string> newNames = names(newSet);
    // The first four lines are common to both sets; index 4 is where the lists part.
    EXPECT_EQ(std::vector<std::string>(oldNames.begin(), oldNames.begin() + 4), always);
    EXPECT_EQ(oldNames[4], "smartRawReadErrorRateExceeded");
    EXPECT_EQ(newNames[4], "smartThroughputPerformanceValue");
    EXPECT_EQ(oldNames.back(), "estimatedRemainingLifePercentage");
    EXPECT_EQ(newNames.back(), "estimatedRemainingLifePercentage");
    std::set<std::string> oldOnly = {"smartRecoveryEventCountValue", "smartWriteCountValue",
                                     "smartRawReadErrorRateThreshold", "smartEndotendErrorDetectionValue"};
    std::set<std::string> newOnly = {"smartVolatileMemoryBackupSourceFailureValue", "smartLinkErrorEventsValue",
                                     "smartHostBlocksReadValue", "smartFirmwareLogicTrapCountValue"};
    // Each name must be present in one list and absent from the other, so a line shown in both
    // sets fails as well.
    for (auto& n : oldOnly) {
        EXPECT_NE(std::find(oldNames.begin(), oldNames.end(), n), oldNames.end()) << n;
        EXPECT_EQ(std::find(newNames.begin(), newNames.end(), n), newNames.end()) << n;
    }
    for (auto& n : newOnly) {
        EXPECT_EQ(std::find(oldNames.begin(), oldNames.end(), n), oldNames.end()) << n;
        EXPECT_NE(std::find(newNames.begin(), newNames.end(), n), newNames.end()) << n;
    }
    EXPECT_EQ(oldSet.size(), 33u); // 23 lines always, 10 old
    EXPECT_EQ(newSet.size(), 32u); // 23 lines always, 9 new
    // The map allows lookup by name. A missing name would give an empty string, which matches none
    // of the values below.
    std::map<std::string, std::string> shown(oldSet.begin(), oldSet.end());
    EXPECT_EQ(shown["smartPowerOnHours"], "1234");
    // This is 2^64 - 1, the unsigned form of the -1 that marks a raw counter as not set.
    EXPECT_EQ(shown["smartPowerCycleCount"], "18446744073709551615");
    // The same 32 bits are shown twice, first as a signed number and then in hex.
    EXPECT_EQ(shown["smartPowerOnHoursPercentage"], "-1 0xffffffff");
    EXPECT_EQ(shown["smartRawReadErrorRateThreshold"], "0 0x0");
}

TEST(GetStateDisplay, SasLinesInTheirOwnOrder)
{
    // All fields are zero here, without initGetStateResult, because only the number and order of
    // the lines are checked.
    qrmGetStateResult r{};
    NvvPtr v(qrmFmtSasGetStateResult(&r));
    auto n = names(toPairs(v.get()));
    ASSERT_EQ(n.size(), 29u);
    EXPECT_EQ(n[11], "smartTemperature");
    EXPECT_EQ(n[15], "smartPowerOnHours");
    EXPECT_EQ(n.back(), "estimatedRemainingLifePercentage");
}

TEST(CommandTable, HelpFirstThenSortedAndFilteredByTheTarget)
{
    // argv holds pointers to writable characters, so the words are arrays and not string literals.
    char prog[] = "qrmcmd", help[] = "help", target[] = "target=kest8:/dev/sg2";
    char* argv[] = {prog, help, target, nullptr};
    CommandContext ctx{};
    ctx.argc = 3;
    ctx.argv = argv;
    // Index 1 is the word "help"; the target follows it and selects the filter.
    ctx.subcommandIndex = 1;
    prepCommandTable(&ctx);
    EXPECT_EQ(ctx.commandTable[0], &cmdDescHelp);
    std::set<std::string> listed;
    // Help stays at index 0 outside the sorted part, so the order check starts at 1.
    for (int i = 1; ctx.commandTable[i]; ++i) {
        listed.insert(ctx.commandTable[i]->name);
        // The last entry is followed by the null end marker, which has no name to compare. The
        // strict comparison also rejects two names that differ only in case.
        if (ctx.commandTable[i + 1]) {
            EXPECT_LT(qrmAsciiCaseCmp(ctx.commandTable[i]->name, ctx.commandTable[i + 1]->name), 0);
        }
    }
    for (const char* gone :
         {"Format", "Sanitize", "GetStatistics", "CaptureFieldData", "RunDiagnostic", "SetFactoryDefaults",
          "SetSmartThresholds", "GetLog", "GetDefects", "StartTrace", "FinishTrace", "SetModel"})
        EXPECT_EQ(listed.count(gone), 0u) << gone;
    // 34 entries less Help and the 12 names above leaves 21. The count catches a command that was
    // dropped without being in that list.
    EXPECT_EQ(listed.size(), 34u - 1 - 12);
}
