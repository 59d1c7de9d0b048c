// Readiness and health of the SCSI families: GetState (readiness, the state
// log page and the SMART thresholds of the mode pages), TestUnit (the quiet
// polling probe) and GetDeviceCapabilities.
#include "scsi/scsi_ops.h"

#include "api/api.h"
#include "fields/fields.h"
#include "log/log.h"

#include <cstring>

namespace {

// Finds out whether a drive is ready and, if it is, how healthy it reports itself to be. Both
// GetState and TestUnit send TEST UNIT READY first and return Offline when it fails, so log page
// 0x34 is read only from a ready drive. GetState copies that page into numbers and adds the
// thresholds of the mode pages, while TestUnit reduces it to one alert flag and uses the executor
// without label or dumps. A failure of these later reads leaves the result at Success.
// GetDeviceCapabilities builds no command here and passes the device reference on.
constexpr uint16_t PAGE34_ALLOCATION = 128;

// The limit is 64 bits wide so that a page length plus 4 cannot wrap before it is compared.
int clip(uint64_t limit, uint32_t xferred) { return static_cast<int>(limit < xferred ? limit : xferred); }

// Valid length of log page 0x34: its page length + 4, clipped.
int page34ValidLength(const uint8_t* data, uint32_t xferred, bool logged)
{
    uint32_t errors = 0;
    int got = static_cast<int>(xferred);
    uint32_t length = logged ? qrmScsiExtractU32(&fld_logSensePage34PageLength, data, got, &errors)
                             : vrelExtractU32(&fld_logSensePage34PageLength, data, got, &errors);
    // An all-ones length is taken as unknown, and all transferred bytes then count as valid.
    // Otherwise a length of 64 with 128 bytes received gives 68, the 4 header bytes included.
    if (length == 0xFFFFFFFFu)
        return got;
    return clip(uint64_t{length} + 4, xferred);
}

// Progress of a unit that is not ready, in percent. Fixed sense keeps it in
// bytes 16-17; descriptor sense in its sense-key specific descriptor.
uint32_t progressPercent(const SSRCB& rcb)
{
    SenseInfo s = qrmSenseNormalise(rcb.senseData, rcb.senseLength);
    uint32_t progress;
    if (s.descriptor) {
        // Descriptor sense may come without a progress value; 0 percent is reported then.
        if (!s.progressValid)
            return 0;
        progress = s.progress;
    } else {
        // Bytes 16 and 17 exist only when at least 18 sense bytes came back.
        if (rcb.senseLength < 18)
            return 0;
        progress = rcb.senseData[16] * 256u + rcb.senseData[17];
    }
    // Progress is a fraction of 65535. Multiplying first keeps the integer division from giving 0
    // for nearly every value: 32768 gives 50, and 65535 gives 100.
    return progress * 100 / 65535;
}

// Fills the SMART members of the result from log page 0x34. When the command fails it returns at
// once, and they keep what initGetStateResult gave them.
void readStatePage(const char* path, qrmGetStateResult* r)
{
    uint8_t data[PAGE34_ALLOCATION] = {};
    SSRCB rcb;
    scsiBuildLogSense(&rcb, 0x34, 0, PAGE34_ALLOCATION, data);
    if (qrmScsiExecute(path, &rcb, "qrmScsiGetState Log Sense Page 34") != 0)
        return;
    int v = page34ValidLength(data, rcb.dataXferred, true);
    uint32_t e = 0;
    auto get = [&](const FieldDescriptor& f) { return qrmScsiExtractU32(&f, data, v, &e); };
    r->smartReadErrorsExceeded = get(fld_logSensePage34ReadErrorsExceeded);
    r->smartReadErrorsRate = get(fld_logSensePage34ReadErrorsRate);
    r->smartWriteErrorsExceeded = get(fld_logSensePage34WriteErrorsExceeded);
    r->smartWriteErrorsRate = get(fld_logSensePage34WriteErrorsRate);
    r->smartEccCorrectionExceeded = get(fld_logSensePage34EccCorrectionExceeded);
    r->smartEccCorrectionRate = get(fld_logSensePage34EccCorrectionRate);
    r->smartEraseErrorExceeded = get(fld_logSensePage34EraseErrorExceeded);
    r->smartEraseErrorRate = get(fld_logSensePage34EraseErrorRate);
    uint32_t low = get(fld_logSensePage34PowerOnHours);
    uint32_t high = get(fld_logSensePage34PowerOnHoursUpperByte);
    // The hours are split over two fields, with the upper one worth 256 each: upper 1 and lower 44
    // make 300.
    r->smartPowerOnHours = high * 256 + low;
    r->smartPowerCycleCount = get(fld_logSensePage34PowerCycleCount);
    r->smartTemperatureExceeded = get(fld_logSensePage34TemperatureExceeded);
    r->smartTemperature = get(fld_logSensePage34Temperature);
    r->smartFreeBlocksPercentageExceeded = get(fld_logSensePage34FreeBlocksPercentageExceeded);
    r->smartFreeBlocksPercentage = get(fld_logSensePage34FreeBlocksPercentage);
    r->smartPowerBackupConditionFault = get(fld_logSensePage34PowerBackupConditionFault);
    r->smartTranslationTableRebuildRequired = get(fld_logSensePage34TranslationTableRebuildRequired);
    r->smartRomCheckFault = get(fld_logSensePage34RomCheckFault);
    r->smartTranslationTableRebuildCount = get(fld_logSensePage34TranslationTableRebuildCount);
    r->estimatedRemainingLifePercentage = get(fld_logSensePage34LifetimeRemaining);
}

// Reads the six SMART thresholds from page 0, or from page 0x30 on an Ardo drive, the same choice
// of page that SetSmartThresholds makes when it writes them. If the first command fails, the
// result members are left as they were.
void readThresholds(const char* path, qrmGetStateResult* r)
{
    uint8_t data[128] = {};
    SSRCB rcb;
    scsiBuildModeSense10(&rcb, 0x00, data);
    if (qrmScsiExecute(path, &rcb, "qrmScsiGetState Mode Sense Page 0") != 0)
        return;
    uint32_t e = 0;
    uint32_t length = qrmScsiExtractU32(&fld_modeSense10Length, data, static_cast<int>(rcb.dataXferred), &e);
    int valid = clip(length, rcb.dataXferred);
    // These zeros are what the result gets when the first answer is too short or page 0x30 cannot
    // be read.
    uint32_t t[6] = {};
    bool read = false;
    // Byte 17 is the length byte of page 0, after an 8-byte header, an 8-byte block descriptor and
    // the page code, so at least 18 valid bytes are needed before it is tested.
    if (valid <= 17) {
        qrmLog(0, "modeSenseDataLength < 18 = %d", valid);
    } else if (data[17] != 0x10) {
        qrmLog(0, "non Ardo drive type modeSenseData[17] = 0x%x", data[17]);
        read = true;
    } else {
        qrmLog(0, "Ardo drive type modeSenseData[17] = 0x%x get page 0x30", data[17]);
        // The answer replaces page 0 in data, and the page 0 field descriptors below then read the
        // thresholds from it.
        scsiBuildModeSense10(&rcb, 0x30, data);
        read = qrmScsiExecute(path, &rcb, "qrmScsiGetState Mode Sense Page 0x30") == 0;
    }
    if (read) {
        t[0] = qrmScsiExtractU32(&fld_modeSensePage0LowFreepagesThreshold, data, valid, &e);
        t[1] = qrmScsiExtractU32(&fld_modeSensePage0WriteErrorRateThreshold, data, valid, &e);
        t[2] = qrmScsiExtractU32(&fld_modeSensePage0ReadErrorRateThreshold, data, valid, &e);
        t[3] = qrmScsiExtractU32(&fld_modeSensePage0EraseErrorRateThreshold, data, valid, &e);
        t[4] = qrmScsiExtractU32(&fld_modeSensePage0TemperatureThreshold, data, valid, &e);
        t[5] = qrmScsiExtractU32(&fld_modeSensePage0EccCorrectionThreshold, data, valid, &e);
    }
    r->smartLowFreepagesThreshold = t[0];
    r->smartWriteErrorRateThreshold = t[1];
    r->smartReadErrorRateThreshold = t[2];
    r->smartEraseErrorRateThreshold = t[3];
    r->smartTemperatureThreshold = t[4];
    r->smartEccCorrectionThreshold = t[5];
}

// Takes ownership of lines and destroys them after logging. A null list means the formatter
// failed, and only the failure text is logged.
void logAfter(StrVec* lines, const char* failure)
{
    if (!lines) {
        qrmLog(0, "%s", failure);
        return;
    }
    for (int32_t i = 0; i < lines->count; ++i)
        qrmLog(0, "  After  %s", lines->items[i]);
    svDestruct(lines);
}

// A command that succeeded with a recovered or medium error is worth a dump.
bool carriesSoftError(const SSRCB& rcb)
{
    // Status 2 is CHECK CONDITION, the status that comes with sense data. More than 2 sense bytes
    // are required because fixed sense keeps its key in byte 2.
    if (rcb.statusByte != 2 || rcb.senseLength <= 2)
        return false;
    SenseInfo s = qrmSenseNormalise(rcb.senseData, rcb.senseLength);
    return s.present && (s.keyByte == 1 || s.keyByte == 3);
}

} // namespace

void qrmLogRcbAfter(const SSRCB* rcb) { logAfter(vrelScsiFormatRcb(rcb), "  vrelScsiFormatRcb() returned NULL"); }
void qrmLogRcbAfter(const SARCB* rcb) { logAfter(vrelSataFormatRcb(rcb), "  vrelSataFormatRcb() returned NULL"); }

OperationResult qrmScsiGetState(const DriveTarget* target, const qrmGetStateArgs*, qrmGetStateResult* r)
{
    if (!qrmOpenOperation(target, r, initGetStateResult))
        return r->operationResult;
    const char* path = target->path;
    SSRCB rcb;
    scsiBuildTestUnitReady(&rcb);
    // The sense data of the failed command is still in the block, so the progress of a format, for
    // example, can be reported along with Offline.
    if (qrmScsiExecute(path, &rcb, "qrmScsiGetState Test Unit Ready") != 0) {
        r->deviceState = DeviceState::Offline;
        r->operationResult = ssrcbToResult(rcb.state);
        r->percentDone = progressPercent(rcb);
        return r->operationResult;
    }
    r->deviceState = DeviceState::Ready;
    // Success is settled before the two reads below, which return nothing and cannot change it.
    r->operationResult = OperationResult::Success;
    r->percentDone = 100;
    readStatePage(path, r);
    readThresholds(path, r);
    return r->operationResult;
}

OperationResult qrmScsiTestUnit(const DriveTarget* target, const qrmTestUnitArgs*, qrmTestUnitResult* r)
{
    if (!qrmOpenOperation(target, r, initTestUnitResult))
        return r->operationResult;
    const char* path = target->path;
    SSRCB rcb;
    scsiBuildTestUnitReady(&rcb);
    if (minimalQrmScsiExecute(path, &rcb) != 0) {
        r->deviceState = DeviceState::Offline;
        // The block is dumped only when the drive itself failed the command; for other states the
        // mapped result is all that is reported.
        if (rcb.state == RequestFailedOnDevice)
            qrmLogRcbAfter(&rcb);
        r->operationResult = ssrcbToResult(rcb.state);
        return r->operationResult;
    }
    r->deviceState = DeviceState::Ready;
    // This has to come before the block is rebuilt for LOG SENSE, which wipes the status and sense
    // bytes of the readiness test.
    if (carriesSoftError(rcb))
        qrmLogRcbAfter(&rcb);

    uint8_t data[PAGE34_ALLOCATION] = {};
    scsiBuildLogSense(&rcb, 0x34, 0, PAGE34_ALLOCATION, data);
    // A failed log read does not turn the ready drive into a failed test: hasAlert keeps its
    // preset and the result is still Success.
    if (minimalQrmScsiExecute(path, &rcb) != 0) {
        if (rcb.state == RequestFailedOnDevice)
            qrmLogRcbAfter(&rcb);
    } else {
        int v = page34ValidLength(data, rcb.dataXferred, false);
        uint32_t e = 0;
        const FieldDescriptor* flags[] = {
            &fld_logSensePage34ReadErrorsExceeded,
            &fld_logSensePage34WriteErrorsExceeded,
            &fld_logSensePage34EccCorrectionExceeded,
            &fld_logSensePage34EraseErrorExceeded,
            &fld_logSensePage34TemperatureExceeded,
            &fld_logSensePage34FreeBlocksPercentageExceeded,
            &fld_logSensePage34PowerBackupConditionFault,
            &fld_logSensePage34TranslationTableRebuildRequired,
            &fld_logSensePage34RomCheckFault,
        };
        // One nonzero flag is enough to raise hasAlert, and nothing in the loop lowers it again.
        // The rates and counts of the page play no part.
        for (const FieldDescriptor* f : flags)
            if (vrelExtractU32(f, data, v, &e) != 0)
                r->hasAlert = 1;
        if (carriesSoftError(rcb))
            qrmLogRcbAfter(&rcb);
    }
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmScsiGetDeviceCapabilities(const DriveTarget* target, const qrmGetDeviceCapabilitiesArgs*,
                                             qrmGetDeviceCapabilitiesResult* r)
{
    if (!qrmOpenOperation(target, r))
        return r->operationResult;
    // The reference is passed, not the path, and the outcome of the lookup is returned unchanged.
    return qrmGetDriveCapabilities(target->reference, r);
}
