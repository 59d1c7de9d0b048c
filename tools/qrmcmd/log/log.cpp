/*
 * Keeps one process-wide log file and turns each accepted message into a timestamped, escaped line
 * that is flushed at once. A message passes the level and open-file test in qrmLog, then logLineV
 * formats it, writes the timestamp and escapes the text. The argument and result printers go
 * through the same path at level 0. Open, close and the level setter change the state that the
 * test reads, so with no file open messages are dropped.
 */
#include "log/log.h"

#include "api/version.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct QrmLogInfo {
    FILE* file = nullptr;
    int level = 0;
};

QrmLogInfo qrmLogInfo;

void writeTimestamp(FILE* f)
{
    char stamp[64];
    qrmFormatTimestamp(stamp, sizeof stamp);
    std::fputs(stamp, f);
}

void writeEscaped(FILE* f, const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text survives; a newline becomes \x0a.
        if (c < 0x20 || c == 0x7f)
            std::fprintf(f, "\\x%02x", c);
        else
            std::fputc(c, f);
    }
}

void logLineV(const char* format, va_list ap)
{
    char small[512];
    va_list copy;
    // The first vsnprintf consumes the list it is given, so it works on a copy and ap stays usable
    // for the second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    std::string big;
    const char* text = small;
    // n leaves out the terminator: 511 characters still fit in small, while 512 need the second
    // pass into 513 bytes.
    if (static_cast<size_t>(n) >= sizeof small) {
        big.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, ap);
        text = big.c_str();
    }
    FILE* f = qrmLogInfo.file;
    writeTimestamp(f);
    writeEscaped(f, text, static_cast<size_t>(n));
    std::fputc('\n', f);
    std::fflush(f);
}

} // namespace

bool qrmFormatTimestamp(char* out, size_t size)
{
    const QrmPlatform& p = qrmPlatform();
    int64_t seconds = 0;
    int32_t micros = 0;
    if (p.clock.timeOfDay(&seconds, &micros) != 0) {
        seconds = 0;
        micros = 0;
    }
    int millis = micros / 1000;
    struct tm tm;
    if (p.clock.localTime(seconds, &tm) == 0) {
        std::snprintf(out, size, "%04d%02d%02d %02d%02d%02d.%03d  ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
        return true;
    }
    std::snprintf(out, size, "%u.%03d  ", static_cast<unsigned>(seconds), millis);
    return false;
}

void qrmLog(int level, const char* format, ...)
{
    if (!qrmLogTest(level))
        return;
    va_list ap;
    va_start(ap, format);
    logLineV(format, ap);
    va_end(ap);
}

int qrmLogTest(int level) { return (qrmLogInfo.file && level <= qrmLogInfo.level) ? 1 : 0; }

int qrmLogOpen(const char* path)
{
    // Appends to an existing log; never follows a symbolic link, and a new
    // log is readable by its owner only.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!f) {
        if (fd >= 0)
            ::close(fd);
        // The previous log is still open at this point, so if there is one, it receives this
        // message and stays in use.
        qrmLog(0, "Failed to start logging to %s", path);
        return -1;
    }
    qrmLogClose();
    qrmLogInfo.file = f;
    qrmLog(0, "Started logging to %s QrmVersion %s", path, QRM_API_VERSION);
    return 0;
}

void qrmLogClose()
{
    if (!qrmLogInfo.file)
        return;
    // Must precede the fclose: the message goes to the file being closed.
    qrmLog(0, "Stopping log");
    std::fclose(qrmLogInfo.file);
    qrmLogInfo.file = nullptr;
}

int qrmLogSetLevel(int level)
{
    if (level < 0 || level > 2)
        return -1;
    int previous = qrmLogInfo.level;
    qrmLogInfo.level = level;
    return previous;
}

void qrmLogArgsPairs(const char* op, const NameValVec* pairs)
{
    if (!qrmLogTest(0))
        return;
    if (!pairs) {
        qrmLog(0, "%s: formatter returned NULL", op);
        return;
    }
    // Pieces are never cut: one longer than the line gets a line of its own.
    std::string line = std::string("API ") + op;
    for (int32_t i = 0; i < pairs->count; ++i) {
        std::string piece = std::string(" ") + pairs->pairs[i].name + "=" + pairs->pairs[i].value;
        // A total of 56 still fits: 40 characters take a piece of 16, but one of 17 starts a new
        // line. The second test keeps a long piece from flushing a line that holds only the
        // indent.
        if (piece.size() + line.size() > 56 && line != "  ") {
            qrmLog(0, "%s", line.c_str());
            line = "  ";
        }
        line += piece;
    }
    if (line != "  ")
        qrmLog(0, "%s", line.c_str());
}

void qrmLogResultPairs(const char* op, const NameValVec* pairs)
{
    if (!qrmLogTest(0))
        return;
    if (!pairs) {
        qrmLog(0, "%s: formatter returned NULL", op);
        return;
    }
    qrmLog(0, "API %s result", op);
    for (int32_t i = 0; i < pairs->count; ++i)
        qrmLog(0, "  %25s=%s", pairs->pairs[i].name, pairs->pairs[i].value);
}
