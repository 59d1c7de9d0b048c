// Argument accessors: name=value words, looked up case-insensitively.
#include "cli/cli.h"

#include "api/api.h"
#include "log/log.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Finds name=value words on the command line and turns them into strings, numbers, enums or file
// contents. The lookup in getArgPtr is the base of the other accessors: the mustGet and getArg
// forms print an error for an absent word, while the isThere forms report its absence through the
// return value alone. File arguments go through readFileArg, which opens the named file, with a
// second try under the default path, and reads it into the caller's buffer. The accessors that
// fill a field or value give it a default before looking, so a failed lookup does not leave it
// uninitialized.
constexpr size_t QRM_FILE_PATH_MAX = 264;

int missing(const char* name)
{
    std::printf("ERROR missing %s=\n", name);
    return 1;
}

// The fallback to the home directory is taken only for a relative path and a
// home directory that belongs to root or to the user running the tool.
bool homeFallback(const char* value, std::string* path)
{
    if (value[0] == '/')
        return false;
    const char* home = qrmPlatform().env.get("HOME");
    if (!home || !*home)
        return false;
    struct stat st;
    // stat follows symbolic links, so the owner tested is that of the directory HOME leads to.
    if (::stat(home, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return false;
    char dir[256];
    if (qrmGetDefaultPath(dir, sizeof dir) != 0)
        return false;
    *path = std::string(dir) + value;
    return true;
}

int openInput(const char* name, const char* value)
{
    int fd = -1;
    // A path of 264 characters or more is not tried at all; fd stays -1 and the code goes on as if
    // the open had failed.
    if (std::strlen(value) < QRM_FILE_PATH_MAX)
        fd = ::open(value, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    std::string second;
    if (!homeFallback(value, &second)) {
        std::printf("ERROR cannot open file %s='%s'\n", name, value);
        return -1;
    }
    std::printf("Cannot open file %s='%s' Try Default Path\n", name, value);
    if (second.size() < QRM_FILE_PATH_MAX)
        fd = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("ERROR cannot open file %s='%s'\n", name, second.c_str());
        return -1;
    }
    std::printf("Opened file %s='%s'\n", name, second.c_str());
    return fd;
}

// Reads at most size + 1 bytes, so an oversized file shows without reading it all.
ssize_t readAll(int fd, uint8_t* buffer, size_t size, bool* tooLarge)
{
    size_t got = 0;
    *tooLarge = false;
    for (;;) {
        uint8_t extra;
        // Once the buffer is full, one more byte is read into extra. With size 512, a 512-byte
        // file then meets end of file and returns 512, while a longer one yields that byte, sets
        // tooLarge and returns 513.
        uint8_t* at = got < size ? buffer + got : &extra;
        size_t want = got < size ? size - got : 1;
        ssize_t n = ::read(fd, at, want);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply repeated.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return static_cast<ssize_t>(got);
        if (got >= size) {
            *tooLarge = true;
            return static_cast<ssize_t>(got + 1);
        }
        got += static_cast<size_t>(n);
    }
}

int readFileArg(const CommandContext* ctx, const char* name, uint8_t* buffer, size_t size, uint32_t* count,
                bool byteArray)
{
    // Clearing first means a short file is followed by zeros up to size, and count reads 0 on each
    // failure path.
    std::memset(buffer, 0, size);
    if (count)
        *count = 0;
    const char* value;
    if (mustGetArgPtr(ctx, name, &value))
        return 1;
    int fd = openInput(name, value);
    if (fd < 0)
        return 1;
    bool tooLarge;
    ssize_t n = readAll(fd, buffer, size, &tooLarge);
    ::close(fd);
    if (byteArray)
        qrmLog(0, "getArgByteArr read nb returned %d maxCount = %d", static_cast<int>(n), static_cast<int>(size));
    else
        qrmLog(0, "getArgBytePtr read nb returned %d maxCount = %d", static_cast<int>(n), static_cast<int>(size));
    if (n < 0) {
        std::printf("ERROR cannot read file %s='%s'\n", name, value);
        return 1;
    }
    if (tooLarge) {
        // The buffer holds the first size bytes of the file by now; they are wiped so that no
        // truncated content is left for the caller.
        std::memset(buffer, 0, size);
        std::printf("ERROR file too large %s='%s'\n", name, value);
        return 1;
    }
    if (count)
        *count = static_cast<uint32_t>(n);
    return 0;
}

// Shared body of the enum accessors. parse returns nonzero when it recognizes the text, and value
// starts at -1 so that a missing word leaves no valid-looking choice. showValue decides whether
// the rejected text is repeated in the message.
template <class E>
int getArgEnum(const CommandContext* ctx, const char* name, E* value, int (*parse)(const char*, E*), bool showValue)
{
    *value = static_cast<E>(-1);
    const char* text;
    if (mustGetArgPtr(ctx, name, &text))
        return 1;
    if (!parse(text, value)) {
        if (showValue)
            std::printf("ERROR bad %s=%s\n", name, text);
        else
            std::printf("ERROR bad %s=\n", name);
        return 1;
    }
    return 0;
}

} // namespace

int getArgPtr(const CommandContext* ctx, const char* name, const char** value)
{
    // The equals sign is part of the key, so looking for "size" does not match a word such as
    // "sizegb=5".
    std::string key = std::string(name) + "=";
    // The first match wins when a name is given twice, and a word with nothing after the equals
    // sign counts as found, with an empty value.
    for (int i = ctx->subcommandIndex; i < ctx->argc; ++i) {
        const char* word = ctx->argv[i];
        if (qrmAsciiCaseNCmp(word, key.c_str(), key.size()) == 0) {
            *value = word + key.size();
            return 0;
        }
    }
    *value = nullptr;
    return 1;
}

int isThereArgPtr(const CommandContext* ctx, const char* name, const char** value)
{
    return getArgPtr(ctx, name, value);
}

int mustGetArgPtr(const CommandContext* ctx, const char* name, const char** value)
{
    if (getArgPtr(ctx, name, value) == 0)
        return 0;
    return missing(name);
}

// Returns 1 both for an absent word, silently, and for a value that is too long, with a message.
// size must be at least 1, since one byte is kept for the NUL: a 256-byte field takes up to 255
// characters.
int isThereArgString(const CommandContext* ctx, const char* name, char* field, size_t size)
{
    std::memset(field, 0, size);
    const char* value;
    if (getArgPtr(ctx, name, &value))
        return 1;
    if (std::strlen(value) > size - 1) {
        std::printf("ERROR value too long for %s=\n", name);
        return 1;
    }
    std::memcpy(field, value, std::strlen(value));
    return 0;
}

int getArgString(const CommandContext* ctx, const char* name, char* field, size_t size)
{
    std::memset(field, 0, size);
    const char* value;
    // This lookup serves just to print the missing message; isThereArgString then searches again
    // and copies the value.
    if (getArgPtr(ctx, name, &value))
        return missing(name);
    return isThereArgString(ctx, name, field, size);
}

int getArgDeviceReference(const CommandContext* ctx, const char* name, char* field)
{
    return getArgString(ctx, name, field, QRM_DEVICE_REFERENCE_SIZE);
}

int isThereArgDeviceReference(const CommandContext* ctx, const char* name, char* field)
{
    return isThereArgString(ctx, name, field, QRM_DEVICE_REFERENCE_SIZE);
}

int getArgU32(const CommandContext* ctx, const char* name, uint32_t* value)
{
    *value = 0xFFFFFFFFu;
    const char* text;
    if (mustGetArgPtr(ctx, name, &text))
        return 1;
    // An empty value, as in "name=", is accepted as 0; without this test strtol would convert
    // nothing and the value would be refused.
    if (*text == '\0') {
        *value = 0;
        return 0;
    }
    // Negative values and values past 32 bits are refused, never wrapped.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16.
    long v = std::strtol(text, &end, 0);
    // The sign is searched for in the text because "-0" converts to a plain 0 that the range test
    // would let through.
    bool negative = std::strchr(text, '-') != nullptr;
    if (end == text || *end != '\0' || errno == ERANGE || negative || v < 0 || v > 0xFFFFFFFFL) {
        std::printf("ERROR bad %s=\n", name);
        return 1;
    }
    *value = static_cast<uint32_t>(v);
    return 0;
}

int getArgByteArray(const CommandContext* ctx, const char* name, uint8_t* buffer, size_t size, uint32_t* count)
{
    return readFileArg(ctx, name, buffer, size, count, true);
}

// Passes no count, so the caller is not told how many bytes were read; the rest of the buffer is
// zero.
int getArgBytePtr(const CommandContext* ctx, const char* name, uint8_t* buffer, size_t size)
{
    return readFileArg(ctx, name, buffer, size, nullptr, false);
}

int getArgDifLevel(const CommandContext* ctx, const char* name, DifLevel* value)
{
    return getArgEnum(ctx, name, value, qrmDifLevelFromString, false);
}

int getArgDiagnosticType(const CommandContext* ctx, const char* name, DiagnosticType* value)
{
    return getArgEnum(ctx, name, value, qrmDiagnosticTypeFromString, false);
}

int getArgSanitizeType(const CommandContext* ctx, const char* name, SanitizeType* value)
{
    return getArgEnum(ctx, name, value, qrmSanitizeTypeFromString, true);
}

int getArgStatisticsLevel(const CommandContext* ctx, const char* name, StatisticsLevel* value)
{
    return getArgEnum(ctx, name, value, qrmStatisticsLevelFromString, false);
}
