// Site settings: values that must not be built into the program (keys, seeds,
// the vendor authorisation value) and one tunable, read from one file.
// Values are never logged or printed; the log only says loaded or missing.
#pragma once

#include <cstddef>
#include <cstdint>

struct QrmSettingValue {
    uint8_t bytes[16]; // sata_log_key: 16 bytes; dozodizir_auth: 3 bytes
    size_t length;
    uint32_t number; // scrambler_seed, scrambler_feedback_mask, poll_limit_seconds
};

inline constexpr const char* QRM_SETTING_SATA_LOG_KEY = "sata_log_key";
inline constexpr const char* QRM_SETTING_SCRAMBLER_SEED = "scrambler_seed";
inline constexpr const char* QRM_SETTING_SCRAMBLER_MASK = "scrambler_feedback_mask";
inline constexpr const char* QRM_SETTING_DOZODIZIR_AUTH = "dozodizir_auth";
inline constexpr const char* QRM_SETTING_POLL_LIMIT = "poll_limit_seconds";
inline constexpr uint32_t QRM_DEFAULT_POLL_LIMIT_SECONDS = 86400;

// The value, or nullptr after logging "setting %s missing" and recording the
// name for the command line. A caller that gets nullptr sends nothing that
// needs the value and reports FailedUnsupportedOperation.
const QrmSettingValue* qrmSettingRequire(const char* name);

// The polling bound: the setting, or its default.
uint32_t qrmSettingPollLimitSeconds();

// The settings file in use: QRMCMD_SETTINGS, else the path fixed at build time.
const char* qrmSettingsPath();

// Names that callers required and did not get, in order, each once.
size_t qrmSettingsMissingCount();
const char* qrmSettingsMissingName(size_t index);

// Forgets what was loaded; the next request reads the file again.
void qrmSettingsReset();
