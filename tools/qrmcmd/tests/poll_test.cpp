// Long-operation polling against a scripted drive that is ready after K tests.
#include "api/api.h"
#include "fake_platform.h"
#include "log/log.h"
#include "settings/settings.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace {

// The script's state sits outside PollTest because scriptedTestUnit gets no test object. The
// PollTest constructor resets both counters, so only one PollTest can be in use at a time.
int testsUntilReady = 0;
int testsSeen = 0;

OperationResult scriptedTestUnit(const DriveTarget*, const qrmTestUnitArgs*, qrmTestUnitResult* r)
{
    std::memset(r, 0, sizeof *r);
    ++testsSeen;
    // With testsUntilReady = 4, calls 1 to 3 report FailedOnDevice and the fourth and later ones
    // succeed.
    r->operationResult = testsSeen >= testsUntilReady ? OperationResult::Success : OperationResult::FailedOnDevice;
    return r->operationResult;
}

DevOps makeScriptedOps()
{
    DevOps ops{};
    ops.opsName = "scripted";
    ops.TestUnit = scriptedTestUnit;
    return ops;
}
const DevOps scriptedOps = makeScriptedOps();

// The LoggedTest base is built first, so dir and log are ready when the constructor body uses
// them. none.conf is not created, which leaves the settings at their defaults.
struct PollTest : LoggedTest {
    explicit PollTest(int readyAfter)
    {
        testsUntilReady = readyAfter;
        testsSeen = 0;
        qrmOpsRegisterTestTable(&scriptedOps);
        fakePlatform().env["QRMCMD_SETTINGS"] = dir.file("none.conf");
    }
    int count(const std::string& text)
    {
        auto m = messages(log);
        return static_cast<int>(std::count(m.begin(), m.end(), text));
    }
    int countPrefix(const std::string& prefix)
    {
        int n = 0;
        // rfind with position 0 matches only at the start of the line.
        for (auto& line : messages(log))
            if (line.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }
};

} // namespace

TEST(Polling, MediumReturnsAfterOneTestWhenReady)
{
    PollTest t(1);
    EXPECT_EQ(qrmCheckMediumOperation("scripted:Drive0", 1), 0);
    EXPECT_EQ(testsSeen, 1);
    EXPECT_TRUE(fakePlatform().sleeps.empty());
    EXPECT_EQ(t.count("qrmCheckMediumOperation TestUnit result = 0x1"), 1);
    EXPECT_EQ(t.count("qrmCheckMediumOperation Start wait for success loop"), 0);
}

TEST(Polling, MediumWaitsThenTestsUntilReady)
{
    PollTest t(4);
    EXPECT_EQ(qrmCheckMediumOperation("scripted:Drive0", 1), 0);
    // The first test runs without a wait and fails. Three rounds of sleep and test follow, and the
    // fourth test succeeds, hence loopCount = 3.
    EXPECT_EQ(fakePlatform().sleeps, (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(t.count("qrmCheckMediumOperation TestUnit result = 0x8"), 1);
    EXPECT_EQ(t.count("qrmCheckMediumOperation End wait for success loop loopCount = 3"), 1);
}

TEST(Polling, LongAsksTheSystemNameWaits70ThenPolls)
{
    const int k = 5;
    PollTest t(k);
    EXPECT_EQ(qrmCheckLongOperation("scripted:Drive0", 120), 0);
    std::vector<uint32_t> expected{70};
    // The long operation sleeps before its first test, so k tests take k waits after the initial
    // 70 seconds, not k - 1 as for the medium one.
    expected.insert(expected.end(), k, 120);
    EXPECT_EQ(fakePlatform().sleeps, expected);
    EXPECT_EQ(t.countPrefix("API GetSystemName"), 2); // request and result lines
    EXPECT_EQ(t.count("API Delay delay=70 0x46"), 1);
    EXPECT_EQ(t.count("API Delay delay=120 0x78"), k);
    EXPECT_EQ(t.count("API TestUnit target=scripted:Drive0"), k);
    EXPECT_EQ(t.count("qrmCheckLongOperation Start wait for success loop"), 1);
    EXPECT_EQ(t.count("qrmCheckLongOperation End wait for success loop loopCount = 5"), 1);
    // The log order: system name, first wait, then wait/test rounds.
    auto m = messages(t.log);
    // Gives the index of the first exact match, or m.size() if there is none. An absent line could
    // thus pass as the later one, which the counts above rule out.
    auto first = [&](const std::string& s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
    EXPECT_LT(first("API GetSystemName"), first("API Delay delay=70 0x46"));
    EXPECT_LT(first("API Delay delay=70 0x46"), first("API Delay delay=120 0x78"));
    EXPECT_LT(first("API Delay delay=120 0x78"), first("API TestUnit target=scripted:Drive0"));
}

TEST(Polling, Kest16MediumWaits30ThenActsAsMedium)
{
    PollTest t(2);
    EXPECT_EQ(qrmCheckKest16MediumOperation("scripted:Drive0", 1), 0);
    // After the 30 seconds the medium check tests at once, fails, waits one second and succeeds on
    // the second test.
    EXPECT_EQ(fakePlatform().sleeps, (std::vector<uint32_t>{30, 1}));
    EXPECT_EQ(t.countPrefix("API GetSystemName"), 2);
    EXPECT_EQ(t.count("qrmCheckMediumOperation End wait for success loop loopCount = 1"), 1);
}

TEST(Polling, ADriveThatNeverGetsReadyStopsAtTheLimit)
{
    PollTest t(1 << 30);
    std::string conf = t.dir.file("limit.conf");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the settings are read.
    std::ofstream(conf) << "poll_limit_seconds = 100\n";
    chmod(conf.c_str(), 0600);
    fakePlatform().env["QRMCMD_SETTINGS"] = conf;
    // Has to follow the change of environment, so that the limit is taken from limit.conf.
    qrmSettingsReset();
    EXPECT_EQ(qrmCheckLongOperation("scripted:Drive0", 1), -1);
    // The first wait counts towards the limit: 100 - 70 leaves 30 seconds, or 30 rounds of one
    // second.
    EXPECT_EQ(fakePlatform().sleeps.size(), 31u); // 70, then 30 rounds of 1
    EXPECT_EQ(t.count("qrmCheckLongOperation gave up after 30 rounds"), 1);

    fakePlatform().sleeps.clear();
    // Each zero-second round uses up one second of the limit, otherwise this loop would never end.
    // There is no initial wait to subtract, so all 100 rounds run.
    EXPECT_EQ(qrmCheckMediumOperation("scripted:Drive0", 0), -1); // zero seconds still count
    EXPECT_EQ(fakePlatform().sleeps.size(), 100u);
    EXPECT_EQ(t.count("qrmCheckMediumOperation gave up after 100 rounds"), 1);
}

TEST(Polling, DefaultLimitIsADay)
{
    PollTest t(1);
    // 24 * 60 * 60 seconds.
    EXPECT_EQ(qrmSettingPollLimitSeconds(), 86400u);
}
