// Simulated drives "devstub:unitN": every operation answers at once with
// fixed values, so the layers above run without hardware.
#include "api/api.h"
#include "api/results.h"
#include "log/log.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

// These operations fill the caller's result record and return the outcome stored in it, keeping no
// state between calls. Each one zeroes the record first, so a field it does not set reads as 0.
// Requests are ignored, and only GetInfo looks at its target. The scan works apart from them: it
// reads a count from the environment and names that many units from 0. The helpers for drive size
// and capabilities have external linkage because the table for other makers' drives builds its
// answers from them too.
constexpr int QRM_DEVSTUB_MAX = 1000;

template <class Result>
void zeroSuccess(Result* result)
{
    qrmZeroResult(result, OperationResult::Success);
}

// N is deduced from the array, so the size cannot disagree with the field. Text that does not fit
// is cut to N - 1 characters and still terminated.
template <size_t N>
void setText(char (&field)[N], const char* text)
{
    std::snprintf(field, N, "%s", text);
}

} // namespace

// The caller owns the returned list and must release it with svDestruct. nullptr means the list
// could not be created; an unset variable gives an empty list instead.
StrVec* qrmDevStubScanLocal()
{
    StrVec* sv = svNew();
    if (!sv)
        return nullptr;
    const char* env = qrmPlatform().env.get("QRMDEVSTUB_COUNT");
    int count = 0;
    bool capped = false;
    // Only leading digits count: "12x" gives 12, while "-3" or " 5" gives 0. A null env skips the
    // loop.
    for (const char* p = env; p && *p >= '0' && *p <= '9'; ++p) {
        count = count * 10 + (*p - '0');
        // Testing after each digit keeps count from overflowing, since it is at most 1000 before
        // the next step. "2500" runs 2, 25, 250, 2500, then becomes 1000 and stops; "1000" itself
        // passes without the capped message.
        if (count > QRM_DEVSTUB_MAX) {
            count = QRM_DEVSTUB_MAX;
            capped = true;
            break;
        }
    }
    if (capped)
        qrmLog(0, "QRMDEVSTUB_COUNT capped at %d", QRM_DEVSTUB_MAX);
    for (int i = 0; i < count; ++i)
        svAddf(sv, "devstub:unit%d", i);
    for (int i = 0; i < sv->count; ++i)
        qrmLog(0, "  found devstub[%d] = %s", i, sv->items[i]);
    return sv;
}

// The logical path is the one field taken from the target. Without a logical name it stays the
// empty string that zeroing left.
OperationResult qrmDevStubGetInfo(const DriveTarget* target, const qrmGetInfoArgs*, qrmGetInfoResult* r)
{
    zeroSuccess(r);
    setText(r->modelName, "modelName");
    setText(r->firmwareVersion, "firmwareVersion");
    r->capacityInSectors = 4444;
    r->sectorSize = 5555;
    setText(r->physicalPath, "physicalPath");
    if (target->hasLogical)
        setText(r->logicalPath, target->logical);
    setText(r->serialNumber, "serialNumber");
    setText(r->wwnn, "wwnn");
    // Each list has one entry, and its count must be set with it, because zeroing left the count
    // at 0.
    r->supportedSectorSizes[0] = 11111111;
    r->supportedSectorSizesCount = 1;
    r->supportedDifLevels[0] = DifLevel::Unknown;
    r->supportedDifLevelsCount = 1;
    r->userMin = 13131313;
    r->userMax = 14141414;
    r->nandTotal = 15151515;
    r->channels = 16161616;
    r->logical = 17171717;
    r->nandBlock = 18181818;
    r->memSize = 19191919;
    r->firmwareType = 20202020;
    return r->operationResult;
}

OperationResult qrmDevStubGetState(const DriveTarget*, const qrmGetStateArgs*, qrmGetStateResult* r)
{
    zeroSuccess(r);
    r->deviceState = DeviceState::Ready;
    r->percentDone = 3333;
    r->smartReadErrorsRate = 4444;
    r->smartWriteErrorsRate = 6666;
    r->smartEccCorrectionRate = 8888;
    r->smartEraseErrorRate = 10101010;
    r->smartPowerOnHours = 12121212;
    r->smartPowerCycleCount = 13131313;
    r->smartTemperature = 14141414;
    r->smartFreeBlocksPercentage = 16161616;
    r->smartTranslationTableRebuildCount = 19191919;
    r->estimatedRemainingLifePercentage = 29;
    r->smartReadErrorRateThreshold = 25252525;
    r->smartWriteErrorRateThreshold = 24242424;
    r->smartEccCorrectionThreshold = 28282828;
    r->smartEraseErrorRateThreshold = 26262626;
    r->smartTemperatureThreshold = 27272727;
    r->smartLowFreepagesThreshold = 23232323;
    // The flags are constants, not results of comparing the values with the thresholds above: the
    // read error rate is 4444 against a threshold of 25252525, yet its flag is 1. The state stays
    // Ready beside them.
    r->smartReadErrorsExceeded = 1;
    r->smartWriteErrorsExceeded = 1;
    r->smartEccCorrectionExceeded = 1;
    r->smartEraseErrorExceeded = 1;
    r->smartTemperatureExceeded = 1;
    r->smartFreeBlocksPercentageExceeded = 1;
    r->smartPowerBackupConditionFault = 1;
    r->smartTranslationTableRebuildRequired = 1;
    r->smartRomCheckFault = 1;
    r->smartWrongFirmwareFault = 1;
    return r->operationResult;
}

OperationResult qrmDevStubGetStatistics(const DriveTarget*, const qrmGetStatisticsArgs*, qrmGetStatisticsResult* r)
{
    zeroSuccess(r);
    r->level = StatisticsLevel::Unknown;
    r->readCommands = 3333;
    r->readCommandHits = 4444;
    r->readBlocks = 5555;
    r->readBlockHits = 6666;
    r->readStalled = 7777;
    r->writeCommands = 8888;
    r->writeBlocks = 9999;
    r->totalEraseCount = 10101010;
    r->writeOddStart = 11111111;
    r->writeOddEnd = 12121212;
    r->writeStalled = 13131313;
    r->nandReadCommands = 14141414;
    r->nandReadBlocks = 15151515;
    r->nandWriteCommands = 16161616;
    r->nandWriteBlocks = 17171717;
    r->nandReadBefWrite = 18181818;
    return r->operationResult;
}

// The buffer operations put their own name at the start and count one byte.
#define QRM_DEVSTUB_BUFFER(Op, field) \
    OperationResult qrmDevStub##Op(const DriveTarget*, const qrm##Op##Args*, qrm##Op##Result* r) \
    { \
        zeroSuccess(r); \
        std::memcpy(r->field, #field, sizeof #field - 1); \
        r->field##Count = 1; \
        return r->operationResult; \
    }
// For fieldData the nine letters of the field's name are copied without a terminator, and
// fieldDataCount becomes 1, so a reader that goes by the count sees just "f". The bytes after the
// name are 0 from the zeroing.
QRM_DEVSTUB_BUFFER(CaptureFieldData, fieldData)
QRM_DEVSTUB_BUFFER(GetLog, logData)
QRM_DEVSTUB_BUFFER(GetDefects, defectData)
QRM_DEVSTUB_BUFFER(FinishTrace, traceLogData)
#undef QRM_DEVSTUB_BUFFER

void qrmPlaceholderDriveSize(qrmGetDriveSizeResult* r, OperationResult outcome)
{
    // The sizes are filled in whatever the outcome, so a refusal carries 2222 and 3333 as well.
    // Readers have to go by operationResult before using them.
    qrmZeroResult(r, outcome);
    r->hostBlocks = 2222;
    r->userBlocks = 3333;
}

void qrmFillCapabilities(qrmGetDeviceCapabilitiesResult* r, Capability each)
{
    zeroSuccess(r);
// The list macro touches one capa field per drive operation, so an operation added to
// QRM_DRIVE_OPS needs a matching field and takes the value of each. The three Unknown assignments
// must follow this expansion, or it would overwrite them.
#define QRM_CAPABILITY_SET(Op) r->capa##Op = each;
    QRM_DRIVE_OPS(QRM_CAPABILITY_SET)
#undef QRM_CAPABILITY_SET
    r->capaResizeGb = Capability::Unknown;
    r->capaTestUnit = Capability::Unknown;
    r->capaGetDeviceCapabilities = Capability::Unknown;
}

OperationResult qrmDevStubGetDriveSize(const DriveTarget*, const qrmGetDriveSizeArgs*, qrmGetDriveSizeResult* r)
{
    qrmPlaceholderDriveSize(r, OperationResult::Success);
    return r->operationResult;
}

// Success here says nothing about the state, which is Unknown, whereas GetState reports Ready for
// the same drive.
OperationResult qrmDevStubTestUnit(const DriveTarget*, const qrmTestUnitArgs*, qrmTestUnitResult* r)
{
    zeroSuccess(r);
    r->deviceState = DeviceState::Unknown;
    r->hasAlert = 0;
    return r->operationResult;
}

OperationResult qrmDevStubGetDeviceCapabilities(const DriveTarget*, const qrmGetDeviceCapabilitiesArgs*,
                                                qrmGetDeviceCapabilitiesResult* r)
{
    qrmFillCapabilities(r, Capability::Allowed);
    return r->operationResult;
}

// The request is dropped, so a Format or SetSerial succeeds without changing what a later GetInfo
// reports. The devstub table takes the address of one function per drive operation, so an
// operation with no body in this file fails at link time.
#define QRM_DEVSTUB_PLAIN(Op) \
    OperationResult qrmDevStub##Op(const DriveTarget*, const qrm##Op##Args*, qrm##Op##Result* r) \
    { \
        zeroSuccess(r); \
        return r->operationResult; \
    }
QRM_DEVSTUB_PLAIN(FirmwareUpgrade)
QRM_DEVSTUB_PLAIN(Format)
QRM_DEVSTUB_PLAIN(Sanitize)
QRM_DEVSTUB_PLAIN(RunDiagnostic)
QRM_DEVSTUB_PLAIN(SetFactoryDefaults)
QRM_DEVSTUB_PLAIN(SetSmartThresholds)
QRM_DEVSTUB_PLAIN(Resize)
QRM_DEVSTUB_PLAIN(ResizeGb)
QRM_DEVSTUB_PLAIN(StartTrace)
QRM_DEVSTUB_PLAIN(WriteConfig)
QRM_DEVSTUB_PLAIN(SetSerial)
QRM_DEVSTUB_PLAIN(SetWwnn)
QRM_DEVSTUB_PLAIN(SetModel)
#undef QRM_DEVSTUB_PLAIN
