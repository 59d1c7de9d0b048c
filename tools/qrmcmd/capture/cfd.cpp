// The capture archive writer.
#include "capture/cfd.h"

#include "core/alloc.h"
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Builds a tar archive front to back in the caller's buffer, with CfdContext holding the write
// position and the error count. Starting writes the directory entry, each new subfile closes the
// one before it and reserves a header block, and the text and byte writers append behind that
// header. A file's header is filled when the file is closed, because its size is not known
// earlier. The code here takes space through qrmCfdAllocate, which counts a failure instead of
// overrunning, and one counted error makes later writes and the finish return -1.
constexpr int32_t ARCHIVE_END = 1024;

void put(uint8_t* header, size_t offset, size_t length, const char* text)
{
    // The fields are laid out with snprintf's NUL dropped where the format has none.
    char field[16];
    std::snprintf(field, sizeof field, "%s", text);
    std::memcpy(header + offset, field, length);
}

void qrmCfdFillHeader(uint8_t* header, const char* dir, const char* name, int32_t size)
{
    std::memset(header, 0, QRM_CFD_BLOCK);
    char text[100];
    // The longest name fits: 63 characters of dirName, the slash and 31 of fileName make 95, below
    // the 100-byte name field.
    std::snprintf(text, sizeof text, "%s/%s", dir, name ? name : "");
    std::memcpy(header, text, std::strlen(text) + 1);
    put(header, 100, 8, name ? "000666 " : "000777 ");
    put(header, 108, 8, "000000 ");
    put(header, 116, 8, "000000 ");
    char number[16];
    // Eleven octal digits and a blank fill the 12-byte field with no NUL, so 1000 bytes become
    // "00000001750 ".
    std::snprintf(number, sizeof number, "%011o ", static_cast<unsigned>(size));
    std::memcpy(header + 124, number, 12);
    int64_t seconds = 0;
    int32_t micros = 0;
    if (qrmPlatform().clock.timeOfDay(&seconds, &micros) != 0)
        seconds = 0;
    std::snprintf(number, sizeof number, "%11o ", static_cast<unsigned>(seconds));
    std::memcpy(header + 136, number, 12);
    header[156] = name ? '0' : '5';
    // The checksum counts its own eight bytes as blanks, so blank them after the other fields are
    // set and before summing.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < QRM_CFD_BLOCK; ++i)
        sum += header[i];
    std::snprintf(number, sizeof number, "%06o", sum);
    std::memcpy(header + 148, number, 7); // six digits and the NUL; the blank stays
}

// Offset 0 holds the directory entry, so it can stand for no open file.
bool usable(const CfdContext* cfd) { return cfd->errorCount == 0 && cfd->headerOffset != 0; }

int qrmCfdAlign(CfdContext* cfd)
{
    // The outer remainder turns a full block into none: 1300 used bytes need 236 more, 1536 need
    // 0.
    int32_t pad = (QRM_CFD_BLOCK - cfd->used % QRM_CFD_BLOCK) % QRM_CFD_BLOCK;
    uint8_t* space = qrmCfdAllocate(cfd, pad);
    if (!space)
        return -1;
    std::memset(space, 0, static_cast<size_t>(pad));
    return 0;
}

int qrmCfdBeginArchive(CfdContext* cfd)
{
    uint8_t* header = qrmCfdAllocate(cfd, QRM_CFD_BLOCK);
    if (!header)
        return -1;
    qrmCfdFillHeader(header, cfd->dirName, nullptr, 0);
    return 0;
}

void qrmCfdEndFile(CfdContext* cfd)
{
    if (cfd->headerOffset == 0)
        return;
    // Taken before the padding, which must not count: a header at 512 with 1124 bytes used gives
    // 100.
    int32_t size = cfd->used - cfd->headerOffset - QRM_CFD_BLOCK;
    qrmCfdFillHeader(cfd->buffer + cfd->headerOffset, cfd->dirName, cfd->fileName, size);
    qrmCfdAlign(cfd);
    cfd->headerOffset = 0;
}

void qrmCfdEndArchive(CfdContext* cfd)
{
    qrmCfdEndFile(cfd);
    // The end of a tar archive is two blocks of zeros.
    if (uint8_t* end = qrmCfdAllocate(cfd, ARCHIVE_END))
        std::memset(end, 0, ARCHIVE_END);
}

} // namespace

int32_t qrmCfdAvailable(const CfdContext* cfd) { return cfd->capacity - cfd->used; }

uint8_t* qrmCfdAllocate(CfdContext* cfd, int32_t n)
{
    // Comparing n with the room left avoids the overflow that used + n could have.
    if (n < 0 || qrmCfdAvailable(cfd) < n) {
        ++cfd->errorCount;
        return nullptr;
    }
    uint8_t* space = cfd->buffer + cfd->used;
    cfd->used += n;
    return space;
}

CfdContext* qrmCfdStart(uint8_t* buffer, int32_t capacity)
{
    if (!buffer || capacity < QRM_CFD_MIN_CAPACITY || capacity > QRM_CFD_MAX_CAPACITY)
        return nullptr;
    auto* cfd = static_cast<CfdContext*>(qrmAlloc(sizeof(CfdContext)));
    if (!cfd)
        return nullptr;
    cfd->buffer = buffer;
    cfd->capacity = capacity;
    std::snprintf(cfd->dirName, sizeof cfd->dirName, "%s", "CaptureDir");
    if (qrmCfdBeginArchive(cfd) != 0) {
        qrmFree(cfd);
        return nullptr;
    }
    return cfd;
}

int qrmCfdSubfile(CfdContext* cfd, const char* name)
{
    qrmCfdEndFile(cfd);
    if (cfd->errorCount != 0)
        return -1;
    int32_t at = cfd->used;
    if (!qrmCfdAllocate(cfd, QRM_CFD_BLOCK))
        return -1;
    cfd->headerOffset = at;
    std::snprintf(cfd->fileName, sizeof cfd->fileName, "%s", name);
    return 0;
}

int qrmCfdPrintf(CfdContext* cfd, const char* format, ...)
{
    if (!usable(cfd))
        return -1;
    int32_t room = qrmCfdAvailable(cfd);
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The NUL is not stored, so text exactly as long as the room still fits.
    if (length < 0 || room <= 0 || length > room) {
        va_end(again);
        ++cfd->errorCount;
        return -1;
    }
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    std::memcpy(qrmCfdAllocate(cfd, length), text.data(), static_cast<size_t>(length));
    return length;
}

int qrmCfdWrite(CfdContext* cfd, const void* bytes, int count)
{
    if (!usable(cfd) || count < 0)
        return -1;
    uint8_t* space = qrmCfdAllocate(cfd, count);
    if (!space)
        return -1;
    if (count > 0)
        std::memcpy(space, bytes, static_cast<size_t>(count));
    return count;
}

int qrmCfdFinish(CfdContext* cfd)
{
    qrmCfdEndArchive(cfd);
    int length = cfd->errorCount != 0 ? -1 : cfd->used;
    std::memset(cfd, 0, sizeof *cfd);
    qrmFree(cfd);
    return length;
}

void qrmCfdCancel(CfdContext* cfd) { qrmFree(cfd); }
