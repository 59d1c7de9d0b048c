// The two GetState displays: SAS/FC fields, or the SATA attribute lines
// chosen by whether the drive reports the new or the old attribute set.
#include "cli/cli.h"

#include "core/fmt.h"

#include <cstring>

namespace {

// Walks the shared descriptor table until the entry whose name is null. The comparison is exact,
// case included, and a hit returns a pointer into the table itself, so callers must copy the entry
// before changing it. Returns null when no entry has that name.
const QrmFieldDesc* stateField(const char* name)
{
    for (const QrmFieldDesc* f = qrmGetStateResultFields; f->name; ++f)
        if (std::strcmp(f->name, name) == 0)
            return f;
    return nullptr;
}

// One line: the printed name, the field shown, and its formatter kind.
void show(NameValVec* v, const qrmGetStateResult* r, const char* printed, const char* field)
{
    const QrmFieldDesc* f = stateField(field);
    // A name with no descriptor produces no line and no error. A new row in either display table
    // must therefore spell its field exactly as qrmGetStateResultFields does, or the line is just
    // absent from the output.
    if (!f)
        return;
    // Works on a local copy because the descriptor table is shared by every lookup. Only the name
    // changes, so the copy still describes the same field and kind of the record while the line
    // carries the printed label.
    QrmFieldDesc renamed = *f;
    renamed.name = printed;
    qrmFmtField(v, &renamed, r);
}

// Old and New exclude each other within one display. Always rows ignore which set the drive
// reports.
enum class When { Always, Old, New };

// The label and the field are kept apart because one can't be derived from the other by dropping a
// prefix: sataSmartPowerOnHoursValue prints as smartPowerOnHoursPercentage, while
// smartPowerOnHours takes its number from sataSmartPowerOnHoursValueRaw.
struct SataLine {
    const char* printed;
    const char* field;
    When when;
};

// Row order is output order. Old and New rows sit among the Always rows at the place where they
// should print, so one pass over the table gives either layout.
constexpr SataLine sataLines[] = {
    {"operationResult", "operationResult", When::Always},
    {"deviceState", "deviceState", When::Always},
    {"percentDone", "percentDone", When::Always},
    {"smartRawReadErrorRateValue", "sataSmartRawReadErrorRateValue", When::Always},
    {"smartRawReadErrorRateExceeded", "sataSmartRawReadErrorRateExceeded", When::Old},
    {"smartThroughputPerformanceValue", "sataSmartThroughputPerformanceValue", When::Always},
    {"smartThroughputPerformanceExceeded", "sataSmartThroughputPerformanceExceeded", When::Old},
    {"smartReallocatedBlockCountValue", "sataSmartReallocatedBlockCountValue", When::Always},
    {"smartReallocatedBlockCountExceeded", "sataSmartReallocatedBlockCountExceeded", When::Always},
    {"smartVolatileMemoryBackupSourceFailureValue", "sataSmartVolatileMemoryBackupSourceFailureValue", When::New},
    {"smartVolatileMemoryBackupSourceFailureExceeded", "sataSmartVolatileMemoryBackupSourceFailureExceeded", When::New},
    {"smartPowerOnHoursPercentage", "sataSmartPowerOnHoursValue", When::Always},
    {"smartPowerOnHours", "sataSmartPowerOnHoursValueRaw", When::Always},
    {"smartPowerCycleCount", "sataSmartPowerCycleCountValueRaw", When::Always},
    {"smartSoftReadErrorRateValue", "sataSmartSoftReadErrorRateValue", When::Always},
    {"smartEraseCountValue", "sataSmartEraseCountValue", When::Always},
    {"smartRecoveryEventCountValue", "sataSmartRecoveryEventCountValue", When::Old},
    {"smartFirmwareLogicTrapCountValue", "sataSmartFirmwareLogicTrapCountValue", When::New},
    {"smartWearLevelingCountValue", "sataSmartWearLevelingCountValue", When::Always},
    {"smartUnexpectedPowerLossValue", "sataSmartUnexpectedPowerLossValue", When::Old},
    {"smartReservedBlockCountValue", "sataSmartReservedBlockCountValue", When::Always},
    {"smartProgramFailCountValue", "sataSmartProgramFailCountValue", When::Always},
    {"smartEraseFailCountValue", "sataSmartEraseFailCountValue", When::Always},
    {"smartRuntimeBadBlockValue", "sataSmartRuntimeBadBlockValue", When::Old},
    {"smartUncorrectableErrorCountValue", "sataSmartUncorrectableErrorCountValue", When::New},
    {"smartEndotendErrorDetectionValue", "sataSmartEndotendErrorDetectionValue", When::Old},
    {"smartReportedUncorrectableErrorsValue", "sataSmartReportedUncorrectableErrorsValue", When::Always},
    {"smartCommandTimeoutValue", "sataSmartCommandTimeoutValue", When::Always},
    {"smartCurrentTemperatureValue", "sataSmartCurrentTemperatureValue", When::Always},
    {"smartCorrectableErrorCountValue", "sataSmartCorrectableErrorCountValue", When::Old},
    {"smartReadRetryRateValue", "sataSmartReadRetryRateValue", When::New},
    {"smartOfflineSurfaceScanValue", "sataSmartOfflineSurfaceScanValue", When::Always},
    {"smartUDMACRCErrorCountValue", "sataSmartUDMACRCErrorCountValue", When::Always},
    {"smartWriteCountValue", "sataSmartWriteCountValue", When::Old},
    {"smartSsdLifeRemainingValue", "sataSmartSsdLifeRemainingValue", When::New},
    {"smartLinkErrorEventsValue", "sataSmartLinkErrorEventsValue", When::New},
    {"smartHostBlocksWrittenValue", "sataSmartHostBlocksWrittenValue", When::New},
    {"smartHostBlocksReadValue", "sataSmartHostBlocksReadValue", When::New},
    {"smartRawReadErrorRateThreshold", "sataSmartRawReadErrorRateThreshold", When::Old},
    {"smartThroughputPerformanceThreshold", "sataSmartThroughputPerformanceThreshold", When::Old},
    {"smartReallocatedBlockCountThreshold", "sataSmartReallocatedBlockCountThreshold", When::Always},
    {"estimatedRemainingLifePercentage", "estimatedRemainingLifePercentage", When::Always},
};

// These names serve both as printed label and as descriptor name, and they print in this order.
constexpr const char* sasFields[] = {
    "operationResult",
    "deviceState",
    "percentDone",
    "smartReadErrorsRate",
    "smartReadErrorsExceeded",
    "smartWriteErrorsRate",
    "smartWriteErrorsExceeded",
    "smartEccCorrectionRate",
    "smartEccCorrectionExceeded",
    "smartEraseErrorRate",
    "smartEraseErrorExceeded",
    "smartTemperature",
    "smartTemperatureExceeded",
    "smartFreeBlocksPercentage",
    "smartFreeBlocksPercentageExceeded",
    "smartPowerOnHours",
    "smartPowerCycleCount",
    "smartPowerBackupConditionFault",
    "smartTranslationTableRebuildCount",
    "smartTranslationTableRebuildRequired",
    "smartRomCheckFault",
    "smartWrongFirmwareFault",
    "smartReadErrorRateThreshold",
    "smartWriteErrorRateThreshold",
    "smartEccCorrectionThreshold",
    "smartEraseErrorRateThreshold",
    "smartTemperatureThreshold",
    "smartLowFreepagesThreshold",
    "estimatedRemainingLifePercentage",
};

} // namespace

// Builds a new list and hands it to the caller, or returns null when the list can't be created.
NameValVec* qrmFmtSasGetStateResult(const qrmGetStateResult* r)
{
    NameValVec* v = nvvNew();
    if (!v)
        return nullptr;
    for (const char* name : sasFields)
        show(v, r, name, name);
    return v;
}

// Does the same for SATA, with the rows filtered by attribute set. The record is read here
// directly, so r must not be null.
NameValVec* qrmFmtSataGetStateResult(const qrmGetStateResult* r)
{
    NameValVec* v = nvvNew();
    if (!v)
        return nullptr;
    // All ones in this one attribute selects the old set. Any other value, zero included, selects
    // the new one, so a record that is merely zero-filled shows the New rows.
    bool newSet = r->sataSmartLinkErrorEventsAttr != 0xFFFFFFFFu;
    // For a row that isn't Always, the second test compares "is New" with newSet. With newSet
    // false, an Old row gives false == false and prints, while a New row gives true == false and
    // is skipped. With newSet true the two swap.
    for (const SataLine& line : sataLines)
        if (line.when == When::Always || (line.when == When::New) == newSet)
            show(v, r, line.printed, line.field);
    return v;
}
