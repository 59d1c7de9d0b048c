// The read-only SATA operations besides GetInfo: GetState (readiness and the
// SMART attribute table), TestUnit (the quiet polling probe), GetStatistics
// and GetDriveSize.
#include "sata/sata_ops.h"

#include "fields/fields.h"
#include "log/log.h"
#include "scsi/scsi_ops.h"

#include <cstring>
#include <iterator>

namespace {

using R = qrmGetStateResult;

constexpr uint32_t SMART_OLD_FORM = 178;
constexpr uint32_t SMART_NEW_FORM = 180;
constexpr int SMART_FIRST_ENTRY = 2;
constexpr int SMART_ENTRY = 12;

// The GetState members one SMART attribute fills.
struct SmartGroup {
    uint32_t R::*attr;
    uint32_t R::*value;
    uint32_t R::*threshold;
    uint64_t R::*raw;
};

#define GROUP(W) \
    SmartGroup \
    { \
        &R::sataSmart##W##Attr, &R::sataSmart##W##Value, &R::sataSmart##W##Threshold, &R::sataSmart##W##ValueRaw \
    }

// Identifier, its group in the old form and in the new form.
struct SmartAttribute {
    uint32_t id;
    SmartGroup oldForm, newForm;
};

constexpr SmartGroup eraseCount{&R::sataSmartEraseCountRateAttr, &R::sataSmartEraseCountValue,
                                &R::sataSmartEraseCountThreshold, &R::sataSmartEraseCountValueRaw};
constexpr SmartGroup endToEnd{&R::sataSmartEndotendErrorDetectionAttr, &R::sataSmartEndotendErrorDetectionValue,
                              &R::sataSmartEndotendErrorDetectionThreshold,
                              &R::sataSmartEndtoendErrorDetectionValueRaw};

constexpr SmartAttribute smartAttributes[] = {
    {1, GROUP(RawReadErrorRate), GROUP(RawReadErrorRate)},
    {2, GROUP(ThroughputPerformance), GROUP(ThroughputPerformance)},
    {5, GROUP(ReallocatedBlockCount), GROUP(ReallocatedBlockCount)},
    {9, GROUP(PowerOnHours), GROUP(PowerOnHours)},
    {12, GROUP(PowerCycleCount), GROUP(PowerCycleCount)},
    {13, GROUP(SoftReadErrorRate), GROUP(SoftReadErrorRate)},
    {100, eraseCount, eraseCount},
    {103, GROUP(RecoveryEventCount), GROUP(FirmwareLogicTrapCount)},
    {177, GROUP(WearLevelingCount), GROUP(WearLevelingCount)},
    {178, GROUP(UnexpectedPowerLoss), GROUP(UnexpectedPowerLoss)},
    {180, GROUP(ReservedBlockCount), GROUP(ReservedBlockCount)},
    {181, GROUP(ProgramFailCount), GROUP(ProgramFailCount)},
    {182, GROUP(EraseFailCount), GROUP(EraseFailCount)},
    {183, GROUP(RuntimeBadBlock), GROUP(UncorrectableErrorCount)},
    {184, endToEnd, endToEnd},
    {187, GROUP(ReportedUncorrectableErrors), GROUP(ReportedUncorrectableErrors)},
    {188, GROUP(CommandTimeout), GROUP(CommandTimeout)},
    {194, GROUP(CurrentTemperature), GROUP(CurrentTemperature)},
    {195, GROUP(CorrectableErrorCount), GROUP(ReadRetryRate)},
    {198, GROUP(OfflineSurfaceScan), GROUP(OfflineSurfaceScan)},
    {199, GROUP(UDMACRCErrorCount), GROUP(UDMACRCErrorCount)},
    {201, GROUP(VolatileMemoryBackupSourceFailure), GROUP(VolatileMemoryBackupSourceFailure)},
    {233, GROUP(WriteCount), GROUP(SsdLifeRemaining)},
    {240, GROUP(LinkErrorEvents), GROUP(LinkErrorEvents)},
    {241, GROUP(HostBlocksWritten), GROUP(HostBlocksWritten)},
    {242, GROUP(HostBlocksRead), GROUP(HostBlocksRead)},
};
#undef GROUP

const SmartGroup* smartGroup(uint32_t id, bool newForm)
{
    for (const SmartAttribute& a : smartAttributes)
        if (a.id == id)
            return newForm ? &a.newForm : &a.oldForm;
    return nullptr;
}

// True for the new form; an unknown marker is logged and read as the old form.
bool smartNewForm(uint32_t marker)
{
    if (marker == SMART_NEW_FORM)
        return true;
    if (marker != SMART_OLD_FORM)
        qrmLog(0, "SATA SMART data is not new or old form Attr = %d", static_cast<int>(marker));
    return false;
}

uint32_t byteAt(const uint8_t* data, int valid, int at, bool* ok)
{
    uint32_t v = 0xFFFFFFFFu;
    *ok = fieldSataU32Extract(data, valid, at, 0xFF, &v) != 0;
    return v;
}

// One SMART table walk: the identifier of each 12-byte entry, then the
// entry's own fields (read returns false when one is cut, which ends the
// walk), then its group of the form in use. Identifier 0 ends the table.
template <class Read, class Store>
void walkSmart(const uint8_t* data, int valid, bool newForm, const char* table, Read read, Store store)
{
    for (int index = SMART_FIRST_ENTRY; index < valid; index += SMART_ENTRY) {
        bool ok;
        uint32_t id = byteAt(data, valid, index, &ok);
        if (!ok) {
            qrmLog(0, "Extract error SATA SMART attribute %u", static_cast<unsigned>(index));
            return;
        }
        if (id == 0 || !read(index))
            return;
        const SmartGroup* g = smartGroup(id, newForm);
        if (!g) {
            qrmLog(0, "Unrecognized SATA SMART %s attribute 0x%x at index %d", table, id, index);
            continue;
        }
        store(*g, id);
    }
}

void walkAttributes(const uint8_t* data, int valid, bool newForm, R* r)
{
    uint32_t value = 0;
    uint64_t raw = 0;
    auto read = [&](int index) {
        bool ok;
        value = byteAt(data, valid, index + 3, &ok);
        if (!ok) {
            qrmLog(0, "Extract error SATA SMART value %u", static_cast<unsigned>(index));
            return false;
        }
        if (!fieldSataU64Extract(data, valid, index + 5, 0xFFFFFFFFFFFFull, &raw)) {
            qrmLog(0, "Extract error SATA SMART raw value %llu", static_cast<unsigned long long>(index));
            return false;
        }
        return true;
    };
    walkSmart(data, valid, newForm, "data", read, [&](const SmartGroup& g, uint32_t id) {
        r->*g.attr = id;
        r->*g.value = value;
        r->*g.raw = raw;
    });
}

void walkThresholds(const uint8_t* data, int valid, bool newForm, R* r)
{
    uint32_t threshold = 0;
    auto read = [&](int index) {
        bool ok;
        threshold = byteAt(data, valid, index + 1, &ok);
        if (!ok)
            qrmLog(0, "Extract error SATA SMART threshold %u", static_cast<unsigned>(index));
        return ok;
    };
    walkSmart(data, valid, newForm, "threshold", read,
              [&](const SmartGroup& g, uint32_t) { r->*g.threshold = threshold; });
}

void setFlags(bool newForm, R* r)
{
    if (newForm) {
        r->sataSmartReallocatedBlockCountExceeded =
            r->sataSmartReallocatedBlockCountValue < r->sataSmartReallocatedBlockCountThreshold;
        r->sataSmartVolatileMemoryBackupSourceFailureExceeded = r->sataSmartVolatileMemoryBackupSourceFailureValue == 0;
        r->estimatedRemainingLifePercentage = r->sataSmartSsdLifeRemainingValue;
    } else {
        r->sataSmartRawReadErrorRateExceeded =
            r->sataSmartRawReadErrorRateValue < r->sataSmartRawReadErrorRateThreshold;
        r->sataSmartThroughputPerformanceExceeded =
            r->sataSmartThroughputPerformanceValue < r->sataSmartThroughputPerformanceThreshold;
        r->sataSmartReallocatedBlockCountExceeded =
            r->sataSmartReallocatedBlockCountValue < r->sataSmartReallocatedBlockCountThreshold;
        r->smartTemperatureExceeded = 0;
        r->estimatedRemainingLifePercentage = r->sataSmartEraseCountValue;
    }
}

// An unlogged TestUnit step; a failure on the device is dumped.
bool quietStep(const DriveTarget* target, SARCB* rcb, qrmTestUnitResult* r)
{
    if (vrelSataExecute(target->path, rcb) == 0)
        return true;
    if (rcb->state == RequestFailedOnDevice)
        qrmLogRcbAfter(rcb);
    r->operationResult = sarcbToResult(rcb->state);
    return false;
}

struct StatisticsCounter {
    const FieldDescriptor* field;
    uint64_t qrmGetStatisticsResult::*member;
};

using S = qrmGetStatisticsResult;
constexpr StatisticsCounter statisticsCounters[] = {
    {&fld_statisticsReadCommands, &S::readCommands},
    {&fld_statisticsReadBlocks, &S::readBlocks},
    {&fld_statisticsReadCommandHits, &S::readCommandHits},
    {&fld_statisticsReadBlockHits, &S::readBlockHits},
    {&fld_statisticsReadStalled, &S::readStalled},
    {&fld_statisticsWriteCommands, &S::writeCommands},
    {&fld_statisticsWriteBlocks, &S::writeBlocks},
    {&fld_statisticsWriteOddStart, &S::writeOddStart},
    {&fld_statisticsWriteOddEnd, &S::writeOddEnd},
    {&fld_statisticsWriteStalled, &S::writeStalled},
    {&fld_statisticsNandReadCommands, &S::nandReadCommands},
    {&fld_statisticsNandReadBlocks, &S::nandReadBlocks},
    {&fld_statisticsNandWriteCommands, &S::nandWriteCommands},
    {&fld_statisticsNandWriteBlocks, &S::nandWriteBlocks},
    {&fld_statisticsNandReadBefWrite, &S::nandReadBefWrite},
    {&fld_statisticsTotalEraseCount, &S::totalEraseCount},
};

// Statistics pages by level, InProgress to Clear.
constexpr uint8_t statisticsPages[] = {0x00, 0x01, 0x0D, 0x0E, 0x0F, 0x14};

} // namespace

OperationResult qrmSataGetState(const DriveTarget* target, const qrmGetStateArgs*, qrmGetStateResult* r)
{
    if (!qrmOpenOperation(target, r, initGetStateResult))
        return r->operationResult;
    uint8_t data[ATA_SECTOR] = {};
    SARCB rcb;
    sataBuildIdentify(&rcb, 0, data, sizeof data);
    if (!sataSend(target, &rcb, "qrmSataGetState", &r->operationResult)) {
        r->deviceState = DeviceState::Offline;
        r->percentDone = 0;
        return r->operationResult;
    }
    r->deviceState = DeviceState::Ready;
    r->percentDone = 100;
    r->operationResult = OperationResult::Success;

    std::memset(data, 0, sizeof data);
    sataBuildSmartReadData(&rcb, data);
    if (!sataSend(target, &rcb, "qrmSataGetState SMART Read Data", &r->operationResult))
        return r->operationResult;
    int valid = static_cast<int>(rcb.dataXferred);
    uint32_t e = 0;
    bool newForm = smartNewForm(qrmSataExtractU32(&fld_SmartUnexpectedPowerLossAttr, data, valid, &e));
    walkAttributes(data, valid, newForm, r);

    std::memset(data, 0, sizeof data);
    sataBuildSmartReadThresholds(&rcb, data);
    if (!sataSend(target, &rcb, "qrmSataGetState SMART Read Threshold", &r->operationResult))
        return r->operationResult;
    walkThresholds(data, static_cast<int>(rcb.dataXferred), newForm, r);
    setFlags(newForm, r);
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmSataTestUnit(const DriveTarget* target, const qrmTestUnitArgs*, qrmTestUnitResult* r)
{
    if (!qrmOpenOperation(target, r, initTestUnitResult))
        return r->operationResult;
    uint8_t data[ATA_SECTOR] = {};
    SARCB rcb;
    sataBuildIdentify(&rcb, 0, data, sizeof data);
    if (!quietStep(target, &rcb, r))
        return r->operationResult;
    r->deviceState = DeviceState::Ready;
    r->operationResult = OperationResult::Success;

    std::memset(data, 0, sizeof data);
    sataBuildSmartReadData(&rcb, data);
    if (!quietStep(target, &rcb, r))
        return r->operationResult;
    int valid = static_cast<int>(rcb.dataXferred);
    uint32_t e = 0;
    uint32_t rawRead = vrelSataExtractU32(&fld_SmartRawReadErrorRateValue, data, valid, &e);
    uint32_t throughput = vrelSataExtractU32(&fld_SmartThroughputPerformanceValue, data, valid, &e);
    uint32_t reallocated = vrelSataExtractU32(&fld_SmartReallocatedBlockCountValue, data, valid, &e);
    uint32_t backup = vrelSataExtractU32(&fld_SmartVolatileMemoryBackupSourceFailureValue, data, valid, &e);

    std::memset(data, 0, sizeof data);
    sataBuildSmartReadThresholds(&rcb, data);
    if (!quietStep(target, &rcb, r))
        return r->operationResult;
    valid = static_cast<int>(rcb.dataXferred);
    bool newForm = smartNewForm(vrelSataExtractU32(&fld_SmartUnexpectedPowerLossAttr, data, valid, &e));
    bool rawReadExceeded = rawRead < vrelSataExtractU32(&fld_SmartRawReadErrorRateThreshold, data, valid, &e);
    bool throughputExceeded =
        throughput < vrelSataExtractU32(&fld_SmartThroughputPerformanceThreshold, data, valid, &e);
    bool reallocatedExceeded =
        reallocated < vrelSataExtractU32(&fld_SmartReallocatedBlockCountThreshold, data, valid, &e);
    bool backupFailed = backup == 0;
    r->hasAlert = newForm ? (reallocatedExceeded || backupFailed)
                          : (rawReadExceeded || throughputExceeded || reallocatedExceeded);
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmSataGetStatistics(const DriveTarget* target, const qrmGetStatisticsArgs* args,
                                     qrmGetStatisticsResult* r)
{
    if (!qrmOpenOperation(target, r))
        return r->operationResult;
    auto level = static_cast<int32_t>(args->level);
    if (level <= static_cast<int32_t>(StatisticsLevel::Unknown) ||
        level > static_cast<int32_t>(StatisticsLevel::Clear)) {
        r->operationResult = OperationResult::FailedUnsupportedOperation;
        return r->operationResult;
    }
    uint8_t page[ATA_SECTOR] = {};
    SARCB rcb;
    sataBuildReadStatistics(&rcb, statisticsPages[level - 1], page);
    if (!sataSend(target, &rcb, "qrmSataGetStatistics", &r->operationResult))
        return r->operationResult;
    qrmLogDump("statistics data", page, 224);
    qrmLog(0, "statisticsDataLength = %d", static_cast<int>(ATA_SECTOR));
    uint32_t e = 0;
    for (const StatisticsCounter& c : statisticsCounters)
        r->*c.member = vrelSataExtractU64(c.field, page, static_cast<int>(ATA_SECTOR), &e);
    r->level = args->level;
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmSataGetDriveSize(const DriveTarget* target, const qrmGetDriveSizeArgs*, qrmGetDriveSizeResult* r)
{
    if (!qrmOpenOperation(target, r))
        return r->operationResult;
    uint8_t config[ATA_SECTOR] = {};
    SARCB rcb;
    sataBuildReadConfig(&rcb, config);
    if (!sataSend(target, &rcb, "qrmSataGetDriveSize", &r->operationResult))
        return r->operationResult;
    int valid = static_cast<int>(rcb.dataXferred);
    uint32_t e = 0;
    r->userBlocks = qrmSataExtractU32(&fld_sataUserBlocks, config, valid, &e);
    r->hostBlocks = qrmSataExtractU32(&fld_sataHostBlocks, config, valid, &e);
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}
