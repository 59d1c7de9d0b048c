// API functions: log the request, route it to the drive family, log the result.
#include "api/api.h"
#include "core/enums.h"
#include "core/fmt.h"
#include "log/log.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Common path of the drive operations. The slot names a member of the family's DevOps table, so
// one template serves them all. The request is logged before the lookup and the result after every
// outcome, refusals included.
template <class Args, class Result>
OperationResult callDriveOperation(const char* op, const Args* args, Result* result,
                                   OperationResult (*DevOps::*slot)(const DriveTarget*, const Args*, Result*),
                                   NameValVec* (*fmtArgs)(const Args*), NameValVec* (*fmtResult)(const Result*))
{
    qrmLogArgs(op, args, fmtArgs);
    const DevOps* ops = qrmOpsLookupByDeviceReference(args->target);
    if (!ops) {
        // The worker does not run on this path, so the result is cleared here to keep stale caller
        // data out of the log and the reply. The unsupported case below does the same.
        std::memset(result, 0, sizeof *result);
        result->operationResult = OperationResult::FailedBadDeviceReference;
    } else if (!(ops->*slot)) {
        std::memset(result, 0, sizeof *result);
        result->operationResult = OperationResult::FailedUnsupportedOperation;
    } else {
        // Resolved only once a worker is known to exist. The target lives on this stack frame and
        // is gone when the call returns.
        DriveTarget target;
        qrmDevRefResolve(args->target, &target);
        (ops->*slot)(&target, args, result);
    }
    qrmLogResult(op, result, fmtResult);
    return result->operationResult;
}

// A file name that climbs out of the home directory is refused.
bool hasDotDotComponent(const char* name)
{
    // Compares whole components between slashes: "a/../b" and "a/.." match, while "..a" and "a..b"
    // do not.
    const char* p = name;
    while (*p) {
        const char* end = std::strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// An empty HOME counts as unset; otherwise paths built from it would start at the root directory.
const char* usableHome()
{
    const char* home = qrmPlatform().env.get("HOME");
    return (home && *home) ? home : nullptr;
}

} // namespace

// Defines one qrmApi function per listed operation. An operation added to QRM_DRIVE_OPS needs a
// DevOps member, argument and result records and two formatters, all under the same name.
#define QRM_API_DRIVE_DEFINE(Op) \
    OperationResult qrmApi##Op(const qrm##Op##Args* args, qrm##Op##Result* result) \
    { \
        return callDriveOperation(#Op, args, result, &DevOps::Op, qrmFmt##Op##Args, qrmFmt##Op##Result); \
    }
QRM_DRIVE_OPS(QRM_API_DRIVE_DEFINE)
#undef QRM_API_DRIVE_DEFINE

OperationResult qrmApiScanLocal(const qrmScanLocalArgs* args, qrmScanLocalResult* result)
{
    qrmLogArgs("ScanLocal", args, qrmFmtScanLocalArgs);
    std::memset(result, 0, sizeof *result);
    result->operationResult = OperationResult::Success;
    // The returned vector belongs to this function and is released below, after its strings have
    // been used.
    StrVec* scan = qrmDevicesScanLocal();
    if (!scan) {
        result->operationResult = OperationResult::FailedInsufficientResources;
    } else {
        uint32_t n = 0;
        // Devices beyond QRM_SCAN_MAX_DEVICES are dropped without changing the result code.
        for (int32_t i = 0; i < scan->count && n < QRM_SCAN_MAX_DEVICES; ++i, ++n) {
            char* slot = result->devices[n];
            if (!qrmDevRefPhysicalToDrive(scan->items[i], slot, QRM_OPS_NAME_SIZE)) {
                // Keep the scanned reference, so the list still shows what was found.
                std::snprintf(slot, QRM_DEVICE_REFERENCE_SIZE, "%s", scan->items[i]);
                // One bad reference marks the whole scan as failed, but the loop goes on, so the
                // caller still gets the other devices and the count.
                result->operationResult = OperationResult::FailedBadDeviceReference;
            }
        }
        result->devicesCount = n;
        svDestruct(scan);
    }
    qrmLogResult("ScanLocal", result, qrmFmtScanLocalResult);
    return result->operationResult;
}

OperationResult qrmApiLogMessage(const qrmLogMessageArgs* args, qrmLogMessageResult* result)
{
    qrmLogArgs("LogMessage", args, qrmFmtLogMessageArgs);
    result->operationResult = OperationResult::Unknown;
    // The precision stops the read at the end of the array, so a message that fills it without a
    // terminator is fine.
    qrmLog(0, "%.*s", static_cast<int>(sizeof args->message), args->message);
    result->operationResult = OperationResult::Success;
    qrmLogResult("LogMessage", result, qrmFmtLogMessageResult);
    return result->operationResult;
}

// Writes HOME with a slash added, so "/root" becomes "/root/" and needs 7 bytes with the
// terminator. A path that does not fit leaves an empty string rather than a cut one. Without a
// usable HOME the buffer is not touched, so callers that read it after a failure must clear it
// first.
int qrmGetDefaultPath(char* out, size_t size)
{
    const char* home = usableHome();
    if (!home)
        return -1;
    int n = std::snprintf(out, size, "%s/", home);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

OperationResult qrmApiGetDefaultPath(const qrmGetDefaultPathArgs* args, qrmGetDefaultPathResult* result)
{
    qrmLogArgs("GetDefaultPath", args, qrmFmtGetDefaultPathArgs);
    // Gives an empty path when HOME is unusable, since the helper then writes nothing.
    std::memset(result, 0, sizeof *result);
    result->operationResult = qrmGetDefaultPath(result->path, sizeof result->path) == 0
                                  ? OperationResult::Success
                                  : OperationResult::FailedBadFile;
    qrmLogResult("GetDefaultPath", result, qrmFmtGetDefaultPathResult);
    return result->operationResult;
}

OperationResult qrmApiOpenLog(const qrmOpenLogArgs* args, qrmOpenLogResult* result)
{
    qrmLogArgs("OpenLog", args, qrmFmtOpenLogArgs);
    result->operationResult = OperationResult::Unknown;
    // strnlen bounds the copy, as the fixed-size field may hold a name with no terminator.
    std::string name(args->filename, strnlen(args->filename, sizeof args->filename));
    const char* home = usableHome();
    std::string path;
    if (home)
        path = std::string(home) + "/" + name;
    // The name is always taken relative to HOME, even with a leading slash. It is refused without
    // a HOME, with a ".." component, or when the joined path reaches 1024 characters.
    if (!home || hasDotDotComponent(name.c_str()) || path.size() >= 1024) {
        qrmLog(0, "Failed to start logging to %s", home ? path.c_str() : name.c_str());
        result->operationResult = OperationResult::FailedBadFile;
    } else if (qrmLogOpen(path.c_str()) == 0) {
        // Logged again because the first call came before this log was opened; the new log can
        // then begin with the request that opened it.
        qrmLogArgs("OpenLog", args, qrmFmtOpenLogArgs);
        result->operationResult = OperationResult::Success;
    } else {
        result->operationResult = OperationResult::FailedBadFile;
    }
    qrmLogResult("OpenLog", result, qrmFmtOpenLogResult);
    return result->operationResult;
}

OperationResult qrmApiCloseLog(const qrmCloseLogArgs* args, qrmCloseLogResult* result)
{
    // Has to come before qrmLogClose, while the log being closed can still take the request.
    qrmLogArgs("CloseLog", args, qrmFmtCloseLogArgs);
    result->operationResult = OperationResult::Unknown;
    qrmLogClose();
    result->operationResult = OperationResult::Success;
    qrmLogResult("CloseLog", result, qrmFmtCloseLogResult);
    return result->operationResult;
}

// A version longer than the buffer is cut to size - 1 characters and still terminated.
void qrmGetVersion(char* out, size_t size) { std::snprintf(out, size, "%s", QRM_API_VERSION); }

OperationResult qrmApiGetVersion(const qrmGetVersionArgs* args, qrmGetVersionResult* result)
{
    qrmLogArgs("GetVersion", args, qrmFmtGetVersionArgs);
    std::memset(result, 0, sizeof *result);
    qrmGetVersion(result->version, sizeof result->version);
    result->operationResult = OperationResult::Success;
    qrmLogResult("GetVersion", result, qrmFmtGetVersionResult);
    return result->operationResult;
}

void qrmGetChecksum(uint32_t* out) { *out = QRM_API_CHECKSUM; }

OperationResult qrmApiGetChecksum(const qrmGetChecksumArgs* args, qrmGetChecksumResult* result)
{
    qrmLogArgs("GetChecksum", args, qrmFmtGetChecksumArgs);
    std::memset(result, 0, sizeof *result);
    qrmGetChecksum(&result->checksum);
    result->operationResult = OperationResult::Success;
    qrmLogResult("GetChecksum", result, qrmFmtGetChecksumResult);
    return result->operationResult;
}

// Sleeps through the platform object rather than calling the system directly, so a replaced
// sleeper also governs this delay.
void qrmDelay(uint32_t seconds) { qrmPlatform().sleeper.sleep(seconds); }

OperationResult qrmApiDelay(const qrmDelayArgs* args, qrmDelayResult* result)
{
    qrmLogArgs("Delay", args, qrmFmtDelayArgs);
    result->operationResult = OperationResult::Unknown;
    qrmDelay(args->delay);
    result->operationResult = OperationResult::Success;
    qrmLogResult("Delay", result, qrmFmtDelayResult);
    return result->operationResult;
}

void qrmGetSystemName(uint32_t* major, uint32_t* minor, uint32_t* version)
{
    *major = 1;
    *minor = 0;
    *version = 0;
}

OperationResult qrmApiGetSystemName(const qrmGetSystemNameArgs* args, qrmGetSystemNameResult* result)
{
    qrmLogArgs("GetSystemName", args, qrmFmtGetSystemNameArgs);
    std::memset(result, 0, sizeof *result);
    qrmGetSystemName(&result->majorName, &result->minorName, &result->version);
    result->operationResult = OperationResult::Success;
    qrmLogResult("GetSystemName", result, qrmFmtGetSystemNameResult);
    return result->operationResult;
}

// Reports which operations the drive family has a worker for, without contacting the drive. With a
// null reference, or one that matches no family, every operation is reported as Allowed, so
// Allowed does not show that the drive exists. The call succeeds in each case.
OperationResult qrmGetDriveCapabilities(const char* reference, qrmGetDeviceCapabilitiesResult* result)
{
    const DevOps* ops = reference ? qrmOpsLookupByDeviceReference(reference) : nullptr;
// Expanded once per drive operation, so the result record needs a capa field for each name in
// QRM_DRIVE_OPS.
#define QRM_CAPA_SET(Op) result->capa##Op = (!ops || ops->Op) ? Capability::Allowed : Capability::Unsupported;
    QRM_DRIVE_OPS(QRM_CAPA_SET)
#undef QRM_CAPA_SET
    result->operationResult = OperationResult::Success;
    return result->operationResult;
}

OperationResult qrmGetDeviceCapabilities(const char* reference, qrmGetDeviceCapabilitiesResult* result)
{
    return qrmGetDriveCapabilities(reference, result);
}

// True when every scanned name begins with "other"; only the first five characters are compared.
// An empty scan also gives true, so callers that need a device must check the count themselves.
bool driveTypeOnlyOther(const qrmScanLocalResult* scan)
{
    // Caps the count at the array size, so a record with too large a count cannot lead the loop
    // past the end.
    uint32_t n = scan->devicesCount < QRM_SCAN_MAX_DEVICES ? scan->devicesCount : QRM_SCAN_MAX_DEVICES;
    for (uint32_t i = 0; i < n; ++i)
        if (qrmAsciiCaseNCmp(scan->devices[i], "other", 5) != 0)
            return false;
    return true;
}
