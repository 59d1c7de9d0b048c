// Device references: "<opsName>:<path>", taken apart and resolved to nodes.
#include "core/devref.h"

#include "core/enums.h"
#include "core/records.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The reference's text and the position of its first colon, or nullptr.
const char* findColon(const char* reference, size_t* length)
{
    *length = strnlen(reference, QRM_DEVICE_REFERENCE_SIZE);
    // Searches only the measured length, so a reference that fills its whole field without a
    // terminator is not read past its end.
    return static_cast<const char*>(std::memchr(reference, ':', *length));
}

// An empty text passes this test, which is why isDriveNumber also asks for at least one character.
bool isDigits(const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// A drive number is one to three decimal digits.
bool isDriveNumber(const char* text, size_t len) { return len >= 1 && len <= 3 && isDigits(text, len); }

} // namespace

// Copies the text before the first colon. On failure it returns nullptr and leaves out untouched.
char* qrmDevRefExtractOpsName(const char* reference, char* out, size_t size)
{
    size_t length;
    const char* colon = findColon(reference, &length);
    if (!colon || size < 3)
        return nullptr;
    size_t n = static_cast<size_t>(colon - reference);
    // The size check above keeps size - 3 from wrapping below zero. A 32-byte buffer takes names
    // of up to 29 characters; a longer one is refused, not cut.
    if (n > size - 3)
        return nullptr;
    std::memcpy(out, reference, n);
    out[n] = '\0';
    return out;
}

char* qrmDevRefExtractLogicalPath(const char* reference, char* out, size_t size)
{
    size_t length;
    const char* colon = findColon(reference, &length);
    if (!colon || size < 3)
        return nullptr;
    // For "kest16:D1E4" the length is 11 and the text after the colon starts at 7, so n is 4 and
    // out becomes "D1E4". Nothing after the colon gives an empty string, which still counts as
    // success.
    size_t n = length - static_cast<size_t>(colon + 1 - reference);
    if (n > size - 3)
        return nullptr;
    std::memcpy(out, colon + 1, n);
    out[n] = '\0';
    return out;
}

char* qrmDevRefExtractPath(const char* reference, char* out)
{
    size_t length;
    const char* colon = findColon(reference, &length);
    if (!colon)
        return nullptr;
    char work[32];
    if (!qrmDevRefExtractLogicalPath(reference, work, sizeof work))
        return nullptr;
    // The drive number follows the first stop letter. "D1E4" and "Drive4" both stop at an e and
    // give "4"; "/dev/sg4" stops at its g and gives "4" as well.
    const char* stops = (work[0] == 'D' || work[0] == 'd') ? "eE" : "gG";
    const char* stop = std::strpbrk(work, stops);
    if (!stop)
        return nullptr;
    const char* number = stop + 1;
    // The number must run to the end of the text, so "/dev/sg3x" is refused.
    if (!isDriveNumber(number, std::strlen(number)))
        return nullptr;
    char name[QRM_OPS_NAME_SIZE];
    if (!qrmDevRefExtractOpsName(reference, name, sizeof name))
        return nullptr;
    if (qrmAsciiCaseCmp(name, "gen4pcie") != 0) {
        std::snprintf(out, QRM_DEVICE_PATH_SIZE, "/dev/sg%s", number);
        return out;
    }
    const QrmPlatform& p = qrmPlatform();
    // The probes look for a node layout, not for this drive's own node, and the first hit wins.
    // Number 3 becomes /dev/skd/c3d0, else /dev/skd3, else /dev/sg3.
    if (p.fs.access("/dev/skd/.", R_OK) == 0)
        std::snprintf(out, QRM_DEVICE_PATH_SIZE, "/dev/skd/c%sd0", number);
    else if (p.fs.access("/dev/skd0", R_OK) == 0)
        std::snprintf(out, QRM_DEVICE_PATH_SIZE, "/dev/skd%s", number);
    else
        std::snprintf(out, QRM_DEVICE_PATH_SIZE, "/dev/sg%s", number);
    return out;
}

char* qrmDevRefExtractPathOpsType(const char* reference, char* out, int* opsType)
{
    char name[QRM_OPS_NAME_SIZE];
    *opsType = UNKNOWN_OPS;
    // The type depends on the name alone, so it is set even when the path below cannot be
    // resolved.
    if (qrmDevRefExtractOpsName(reference, name, sizeof name)) {
        if (qrmAsciiCaseCmp(name, "kest16") == 0 || qrmAsciiCaseCmp(name, "kest8") == 0)
            *opsType = KEST_OPS;
        else if (qrmAsciiCaseCmp(name, "kest16sasatt") == 0)
            *opsType = KEST_SASATT_OPS;
    }
    return qrmDevRefExtractPath(reference, out);
}

char* qrmDevRefPhysicalToDrive(const char* reference, char* out, size_t size)
{
    char name[QRM_OPS_NAME_SIZE];
    char path[32];
    if (!qrmDevRefExtractOpsName(reference, name, sizeof name))
        return nullptr;
    if (!qrmDevRefExtractLogicalPath(reference, path, sizeof path))
        return nullptr;
    size_t len = std::strlen(path);
    const char* number = nullptr;
    size_t numberLen = 0;
    // This layout must be tested before the /dev/skd3 one, because both have a k at index 6. In
    // "/dev/skd/c3d0" the number starts at index 10 and ends before the next d.
    if (path[0] == '/' && len > 10 && path[8] == '/') { // /dev/skd/c3d0
        number = path + 10;
        const char* d = std::strchr(number, 'd');
        numberLen = d ? static_cast<size_t>(d - number) : std::strlen(number);
    } else if (path[0] == '/' && len > 7 && path[6] == 'g') { // /dev/sg3
        number = path + 7;
        numberLen = len - 7;
    } else if (path[0] == '/' && len > 8 && path[6] == 'k') { // /dev/skd3
        number = path + 8;
        numberLen = len - 8;
    } else if (path[0] == 'u' && len > 4) { // unit2
        number = path + 4;
        numberLen = len - 4;
    }
    if (!number || !isDriveNumber(number, numberLen))
        return nullptr;
    // The precision is needed because the number in "c3d0" is followed by more text.
    // "kest16:/dev/sg12" becomes "kest16:Drive12"; a result that does not fit is reported as
    // failure.
    int n = std::snprintf(out, size, "%s:Drive%.*s", name, static_cast<int>(numberLen), number);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return nullptr;
    return out;
}

void qrmDevRefResolve(const char* reference, DriveTarget* target)
{
    *target = DriveTarget{};
    // Only the pointer is kept, so the reference text must outlive the target.
    target->reference = reference;
    // This buffer is larger than the one used to find the node, so a long logical path can be
    // present while hasPath is false.
    target->hasLogical = qrmDevRefExtractLogicalPath(reference, target->logical, sizeof target->logical) != nullptr;
    if (!target->hasLogical)
        target->logical[0] = '\0';
    target->hasPath = qrmDevRefExtractPathOpsType(reference, target->path, &target->opsType) != nullptr;
}
