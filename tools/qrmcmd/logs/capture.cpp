// CaptureFieldData: the host, the drive log, GetInfo, GetState and
// GetStatistics as text, and the configuration image, packed into a tar
// archive that is then scrambled as a whole.
#include "logs/logs.h"

#include "api/api.h"
#include "log/log.h"
#include "logs/scrambler.h"
#include "platform/platform.h"
#include "sata/sata_ops.h"
#include "scsi/scsi_ops.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

using StateResult = qrmGetStateResult;

// Gathers what can be read about one drive into a caller's buffer, under the control of
// qrmCaptureInto, which the SCSI and SATA entry points call with their own flag. The CfdContext is
// the shared state: qrmCaptureInto opens one named entry after another in it, and a capture helper
// appends to whichever entry is open, so the order of calls decides where its text lands. A helper
// that fails notes the problem and returns, and the next section still runs. qrmCfdFinish then
// gives the archive's length or a negative value, and scrambling must follow it because it runs in
// place over the finished bytes.
template <size_t N>
int textLength(const char (&text)[N])
{
    return static_cast<int>(strnlen(text, N));
}

void captureTime(CfdContext* cfd)
{
    char stamp[64];
    if (!qrmFormatTimestamp(stamp, sizeof stamp))
        qrmLog(0, "captureTime NULL");
    qrmCfdPrintf(cfd, "Date and Time %s\n", stamp);
    qrmLog(0, "captureTime Date and Time %s", stamp);
}

void captureHost(CfdContext* cfd)
{
    char name[100] = {};
    // A failed lookup may leave part of a name behind, so the text is cut to empty; the line is
    // still written, with nothing after "Hostname".
    if (qrmPlatform().host.hostName(name, sizeof name) != 0)
        name[0] = '\0';
    qrmCfdPrintf(cfd, "Linux Hostname %s\n", name);
    qrmLog(0, "captureHost %s", name);
}

void captureQrmVersion(CfdContext* cfd)
{
    char version[128];
    qrmGetVersion(version, sizeof version);
    qrmCfdPrintf(cfd, "QrmVersion %s\n", version);
    qrmLog(0, "captureQrmVersion %s", version);
}

// The log reader writes into the open entry; it needs room for the largest log.
void captureGetLog(CfdContext* cfd, const DriveTarget* target, bool sata)
{
    // The test uses the largest area for both kinds of drive, although getLogHelper can do with
    // 0x10000 bytes for the older layout. With less room left, no log command is sent to the
    // drive.
    if (qrmCfdAvailable(cfd) < static_cast<int32_t>(QRM_LOG_AREA)) {
        qrmLog(0, "captureGetLog archive room 0x%x below 0x%x", static_cast<unsigned>(qrmCfdAvailable(cfd)),
               QRM_LOG_AREA);
        qrmCfdAllocate(cfd, static_cast<int32_t>(QRM_LOG_AREA)); // records the overflow
        return;
    }
    uint32_t length = 0;
    // The log goes straight into the archive buffer at the write position, which saves a second
    // buffer of the log's size.
    uint8_t* at = cfd->buffer + cfd->used;
    // The helpers clear all the room they are given before reading, so everything from the write
    // position to the buffer's end is zeroed here. Nothing beyond cfd->used may hold data worth
    // keeping at this point.
    auto room = static_cast<uint32_t>(qrmCfdAvailable(cfd));
    OperationResult result =
        sata ? getSataLogHelper(target, at, room, &length) : getLogHelper(target, at, room, &length);
    // The write position moves on success alone. After a failure, whatever the helper left in the
    // buffer is not part of the entry, and the next write goes over it.
    if (result == OperationResult::Success)
        cfd->used += static_cast<int32_t>(length);
    else
        qrmLog(0, "captureGetLog qrmApiGetLog failed");
}

void captureGetInfo(CfdContext* cfd, const DriveTarget* target)
{
    qrmLog(0, "captureGetInfo");
    qrmGetInfoArgs args{};
    // snprintf cuts a reference that is too long for args.target and still ends it with NUL; the
    // archive text below prints the uncut one.
    std::snprintf(args.target, sizeof args.target, "%s", target->reference);
    qrmGetInfoResult r{};
    OperationResult result = qrmApiGetInfo(&args, &r);
    if (result != OperationResult::Success) {
        // The failure text goes into the open entry in place of the fields, so a reader of the
        // archive can tell a refused request from a missing section.
        qrmCfdPrintf(cfd, "captureGetInfo qrmApiGetInfo failed result = 0x%x", static_cast<unsigned>(result));
        qrmLog(0, "captureGetInfo qrmApiGetInfo failed");
        return;
    }
    qrmCfdPrintf(cfd, "logical device = %s\n", target->reference);
    // The precision from textLength stops the print at the array's end. A name that fills its
    // whole array has no closing NUL, and a plain %s would run on into the next member.
    qrmCfdPrintf(cfd, "model = %.*s\n", textLength(r.modelName), r.modelName);
    qrmCfdPrintf(cfd, "serial = %.*s\n", textLength(r.serialNumber), r.serialNumber);
    qrmCfdPrintf(cfd, "firmware version = %.*s\n", textLength(r.firmwareVersion), r.firmwareVersion);
    qrmCfdPrintf(cfd, "boot loader version = %.*s\n", textLength(r.bootLoaderVersion), r.bootLoaderVersion);
    qrmCfdPrintf(cfd, "hw config version = %.*s\n", textLength(r.hwConfigVersion), r.hwConfigVersion);
    qrmCfdPrintf(cfd, "xRom version = %.*s\n", textLength(r.xRomVersion), r.xRomVersion);
    qrmCfdPrintf(cfd, "wwnn = %.*s\n", textLength(r.wwnn), r.wwnn);
    // The cast makes the argument match %lld whatever integer type the member has; a mismatch in a
    // variadic call is undefined behaviour.
    qrmCfdPrintf(cfd, "capacityInSectors = %lld\n", static_cast<long long>(r.capacityInSectors));
    qrmCfdPrintf(cfd, "capacityInGB = %u\n", r.capacityInGB);
    qrmCfdPrintf(cfd, "sectorSize = %d\n", static_cast<int>(r.sectorSize));
    qrmCfdPrintf(cfd, "physicalPath = %.*s\n", textLength(r.physicalPath), r.physicalPath);
    qrmCfdPrintf(cfd, "userMin = 0x%x\n", r.userMin);
    qrmCfdPrintf(cfd, "userMax = 0x%x\n", r.userMax);
    qrmCfdPrintf(cfd, "nandTotal = 0x%x\n", r.nandTotal);
    qrmCfdPrintf(cfd, "channels = 0x%x\n", r.channels);
    qrmCfdPrintf(cfd, "logical = 0x%x\n", r.logical);
    qrmCfdPrintf(cfd, "nandBlock = 0x%x\n", r.nandBlock);
    qrmCfdPrintf(cfd, "memSize = 0x%x\n", r.memSize);
    qrmCfdPrintf(cfd, "firmwareType = 0x%x\n", r.firmwareType);
}

// The SAS and Fibre Channel lines, in order.
#define QRM_SAS_LINES(X) \
    X(smartReadErrorsRate) \
    X(smartReadErrorsExceeded) \
    X(smartWriteErrorsRate) \
    X(smartWriteErrorsExceeded) \
    X(smartEccCorrectionRate) \
    X(smartEccCorrectionExceeded) \
    X(smartEraseErrorRate) \
    X(smartEraseErrorExceeded) \
    X(smartPowerOnHours) \
    X(smartPowerCycleCount) \
    X(smartTemperature) \
    X(smartTemperatureExceeded) \
    X(smartFreeBlocksPercentage) \
    X(smartFreeBlocksPercentageExceeded) \
    X(smartPowerBackupConditionFault) \
    X(smartTranslationTableRebuildCount) \
    X(smartTranslationTableRebuildRequired) \
    X(smartRomCheckFault) \
    X(smartWrongFirmwareFault) \
    X(smartLowFreepagesThreshold) \
    X(smartWriteErrorRateThreshold) \
    X(smartReadErrorRateThreshold) \
    X(smartEraseErrorRateThreshold) \
    X(smartTemperatureThreshold) \
    X(smartEccCorrectionThreshold)
// Pairs a line's label with a pointer to the member that supplies its number, so one loop can
// print the whole table from any StateResult.
struct StateLine {
    const char* name;
    uint32_t StateResult::*value;
};
// The label is the member's own name turned into text, so the two can't drift apart:
// smartPowerOnHours becomes {"smartPowerOnHours", &StateResult::smartPowerOnHours}. Renaming a
// member therefore changes the archive's text as well.
#define QRM_STATE_LINE(name) {#name, &StateResult::name},
const StateLine sasLines[] = {QRM_SAS_LINES(QRM_STATE_LINE)};
#undef QRM_STATE_LINE
#undef QRM_SAS_LINES

// A SATA SMART group: which attribute set has it, and where its Exceeded line stands.
enum class GroupSet { Both, New, Old };
// AfterAttr puts the Exceeded line after Attr under both attribute sets, AfterAttrOld does so
// under the old set alone, and First puts it ahead of Attr. With None the group has no such line.
enum class ExceededLine { None, AfterAttr, AfterAttrOld, First };
// The rows below fill this by position, so the order of the five member pointers must match the
// order in the QRM_MEMBERS_ macros. Four of them share one type, and swapping two would compile
// and print wrong numbers under the right labels.
struct SataGroup {
    const char* name;
    GroupSet set;
    ExceededLine exceededAt;
    uint32_t StateResult::*attr;
    // Null for groups without an Exceeded member. A row marked First must have it set, because
    // sataStateLines reads through it there without a null test.
    uint32_t StateResult::*exceeded;
    uint32_t StateResult::*value;
    uint32_t StateResult::*threshold;
    uint64_t StateResult::*raw;
};
// The groups in order: X(form, group, set, Exceeded line). Form P is plain,
// E has an Exceeded member; the record keeps two historic member spellings,
// so EraseCount's first line reads "EraseCountRateAttr" and the
// EndtoendErrorDetection lines "Endtoend" over "Endotend" members.
#define QRM_CAPTURE_SATA_GROUPS(X) \
    X(E, RawReadErrorRate, Both, AfterAttrOld) \
    X(E, ThroughputPerformance, Both, AfterAttrOld) \
    X(E, ReallocatedBlockCount, Both, AfterAttr) \
    X(P, PowerOnHours, Both, None) \
    X(P, PowerCycleCount, Both, None) \
    X(P, SoftReadErrorRate, Both, None) \
    X(ERASE, EraseCount, Both, None) \
    X(P, EraseFailCount, Both, None) \
    X(ENDTOEND, EndtoendErrorDetection, Old, None) \
    X(P, FirmwareLogicTrapCount, New, None) \
    X(P, RecoveryEventCount, Old, None) \
    X(P, WearLevelingCount, Both, None) \
    X(P, UnexpectedPowerLoss, Old, None) \
    X(P, ReservedBlockCount, Both, None) \
    X(P, ProgramFailCount, Both, None) \
    X(P, UncorrectableErrorCount, New, None) \
    X(P, RuntimeBadBlock, Old, None) \
    X(P, ReportedUncorrectableErrors, Both, None) \
    X(P, CommandTimeout, Both, None) \
    X(P, CurrentTemperature, Both, None) \
    X(P, ReadRetryRate, New, None) \
    X(P, CorrectableErrorCount, Old, None) \
    X(P, OfflineSurfaceScan, Both, None) \
    X(P, UDMACRCErrorCount, Both, None) \
    X(E, VolatileMemoryBackupSourceFailure, New, First) \
    X(P, SsdLifeRemaining, New, None) \
    X(P, WriteCount, Old, None) \
    X(P, LinkErrorEvents, New, None) \
    X(P, HostBlocksWritten, New, None) \
    X(P, HostBlocksRead, New, None)
// The null in second place stands for the absent Exceeded member and keeps the later pointers in
// their proper slots.
#define QRM_MEMBERS_P(g) \
    &StateResult::sataSmart##g##Attr, nullptr, &StateResult::sataSmart##g##Value, \
        &StateResult::sataSmart##g##Threshold, &StateResult::sataSmart##g##ValueRaw
#define QRM_MEMBERS_E(g) \
    &StateResult::sataSmart##g##Attr, &StateResult::sataSmart##g##Exceeded, &StateResult::sataSmart##g##Value, \
        &StateResult::sataSmart##g##Threshold, &StateResult::sataSmart##g##ValueRaw
// Just the Attr member has "Rate" in its name; Value, Threshold and ValueRaw follow the plain
// EraseCount pattern. The argument g is unused because the members are spelt out.
#define QRM_MEMBERS_ERASE(g) \
    &StateResult::sataSmartEraseCountRateAttr, nullptr, &StateResult::sataSmartEraseCountValue, \
        &StateResult::sataSmartEraseCountThreshold, &StateResult::sataSmartEraseCountValueRaw
// The first three members are spelt "Endotend" but the raw one "Endtoend", so pasting the group
// name could not reach them all.
#define QRM_MEMBERS_ENDTOEND(g) \
    &StateResult::sataSmartEndotendErrorDetectionAttr, nullptr, &StateResult::sataSmartEndotendErrorDetectionValue, \
        &StateResult::sataSmartEndotendErrorDetectionThreshold, &StateResult::sataSmartEndtoendErrorDetectionValueRaw
// The form is pasted onto QRM_MEMBERS_ to choose the macro. For example, X(P, PowerOnHours, Both,
// None) becomes {"PowerOnHours", GroupSet::Both, ExceededLine::None, ...} with the five pointers
// of form P, the second of them null.
#define QRM_GROUP_ROW(form, g, set, at) {#g, GroupSet::set, ExceededLine::at, QRM_MEMBERS_##form(g)},
const SataGroup sataGroups[] = {QRM_CAPTURE_SATA_GROUPS(QRM_GROUP_ROW)};
#undef QRM_GROUP_ROW
#undef QRM_MEMBERS_P
#undef QRM_MEMBERS_E
#undef QRM_MEMBERS_ERASE
#undef QRM_MEMBERS_ENDTOEND
#undef QRM_CAPTURE_SATA_GROUPS

// Prints the groups in table order, four or five lines for a group that belongs to the drive's
// attribute set and none for the others.
void sataStateLines(CfdContext* cfd, const StateResult& r)
{
    // The record does not name its set, so it is told from one attribute: all ones in
    // LinkErrorEvents means the old set, anything else, zero included, the new one.
    // LinkErrorEvents is itself a New group, so the marker value is not printed.
    bool newSet = r.sataSmartLinkErrorEventsAttr != 0xFFFFFFFFu;
    for (const SataGroup& g : sataGroups) {
        // Groups marked Both pass under either set. With the old set, RecoveryEventCount is
        // printed and ReadRetryRate skipped; with the new set it is the other way round.
        if ((g.set == GroupSet::New && !newSet) || (g.set == GroupSet::Old && newSet))
            continue;
        // RawReadErrorRate gets its Exceeded line under the old set but not the new;
        // ReallocatedBlockCount gets one under both. The pointer is tested first, so a group
        // without the member can't be read through null.
        bool exceeded = g.exceeded && (g.exceededAt == ExceededLine::AfterAttr ||
                                       (g.exceededAt == ExceededLine::AfterAttrOld && !newSet));
        // This placement is handled apart from the flag above, which stays false for First;
        // otherwise the line would appear twice.
        if (g.exceededAt == ExceededLine::First)
            qrmCfdPrintf(cfd, "sataSmart%sExceeded = %u\n", g.name, r.*g.exceeded);
        // The row is recognised by its member pointer, not its name. Its label carries the "Rate"
        // of the member, where the general form would print "sataSmartEraseCountAttr".
        if (g.attr == &StateResult::sataSmartEraseCountRateAttr)
            qrmCfdPrintf(cfd, "sataSmartEraseCountRateAttr = %u\n", r.*g.attr);
        else
            qrmCfdPrintf(cfd, "sataSmart%sAttr = %u\n", g.name, r.*g.attr);
        if (exceeded)
            qrmCfdPrintf(cfd, "sataSmart%sExceeded = %u\n", g.name, r.*g.exceeded);
        qrmCfdPrintf(cfd, "sataSmart%sValue = %u\n", g.name, r.*g.value);
        qrmCfdPrintf(cfd, "sataSmart%sThreshold = %u\n", g.name, r.*g.threshold);
        qrmCfdPrintf(cfd, "sataSmart%sValueRaw = %llu\n", g.name, static_cast<unsigned long long>(r.*g.raw));
    }
}

// Decides by the first four letters of the ops name in the device reference, in either case. A
// reference whose ops name can't be extracted counts as not SATA and gets the SAS lines.
bool sataReference(const char* reference)
{
    char ops[QRM_OPS_NAME_SIZE];
    return qrmDevRefExtractOpsName(reference, ops, sizeof ops) && strncasecmp(ops, "kest", 4) == 0;
}

void captureGetState(CfdContext* cfd, const DriveTarget* target)
{
    qrmLog(0, "captureGetState");
    qrmGetStateArgs args{};
    std::snprintf(args.target, sizeof args.target, "%s", target->reference);
    // The record lives on the heap, not the stack, and make_unique both zeroes it and frees it on
    // the early return as well as at the end.
    auto r = std::make_unique<StateResult>();
    OperationResult result = qrmApiGetState(&args, r.get());
    if (result != OperationResult::Success) {
        qrmCfdPrintf(cfd, "captureGetState qrmApiGetState failed result = 0x%x", static_cast<unsigned>(result));
        qrmLog(0, "captureGetState qrmApiGetState failed");
        return;
    }
    qrmCfdPrintf(cfd, "logical device = %s\n", target->reference);
    qrmCfdPrintf(cfd, "deviceState = %u\n", static_cast<unsigned>(r->deviceState));
    qrmCfdPrintf(cfd, "percentDone = %u\n", r->percentDone);
    // The choice comes from the reference text, not from the sata flag given to qrmCaptureInto,
    // which this function does not receive.
    if (sataReference(target->reference))
        sataStateLines(cfd, *r);
    else
        for (const StateLine& line : sasLines)
            qrmCfdPrintf(cfd, "%s = %u\n", line.name, (*r).*line.value);
    qrmCfdPrintf(cfd, "estimatedRemainingLifePercentage = %u\n", r->estimatedRemainingLifePercentage);
}

void captureGetStatistics(CfdContext* cfd, const DriveTarget* target)
{
    qrmLog(0, "captureGetStatistics");
    qrmGetStatisticsArgs args{};
    std::snprintf(args.target, sizeof args.target, "%s", target->reference);
    // The request names the level, but the "statistics level" line below prints the one found in
    // the result.
    args.level = StatisticsLevel::SinceMade;
    qrmGetStatisticsResult r{};
    OperationResult result = qrmApiGetStatistics(&args, &r);
    if (result != OperationResult::Success) {
        qrmCfdPrintf(cfd, "captureGetStatistics qrmApiGetStatistics failed result = 0x%x",
                     static_cast<unsigned>(result));
        qrmLog(0, "captureGetStatistics qrmApiGetStatistics failed");
        return;
    }
    qrmCfdPrintf(cfd, "logical device = %s\n", target->reference);
    qrmCfdPrintf(cfd, "statistics level = %llu\n", static_cast<unsigned long long>(r.level));
    // The sixteen counters in record order.
    for (const QrmFieldDesc* f = qrmGetStatisticsResultFields; f->name; ++f) {
        // The table ends at a null name and can describe members of other widths. Those must be
        // passed over, because the copy below takes eight bytes whatever the field is.
        if (f->kind != QrmFieldKind::U64)
            continue;
        uint64_t value;
        // The offset counts bytes from the start of the result, so the table must be the one that
        // describes this very record. memcpy reads the value without relying on alignment or
        // breaking the aliasing rules.
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(&r) + f->offset, sizeof value);
        qrmCfdPrintf(cfd, "%s = %llu\n", f->name, static_cast<unsigned long long>(value));
    }
}

// Appends one sector of configuration for both kinds of drive. A count other than ATA_SECTOR is
// noted in the open entry and in the log, and the capture goes on.
void writeConfig(CfdContext* cfd, const uint8_t* image)
{
    int count = qrmCfdWrite(cfd, image, ATA_SECTOR);
    if (count != static_cast<int>(ATA_SECTOR)) {
        qrmCfdPrintf(cfd, "Problem config file qrmCfdWrite cnt %d != readlength %d\n", count,
                     static_cast<int>(ATA_SECTOR));
        qrmLog(0, "Problem config file qrmCfdWrite cnt %d != readlength %d", count, static_cast<int>(ATA_SECTOR));
    }
}

void captureConfig(CfdContext* cfd, const DriveTarget* target)
{
    qrmLog(0, "captureConfig");
    if (!target->hasPath) {
        qrmCfdPrintf(cfd, "Problem with extracting path from devRef %s\n", target->reference);
        return;
    }
    // Zeroed first, so bytes the drive does not fill reach the archive as zeros and not as old
    // stack contents. The buffer has to outlive the command, since the request is built around it.
    uint8_t image[ATA_SECTOR] = {};
    SSRCB rcb;
    scsiBuildReadBuffer(&rcb, image);
    if (qrmScsiExecute(target->path, &rcb, "Capture Field Data qrmScsiReadConfig") != 0) {
        qrmCfdPrintf(cfd, "Problem with executing READ_BUFFER for config file\n");
        qrmLog(0, "Problem with executing READ_BUFFER for config file");
        return;
    }
    writeConfig(cfd, image);
}

void captureSataConfig(CfdContext* cfd, const DriveTarget* target)
{
    qrmLog(0, "captureSataConfig");
    // qrmCaptureInto has already turned away targets without a path, so here it is the unknown ops
    // type that can stop the read, before a command is built for it.
    if (!target->hasPath || target->opsType == UNKNOWN_OPS) {
        qrmCfdPrintf(cfd, "Problem with extracting path from devRef %s\n", target->reference);
        return;
    }
    uint8_t image[ATA_SECTOR] = {};
    SARCB rcb;
    OperationResult failure;
    sataBuildReadConfig(&rcb, image);
    if (!sataSend(target, &rcb, "Capture Field Data qrmSataReadConfig", &failure)) {
        qrmCfdPrintf(cfd, "Problem with executing READ_BUFFER for config file\n");
        return;
    }
    writeConfig(cfd, image);
}

} // namespace

// The count is zeroed first and set again just before Success, so on any failure the caller sees
// zero bytes. A capture can succeed with sections that hold nothing but a failure text.
OperationResult qrmCaptureInto(const DriveTarget* target, bool sata, uint8_t* buffer, int32_t capacity, uint32_t* count)
{
    *count = 0;
    const char* operation = sata ? "qrmSataCaptureFieldData" : "qrmScsiCaptureFieldData";
    // Once this succeeds, each way out has to release the context: qrmCfdCancel on the early
    // returns, qrmCfdFinish at the end.
    CfdContext* cfd = qrmCfdStart(buffer, capacity);
    if (!cfd) {
        qrmLog(0, "%s cfd is NULL", operation);
        return OperationResult::FailedBadRequest;
    }
    if (!target->hasPath) {
        qrmCfdCancel(cfd);
        return OperationResult::FailedBadDeviceReference;
    }
    // The archive is scrambled at the end: the pair is needed before anything is sent.
    QrmScrambler scrambler{};
    if (!qrmScramblerFromSettings(&scrambler)) {
        qrmCfdCancel(cfd);
        return OperationResult::FailedUnsupportedOperation;
    }
    // The first three helpers share this one entry; each later section opens its own just before
    // its helper runs.
    qrmCfdSubfile(cfd, "GetHost");
    captureTime(cfd);
    captureHost(cfd);
    captureQrmVersion(cfd);
    qrmCfdSubfile(cfd, "GetLog");
    // The log is the largest section and sits ahead of the others, so its size decides how much
    // room is left for them.
    captureGetLog(cfd, target, sata);
    qrmCfdSubfile(cfd, "GetInfo");
    captureGetInfo(cfd, target);
    qrmCfdSubfile(cfd, "GetState");
    captureGetState(cfd, target);
    qrmCfdSubfile(cfd, "GetStatistics");
    captureGetStatistics(cfd, target);
    qrmCfdSubfile(cfd, "GetConfig");
    if (sata)
        captureSataConfig(cfd, target);
    else
        captureConfig(cfd, target);
    int length = qrmCfdFinish(cfd);
    // Running out of room does not stop the sections above; it surfaces here. An archive that did
    // not fit is reported as a failure and not handed out cut short.
    if (length < 0) {
        qrmLog(0, "%s aborting writing file due to CFD error", operation);
        return OperationResult::FailedInsufficientResources;
    }
    if (sata)
        qrmLog(0, "encrypt cnt = %d sizeof cfd %d", length, 8);
    else
        qrmLog(0, "encrypt cnt = %dsizeof cfd %d", length, 8);
    // The scrambling covers the finished archive from its first byte, tar headers included, so it
    // must be undone as a whole before a tar reader can open the file.
    qrmScrambleBytes(buffer, static_cast<size_t>(length), &scrambler);
    *count = static_cast<uint32_t>(length);
    return OperationResult::Success;
}

OperationResult qrmScsiCaptureFieldData(const DriveTarget* target, const qrmCaptureFieldDataArgs*,
                                        qrmCaptureFieldDataResult* r)
{
    // Clears the data area too, so nothing from an earlier use of the record remains past the
    // archive's end.
    std::memset(r, 0, sizeof *r);
    // QRM_CAPTURE_CAPACITY must not exceed the size of r->fieldData, since it is the one limit the
    // archive writer is given. The result is stored in the record as well as returned.
    r->operationResult = qrmCaptureInto(target, false, r->fieldData, QRM_CAPTURE_CAPACITY, &r->fieldDataCount);
    return r->operationResult;
}

OperationResult qrmSataCaptureFieldData(const DriveTarget* target, const qrmCaptureFieldDataArgs*,
                                        qrmCaptureFieldDataResult* r)
{
    std::memset(r, 0, sizeof *r);
    // Differs from the SCSI entry point in the flag alone, which selects the log reader, the
    // configuration command and the names used in the log.
    r->operationResult = qrmCaptureInto(target, true, r->fieldData, QRM_CAPTURE_CAPACITY, &r->fieldDataCount);
    return r->operationResult;
}
