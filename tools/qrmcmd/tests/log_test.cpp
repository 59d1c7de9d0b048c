// The diagnostic log: timestamps, request wrapping, opening and closing.
#include "api/api.h"
#include "core/fmt.h"
#include "fake_platform.h"
#include "log/log.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

TEST(Log, TimestampIsLocalTimeWithMilliseconds)
{
    LoggedTest t;
    qrmLog(0, "hello %d", 7);
    auto lines = readLines(t.log);
    ASSERT_EQ(lines.size(), 2u);
    // The prefix is 21 characters: 15 for date and time, 4 for ".045" from the 45000 fake
    // microseconds, and two spaces.
    EXPECT_EQ(lines[0].substr(0, 21), "20261220 065722.045  ");
    EXPECT_EQ(lines[1], "20261220 065722.045  hello 7");
}

TEST(Log, TimestampFallsBackToEpochSecondsWithoutLocalTime)
{
    LoggedTest t;
    fakePlatform().localTimeFails = true;
    // Only the date and time part changes to raw epoch seconds; the milliseconds and the two
    // spaces stay.
    qrmLog(0, "x");
    EXPECT_EQ(readLines(t.log).back(), "1797749842.045  x");
}

TEST(Log, NothingIsWrittenWithoutAnOpenLog)
{
    EXPECT_EQ(qrmLogTest(0), 0);
    qrmLog(0, "dropped"); // must not crash
    LoggedTest t;
    // An open log takes level 0 but not level 1 at the default setting.
    EXPECT_EQ(qrmLogTest(0), 1);
    EXPECT_EQ(qrmLogTest(1), 0);
}

TEST(Log, RequestLinesWrapAt56Columns)
{
    // In the second case "API Op" with two pairs is 49 columns long. Adding " difLevel=Type1"
    // would make 64, past the limit of 56, so that pair moves to an indented line. In the third
    // case the long pair fits nowhere, so "API Op" stands alone and "b=2" starts another line.
    struct Case {
        const char* what;
        Pairs pairs;
        std::vector<std::string> lines;
    } cases[] = {
        {"short pairs stay on the API line", {{"a", "1"}, {"b", "2"}}, {"API Op a=1 b=2"}},
        {"the third pair passes 56 columns",
         {{"target", "gen4sas:Drive3"}, {"sectorSize", "512 0x200"}, {"difLevel", "Type1"}},
         {"API Op target=gen4sas:Drive3 sectorSize=512 0x200", "   difLevel=Type1"}},
        {"a piece longer than a line gets a line of its own, uncut",
         {{"m", std::string(120, 'z')}, {"b", "2"}},
         {"API Op", "   m=" + std::string(120, 'z'), "   b=2"}},
        {"no pairs", {}, {"API Op"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoggedTest t;
        NvvPtr v(nvvNew());
        for (auto& [n, val] : c.pairs)
            nvvSet(v.get(), n.c_str(), val.c_str());
        qrmLogArgsPairs("Op", v.get());
        auto got = messages(t.log);
        got.erase(got.begin()); // the "Started logging" line
        EXPECT_EQ(got, c.lines);
    }
}

TEST(Log, ResultLinesAlignNamesIn25Columns)
{
    LoggedTest t;
    qrmGetDriveSizeResult r{};
    r.operationResult = OperationResult::Success;
    r.hostBlocks = 2222;
    qrmLogResult("GetDriveSize", &r, qrmFmtGetDriveSizeResult);
    auto got = messages(t.log);
    // The "Started logging" line, the heading and three pairs.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], "API GetDriveSize result");
    // hostBlocks is five letters shorter than operationResult and gets five more spaces, so the
    // equals signs line up.
    EXPECT_EQ(got[2], "            operationResult=Success");
    EXPECT_EQ(got[3], "                 hostBlocks=2222 0x8ae");
}

TEST(Log, MessagesAreDataAndStayOnOneLine)
{
    LoggedTest t;
    qrmLogMessageArgs a{};
    // The percent signs must come out as typed, not act as format directives, and the line break
    // must become the text \x0d\x0a so that the message can't begin a new log line.
    std::strcpy(a.message, "LogMessage message=%s%n\r\nforged 20261220 line");
    qrmLogMessageResult r{};
    EXPECT_EQ(qrmApiLogMessage(&a, &r), OperationResult::Success);
    auto got = messages(t.log);
    bool found = false;
    for (auto& line : got)
        if (line == "LogMessage message=%s%n\\x0d\\x0aforged 20261220 line")
            found = true;
    EXPECT_TRUE(found);
    // A raw line break in the message would leave a line without the timestamp prefix and fail
    // here.
    for (auto& line : readLines(t.log))
        EXPECT_EQ(line.rfind("20261220 065722.045  ", 0), 0u) << line;
}

TEST(Log, FailedOpenKeepsTheOldLogAndSaysSo)
{
    LoggedTest t;
    // The parent directory doesn't exist, so the open fails. The old log has to stay current,
    // because the failure line itself is written there.
    std::string bad = t.dir.file("missing/dir/x.txt");
    EXPECT_EQ(qrmLogOpen(bad.c_str()), -1);
    EXPECT_EQ(messages(t.log).back(), "Failed to start logging to " + bad);
    qrmLog(0, "still here");
    EXPECT_EQ(messages(t.log).back(), "still here");
}

TEST(Log, OpenCloseOpenLineSequence)
{
    LoggedTest t;
    std::string second = t.dir.file("second.txt");
    // Opening a second log ends the first with its own "Stopping log" line. Reopening the same
    // file after a close appends, so the earlier lines must still be there.
    ASSERT_EQ(qrmLogOpen(second.c_str()), 0);
    qrmLogClose();
    ASSERT_EQ(qrmLogOpen(second.c_str()), 0);
    EXPECT_EQ(messages(t.log),
              (std::vector<std::string>{"Started logging to " + t.log + " QrmVersion 1.6.0.101", "Stopping log"}));
    EXPECT_EQ(messages(second),
              (std::vector<std::string>{"Started logging to " + second + " QrmVersion 1.6.0.101", "Stopping log",
                                        "Started logging to " + second + " QrmVersion 1.6.0.101"}));
    struct stat st;
    ASSERT_EQ(stat(second.c_str(), &st), 0);
    // The log is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, OpenNeverFollowsASymbolicLink)
{
    LoggedTest t;
    std::string target = t.dir.file("victim");
    std::string link = t.dir.file("link.txt");
    // The link's target doesn't exist, so following the link would create it. The stat below must
    // therefore fail.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(qrmLogOpen(link.c_str()), -1);
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0);
}

TEST(Log, SetLevelAcceptsZeroToTwo)
{
    // A successful call returns the previous level. The two refused calls leave it at 2, which the
    // last call shows while putting the level back to 0 for later tests.
    EXPECT_EQ(qrmLogSetLevel(2), 0);
    EXPECT_EQ(qrmLogSetLevel(3), -1);
    EXPECT_EQ(qrmLogSetLevel(-1), -1);
    EXPECT_EQ(qrmLogSetLevel(0), 2);
}

TEST(Log, AFormatterThatFailsLeavesOneLine)
{
    LoggedTest t;
    // A null pair list stands for a formatter that failed; the request and result loggers each
    // write one line in its place.
    qrmLogArgsPairs("GetInfo", nullptr);
    qrmLogResultPairs("GetInfo", nullptr);
    auto got = messages(t.log);
    EXPECT_EQ(got[1], "GetInfo: formatter returned NULL");
    EXPECT_EQ(got[2], "GetInfo: formatter returned NULL");
}

TEST(OpenLogApi, JoinsHomeAndRefusesClimbingOrNoHome)
{
    LoggedTest t;
    // The successful case must come first: it opens other.txt, which then receives the failure
    // lines counted at the end. "nodir/x.txt" doesn't climb, but its directory is absent.
    struct Case {
        const char* filename;
        bool homeSet;
        OperationResult expected;
    } cases[] = {
        {"other.txt", true, OperationResult::Success},        {"../../etc/x", true, OperationResult::FailedBadFile},
        {"sub/../x", true, OperationResult::FailedBadFile},   {"nodir/x.txt", true, OperationResult::FailedBadFile},
        {"other.txt", false, OperationResult::FailedBadFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename);
        // Set or erased for each case, since the environment map carries over from one round to
        // the next.
        if (c.homeSet)
            fakePlatform().env["HOME"] = t.dir.path();
        else
            fakePlatform().env.erase("HOME");
        qrmOpenLogArgs a{};
        std::strcpy(a.filename, c.filename);
        qrmOpenLogResult r{};
        EXPECT_EQ(qrmApiOpenLog(&a, &r), c.expected);
    }
    // The refusals went into the log that stayed open.
    int failed = 0;
    for (auto& line : messages(t.dir.file("other.txt")))
        if (line.rfind("Failed to start logging to ", 0) == 0)
            ++failed;
    // Each case but the first is refused and logged once.
    EXPECT_EQ(failed, 4);
}

TEST(DefaultPathApi, HomeWithSlashOrFailedBadFile)
{
    fakePlatform().env["HOME"] = "/home/op";
    qrmGetDefaultPathArgs a{};
    qrmGetDefaultPathResult r{};
    EXPECT_EQ(qrmApiGetDefaultPath(&a, &r), OperationResult::Success);
    EXPECT_STREQ(r.path, "/home/op/");
    // An empty HOME is treated like a missing one, so the result is never a bare "/".
    fakePlatform().env["HOME"] = "";
    EXPECT_EQ(qrmApiGetDefaultPath(&a, &r), OperationResult::FailedBadFile);
    // Too long for the result's path. The same record still held "/home/op/" from the first call,
    // so the final check shows that a failure clears it.
    fakePlatform().env["HOME"] = std::string(300, 'h');
    EXPECT_EQ(qrmApiGetDefaultPath(&a, &r), OperationResult::FailedBadFile);
    EXPECT_STREQ(r.path, "");
}
