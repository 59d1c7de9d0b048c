// The older Kest8 family: the same commands as Kest16 with its own
// registers, a fixed-length firmware download and plain sector resizes.
#include "sata/sata_ops.h"

#include "api/api.h"
#include "fields/fields.h"
#include "log/log.h"

#include <cstring>

namespace {

// The firmware download always covers this much of the image buffer.
constexpr uint32_t KEST8_FIRMWARE = 262144;

OperationResult resize(const DriveTarget* target, uint32_t sectors)
{
    if (sectors == 0) {
        // A zero size would leave the drive without user capacity.
        qrmLog(0, "Kest8 resize to 0 sectors refused");
        return OperationResult::FailedBadRequest;
    }
    uint8_t id[ATA_SECTOR] = {};
    SARCB rcb;
    OperationResult failed = OperationResult::Unknown;
    sataBuildIdentify(&rcb, 0, id, sizeof id);
    if (!sataSend(target, &rcb, "qrmKest8Resize", &failed))
        return failed;
    uint32_t e = 0;
    uint32_t capacity =
        qrmSataExtractU32(&fld_identifyDeviceLastLogicalBlockAddress, id, static_cast<int>(rcb.dataXferred), &e);
    qrmLog(0, "Drive Size now %d", static_cast<int>(capacity));
    sataBuildSetCapacity(&rcb, sectors);
    if (!sataSend(target, &rcb, "qrmKest8Resize", &failed))
        return failed;
    return qrmPollResult(qrmCheckMediumOperation(target->reference, 1));
}

template <class Result>
OperationResult send(const DriveTarget* target, Result* r, SARCB* rcb, const char* label)
{
    if (sataSend(target, rcb, label, &r->operationResult))
        r->operationResult = OperationResult::Success;
    return r->operationResult;
}

} // namespace

OperationResult qrmKest8GetInfo(const DriveTarget* target, const qrmGetInfoArgs*, qrmGetInfoResult* r)
{
    return sataGetInfo(target, r, true);
}

OperationResult qrmKest8GetState(const DriveTarget* target, const qrmGetStateArgs* args, qrmGetStateResult* r)
{
    qrmSataGetState(target, args, r);
    r->smartEccCorrectionExceeded = 0;
    return r->operationResult;
}

OperationResult qrmKest8FirmwareUpgrade(const DriveTarget* target, const qrmFirmwareUpgradeArgs* args,
                                        qrmFirmwareUpgradeResult* r)
{
    if (!sataOpen(target, r))
        return r->operationResult;
    if (!args->firmwareImage) {
        r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }
    SARCB rcb;
    for (uint32_t offset = 0; offset < KEST8_FIRMWARE; offset += ATA_SECTOR) {
        sataBuildDownloadMicrocode(&rcb, 3, 1, offset, args->firmwareImage + offset, ATA_SECTOR);
        if (!sataSend(target, &rcb, "qrmKest8FirmwareUpgradeMode3", &r->operationResult)) {
            qrmLog(0, "Error reported firmware end done = %d", static_cast<int>(offset));
            return r->operationResult;
        }
    }
    qrmLog(0, "Firmware upgrade successful done = %d", static_cast<int>(KEST8_FIRMWARE));
    r->operationResult = qrmPollResult(qrmCheckMediumOperation(target->reference, 1));
    return r->operationResult;
}

OperationResult qrmKest8Resize(const DriveTarget* target, const qrmResizeArgs* args, qrmResizeResult* r)
{
    if (sataOpen(target, r))
        r->operationResult = resize(target, args->logicalBlocks);
    return r->operationResult;
}

OperationResult qrmKest8ResizeGb(const DriveTarget* target, const qrmResizeGbArgs* args, qrmResizeGbResult* r)
{
    if (sataOpen(target, r))
        r->operationResult = resize(target, static_cast<uint32_t>(uint64_t{args->gigaBytes} * 1000000000u / 512));
    return r->operationResult;
}

OperationResult qrmKest8WriteConfig(const DriveTarget* target, const qrmWriteConfigArgs* args, qrmWriteConfigResult* r)
{
    r->operationResult = OperationResult::Unknown;
    qrmLogDump("config file", args->configImage, ATA_SECTOR);
    if (!sataOpen(target, r))
        return r->operationResult;
    // A short file would be written zero-padded as the drive's configuration.
    if (args->configImageCount != ATA_SECTOR) {
        qrmLog(0, "config file length %d != 512", static_cast<int>(args->configImageCount));
        r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }
    SARCB rcb;
    sataBuildWriteConfigKest8(&rcb, args->configImage);
    if (!sataSend(target, &rcb, "qrmKest8WriteConfig", &r->operationResult))
        return r->operationResult;
    r->operationResult = qrmPollResult(qrmCheckMediumOperation(target->reference, 1));
    return r->operationResult;
}

OperationResult qrmKest8SetSerial(const DriveTarget* target, const qrmSetSerialArgs* args, qrmSetSerialResult* r)
{
    if (!sataOpen(target, r))
        return r->operationResult;
    // ATA string order: the two characters of each pair swapped, blank-padded to 20.
    uint8_t block[ATA_SECTOR] = {};
    std::memset(block, ' ', 20);
    size_t length = strnlen(args->serialNumber, sizeof args->serialNumber);
    auto at = [&](size_t i) { return i < length ? static_cast<uint8_t>(args->serialNumber[i]) : uint8_t{0}; };
    for (size_t i = 0; i < length; i += 4) {
        block[i] = at(i + 1);
        block[i + 1] = at(i);
        block[i + 2] = at(i + 3);
        block[i + 3] = at(i + 2);
    }
    for (size_t i = 0; i < 20; ++i)
        if (block[i] == 0)
            block[i] = ' ';
    SARCB rcb;
    sataBuildWriteSerial(&rcb, 0, block);
    return send(target, r, &rcb, "qrmSataSetSerial");
}

OperationResult qrmKest8SetWwnn(const DriveTarget* target, const qrmSetWwnnArgs* args, qrmSetWwnnResult* r)
{
    return qrmSataWriteWwnn(target, args, r, sataBuildWriteWwnnKest8, "qrmSataSetWwnn");
}

OperationResult qrmKest8GetDriveSize(const DriveTarget*, const qrmGetDriveSizeArgs*, qrmGetDriveSizeResult* r)
{
    std::memset(r, 0, sizeof *r);
    r->hostBlocks = 1;
    r->userBlocks = 1;
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}
