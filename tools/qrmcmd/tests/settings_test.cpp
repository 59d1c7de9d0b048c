// Site settings: loading, refusing unsafe files, and never showing values.
#include "fake_platform.h"
#include "log/log.h"
#include "settings/settings.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The generator is static and seeded once per run, so successive calls give different digits. Two
// digits make one byte: 32 digits for the 16-byte key, 6 for the 3-byte auth value.
std::string randomHex(size_t digits)
{
    static std::mt19937_64 rng{std::random_device{}()};
    const char* hex = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < digits; ++i)
        s += hex[rng() % 16];
    return s;
}

// Every instance has its own folder, log and random values. The base class is built first, so dir
// already exists when conf is initialised from it.
struct SettingsTest : LoggedTest {
    std::string key = randomHex(32);
    std::string auth = randomHex(6);
    // Setting bit 28 keeps the seed at 0x10000000 or above. It then always has eight hex digits
    // without a leading zero and at least nine decimal digits, long enough that finding it in the
    // log is no accident.
    uint32_t seed = static_cast<uint32_t>(std::random_device{}()) | 0x10000000u;
    std::string conf = dir.file("qrmcmd.conf");

    // The temporary stream is closed at the end of its statement, so the text is complete before
    // chmod. chmod then sets the exact mode, whatever the umask was. The reset comes last, so that
    // the next lookup goes by the new path.
    void write(const std::string& text, mode_t mode = 0600)
    {
        std::ofstream(conf) << text;
        chmod(conf.c_str(), mode);
        fakePlatform().env["QRMCMD_SETTINGS"] = conf;
        qrmSettingsReset();
    }
    std::string goodText() const
    {
        char seedHex[16];
        std::snprintf(seedHex, sizeof seedHex, "0x%08x", seed);
        return "# site values\n"
               "sata_log_key = " +
               key +
               "\n"
               "scrambler_seed = " +
               seedHex +
               "\n"
               "scrambler_feedback_mask=" +
               std::to_string(seed ^ 0x5a5a) +
               "\n"
               "dozodizir_auth = " +
               auth +
               "   # bytes 6, 7, 8\n"
               "colour = blue\n";
    }
    // No log line may carry a value.
    void expectNoValueInLog()
    {
        // Each value is searched for in the form the file gives it: key and auth as hex digits,
        // the seed as hex without its 0x, the mask as decimal.
        std::string text = readFile(log);
        EXPECT_EQ(text.find(key), std::string::npos);
        EXPECT_EQ(text.find(auth), std::string::npos);
        char seedHex[16];
        std::snprintf(seedHex, sizeof seedHex, "%08x", seed);
        EXPECT_EQ(text.find(seedHex), std::string::npos);
        EXPECT_EQ(text.find(std::to_string(seed ^ 0x5a5a)), std::string::npos);
    }
    // The whole message has to match, without its timestamp; part of a line is not enough.
    bool logHas(const std::string& line)
    {
        for (auto& m : messages(log))
            if (m == line)
                return true;
        return false;
    }
};

} // namespace

TEST(Settings, AGoodFileLoadsEveryValue)
{
    SettingsTest t;
    t.write(t.goodText());
    const QrmSettingValue* k = qrmSettingRequire(QRM_SETTING_SATA_LOG_KEY);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->length, 16u);
    // Checking the first and last byte pins down the order: digits 0 and 1 become byte 0, digits
    // 30 and 31 become byte 15.
    EXPECT_EQ(k->bytes[0], std::stoul(t.key.substr(0, 2), nullptr, 16));
    EXPECT_EQ(k->bytes[15], std::stoul(t.key.substr(30, 2), nullptr, 16));
    const QrmSettingValue* a = qrmSettingRequire(QRM_SETTING_DOZODIZIR_AUTH);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->length, 3u);
    EXPECT_EQ(a->bytes[2], std::stoul(t.auth.substr(4, 2), nullptr, 16));
    EXPECT_EQ(qrmSettingRequire(QRM_SETTING_SCRAMBLER_SEED)->number, t.seed);
    EXPECT_EQ(qrmSettingRequire(QRM_SETTING_SCRAMBLER_MASK)->number, t.seed ^ 0x5a5a);
    EXPECT_EQ(qrmSettingsMissingCount(), 0u);
    EXPECT_TRUE(t.logHas("setting sata_log_key loaded"));
    EXPECT_TRUE(t.logHas("settings line 6: unknown setting colour ignored"));
    t.expectNoValueInLog();
}

TEST(Settings, BadValuesAndUnsafeFilesLeaveValuesMissing)
{
    struct Case {
        const char* what;
        int variant;
    } cases[] = {{"wrong hex length", 0},
                 {"name given twice", 1},
                 {"group-writable file", 2},
                 {"foreign-owned file", 3},
                 {"symbolic link", 4}};
    // A new fixture per case gives a fresh file, log and set of random values, so nothing loaded
    // in one case can satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsTest t;
        switch (c.variant) {
        case 0:
            // The key gets a 33rd digit and the auth value loses one of its six, so both too long
            // and too short are covered.
            t.write("sata_log_key = " + t.key + "0\ndozodizir_auth = " + t.auth.substr(1) + "\n");
            break;
        case 1:
            // The second entries repeat the same values, and both names must still end up missing:
            // a duplicate is refused, not settled by first or last.
            t.write(t.goodText() + "sata_log_key = " + t.key + "\ndozodizir_auth=" + t.auth + "\n");
            break;
        case 2:
            t.write(t.goodText(), 0620);
            break;
        case 3:
            t.write(t.goodText());
            // The continue leaves the switch and goes to the next case, so without root this case
            // checks nothing.
            if (geteuid() != 0)
                continue; // only root can give a file away
            ASSERT_EQ(chown(t.conf.c_str(), 4242, 4242), 0);
            break;
        case 4: {
            t.write(t.goodText());
            std::string link = t.dir.file("link.conf");
            ASSERT_EQ(symlink(t.conf.c_str(), link.c_str()), 0);
            // The path is switched to the link after write() has done its reset. This works
            // because the file is read at the first lookup. The target itself is a good file, so
            // the refusal comes from the link alone.
            fakePlatform().env["QRMCMD_SETTINGS"] = link;
            break;
        }
        }
        EXPECT_EQ(qrmSettingRequire(QRM_SETTING_SATA_LOG_KEY), nullptr);
        EXPECT_EQ(qrmSettingRequire(QRM_SETTING_DOZODIZIR_AUTH), nullptr);
        EXPECT_TRUE(t.logHas("setting sata_log_key missing"));
        t.expectNoValueInLog();
    }
}

// Three lookups of two names leave a count of 2: a repeated miss is not recorded again, and the
// names keep the order in which they were first asked for.
TEST(Settings, RequireOfAMissingNameRecordsItOnce)
{
    SettingsTest t;
    fakePlatform().env["QRMCMD_SETTINGS"] = t.dir.file("absent.conf");
    qrmSettingsReset();
    EXPECT_EQ(qrmSettingRequire(QRM_SETTING_SCRAMBLER_SEED), nullptr);
    EXPECT_EQ(qrmSettingRequire(QRM_SETTING_SCRAMBLER_SEED), nullptr);
    EXPECT_EQ(qrmSettingRequire(QRM_SETTING_SATA_LOG_KEY), nullptr);
    ASSERT_EQ(qrmSettingsMissingCount(), 2u);
    EXPECT_STREQ(qrmSettingsMissingName(0), "scrambler_seed");
    EXPECT_STREQ(qrmSettingsMissingName(1), "sata_log_key");
    // The path is reported even though no such file exists.
    EXPECT_EQ(std::string(qrmSettingsPath()), t.dir.file("absent.conf"));
}

TEST(Settings, TheEnvironmentNamesOnlyTheFile)
{
    // The fake platform is shared, so an entry set by an earlier test has to go before the default
    // path can show.
    fakePlatform().env.erase("QRMCMD_SETTINGS");
    qrmSettingsReset();
    EXPECT_STREQ(qrmSettingsPath(), "/etc/qrmcmd/qrmcmd.conf");
}
