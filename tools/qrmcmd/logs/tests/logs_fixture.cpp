/*
 * Gives the model drives and the settings file matching secrets, so the program can read what the
 * drives scramble or encrypt. SetUp prepares the drives before writing the settings; a test may
 * call logSettings again to withhold a name before it calls getLog.
 */
#include "logs_fixture.h"

#include <algorithm>

void LogsTest::SetUp()
{
    SataOpsTest::SetUp();
    drive->logSeed = TEST_SEED;
    drive->logMask = TEST_MASK;
    sat->logKey.assign(16, 0);
    // Yields 00, 11, 22 up to ff, the bytes that TEST_KEY spells in hex.
    for (int i = 0; i < 16; ++i)
        sat->logKey[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 0x11);
    logSettings();
}

void LogsTest::logSettings(bool key, bool seed, bool mask)
{
    std::string lines;
    if (key)
        lines += std::string("sata_log_key = ") + TEST_KEY + "\n";
    if (seed)
        lines += "scrambler_seed = " + std::to_string(TEST_SEED) + "\n";
    if (mask)
        lines += "scrambler_feedback_mask = " + std::to_string(TEST_MASK) + "\n";
    settings(lines);
}

std::unique_ptr<qrmGetLogResult> LogsTest::getLog(const char* target)
{
    auto r = std::make_unique<qrmGetLogResult>();
    run(qrmApiGetLog, r.get(), target);
    return r;
}

std::string LogsTest::logText(const qrmGetLogResult& r) const
{
    return std::string(reinterpret_cast<const char*>(r.logData), r.logDataCount);
}

int LogsTest::countCdbs(const std::string& prefix) const
{
    auto c = cdbs();
    return static_cast<int>(
        std::count_if(c.begin(), c.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}
