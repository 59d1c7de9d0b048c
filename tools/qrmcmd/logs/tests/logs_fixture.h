// The SCSI and Kest16 model drives with a settings file holding the log key,
// the scrambler seed and its mask, and GetLog through the API.
#pragma once

#include "sata_fixture.h"

#include "logs/logs.h"

#include <memory>
#include <string>

inline constexpr uint32_t TEST_SEED = 0x5A17C3E9, TEST_MASK = 0x04C11DB7;
inline constexpr const char* TEST_KEY = "00112233445566778899aabbccddeeff";

class LogsTest : public SataOpsTest {
protected:
    void SetUp() override;
    // The settings file with the names given (all three by default).
    void logSettings(bool key = true, bool seed = true, bool mask = true);
    std::unique_ptr<qrmGetLogResult> getLog(const char* target);
    std::string logText(const qrmGetLogResult& r) const;
    int countCdbs(const std::string& prefix) const;
};
