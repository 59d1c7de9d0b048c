/*
 * Reads a file of name = value lines on the first request that needs it and answers later requests
 * from memory. load picks the path, readFile vets and reads the file, and parseLine puts each
 * value into the slot of its name. qrmSettingRequire then hands out that slot or records the name
 * as missing. All of this is kept in one global, state, until qrmSettingsReset empties it; the two
 * functions that report missing names do not start a load.
 */
#include "settings/settings.h"

#include "core/enums.h"
#include "log/log.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef QRMCMD_SETTINGS_DEFAULT_PATH
#define QRMCMD_SETTINGS_DEFAULT_PATH "/etc/qrmcmd/qrmcmd.conf"
#endif

namespace {

// The hex forms count bytes, so Hex16 takes exactly 32 digits and Hex3 exactly 6.
enum class SettingForm { Hex16, U32, Hex3 };

struct SettingSpec {
    const char* name;
    SettingForm form;
};

// The position in this table is also the index into state.slots, and findSpec returns it for both.
constexpr SettingSpec settingSpecs[] = {
    {QRM_SETTING_SATA_LOG_KEY, SettingForm::Hex16}, {QRM_SETTING_SCRAMBLER_SEED, SettingForm::U32},
    {QRM_SETTING_SCRAMBLER_MASK, SettingForm::U32}, {QRM_SETTING_DOZODIZIR_AUTH, SettingForm::Hex3},
    {QRM_SETTING_POLL_LIMIT, SettingForm::U32},
};
constexpr size_t settingCount = sizeof settingSpecs / sizeof settingSpecs[0];

struct SettingSlot {
    bool present = false;
    bool bad = false; // malformed or given twice: stays missing
    int seen = 0;
    QrmSettingValue value{};
};

struct SettingsState {
    bool loaded = false;
    SettingSlot slots[settingCount];
    std::vector<std::string> missing;
    std::string path;
};

SettingsState state;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Needs exactly two digits per byte, with no prefix or separators: "7f" gives 7 * 16 + 15 = 127. A
// bad digit can leave earlier bytes already written, so out counts only when the result is true.
bool parseHexBytes(const std::string& text, size_t bytes, QrmSettingValue* out)
{
    if (text.size() != bytes * 2)
        return false;
    for (size_t i = 0; i < bytes; ++i) {
        int hi = hexDigit(text[2 * i]);
        int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    out->length = bytes;
    return true;
}

bool parseU32(const std::string& text, QrmSettingValue* out)
{
    uint64_t v = 0;
    size_t i = 0;
    // A bare "0x" is too short to count as hex and then fails as decimal at the x. "0x1F" gives
    // 31.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex)
        i = 2;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i) {
        int d = hex ? hexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0)
            return false;
        // v is at most UINT32_MAX before this step, so the 64-bit sum cannot wrap before the check
        // below; 4294967296 is refused.
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        if (v > UINT32_MAX)
            return false;
    }
    out->number = static_cast<uint32_t>(v);
    return true;
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

int findSpec(const char* name)
{
    for (size_t i = 0; i < settingCount; ++i)
        if (std::strcmp(settingSpecs[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

void parseLine(const std::string& raw, int lineNo)
{
    std::string line = raw;
    // Comments are cut before the split, so a value cannot contain '#'.
    size_t hash = line.find('#');
    if (hash != std::string::npos)
        line.erase(hash);
    line = trim(line);
    if (line.empty())
        return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        qrmLog(0, "settings line %d ignored: no name = value", lineNo);
        return;
    }
    std::string name = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    int index = findSpec(name.c_str());
    if (index < 0) {
        qrmLog(0, "settings line %d: unknown setting %s ignored", lineNo, name.c_str());
        return;
    }
    SettingSlot& slot = state.slots[index];
    // Counts malformed lines too, so a later good line does not repair an earlier bad one.
    if (++slot.seen > 1) {
        qrmLog(0, "setting %s given more than once", name.c_str());
        slot.bad = true;
        return;
    }
    bool ok = false;
    switch (settingSpecs[index].form) {
    case SettingForm::Hex16:
        ok = parseHexBytes(value, 16, &slot.value);
        break;
    case SettingForm::Hex3:
        ok = parseHexBytes(value, 3, &slot.value);
        break;
    case SettingForm::U32:
        ok = parseU32(value, &slot.value);
        break;
    }
    if (!ok) {
        qrmLog(0, "setting %s malformed", name.c_str());
        slot.bad = true;
        return;
    }
    slot.present = true;
}

// The file counts only when nobody but root or this user can change it.
void readFile()
{
    const char* path = state.path.c_str();
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qrmLog(0, "settings file %s not read: %s", path, errno == ENOENT ? "not found" : std::strerror(errno));
        return;
    }
    struct stat st;
    const char* reason = nullptr;
    // Asking the descriptor, not the path, ties these checks to the very file that is read below.
    if (::fstat(fd, &st) != 0)
        reason = "cannot stat";
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        reason = "owned by another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        reason = "writable by group or others";
    if (reason) {
        qrmLog(0, "settings file %s ignored: %s", path, reason);
        ::close(fd);
        return;
    }
    FILE* f = ::fdopen(fd, "r");
    if (!f) {
        ::close(fd);
        return;
    }
    std::string line;
    int lineNo = 0;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            parseLine(line, ++lineNo);
            // Characters past 4096 are dropped, but the line is still parsed and numbered as one.
            line.clear();
        } else if (line.size() < 4096) {
            line += static_cast<char>(c);
        }
    }
    // A last line without a newline is still waiting here.
    if (!line.empty())
        parseLine(line, ++lineNo);
    std::fclose(f);
}

void load()
{
    if (state.loaded)
        return;
    // Set before reading, so a file that could not be read is not tried again until a reset.
    state.loaded = true;
    const char* env = qrmPlatform().env.get("QRMCMD_SETTINGS");
    state.path = (env && *env) ? env : QRMCMD_SETTINGS_DEFAULT_PATH;
    readFile();
    for (size_t i = 0; i < settingCount; ++i) {
        SettingSlot& slot = state.slots[i];
        // A repeated name was marked present by its first line; this withdraws it, so neither
        // value is used.
        if (slot.bad)
            slot.present = false;
        qrmLog(0, slot.present ? "setting %s loaded" : "setting %s missing", settingSpecs[i].name);
    }
}

} // namespace

const QrmSettingValue* qrmSettingRequire(const char* name)
{
    load();
    int index = findSpec(name);
    // The pointer leads into state, so a reset clears the value behind it.
    if (index >= 0 && state.slots[index].present)
        return &state.slots[index].value;
    qrmLog(0, "setting %s missing", name);
    for (const std::string& m : state.missing)
        if (m == name)
            return nullptr;
    state.missing.emplace_back(name);
    return nullptr;
}

uint32_t qrmSettingPollLimitSeconds()
{
    load();
    const SettingSlot& slot = state.slots[findSpec(QRM_SETTING_POLL_LIMIT)];
    // Falling back to the default does not add the name to the missing list. A configured 0 is
    // returned as 0.
    return slot.present ? slot.value.number : QRM_DEFAULT_POLL_LIMIT_SECONDS;
}

const char* qrmSettingsPath()
{
    load();
    return state.path.c_str();
}

size_t qrmSettingsMissingCount() { return state.missing.size(); }

const char* qrmSettingsMissingName(size_t index)
{
    // The text belongs to the list and may move when another missing name is added.
    return index < state.missing.size() ? state.missing[index].c_str() : nullptr;
}

void qrmSettingsReset() { state = SettingsState{}; }
