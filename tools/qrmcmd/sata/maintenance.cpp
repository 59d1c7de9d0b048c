// The SATA operations that change the drive and wait for it: firmware
// upgrade, format, sanitize and resize.
#include "sata/sata_ops.h"

#include "api/api.h"
#include "fields/fields.h"
#include "log/log.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

constexpr uint32_t FIRMWARE_BUFFER = 1048576;

// The quantities of a resize, as the log names them.
struct ResizePlan {
    uint32_t hostBlocks, userBlocks, userMin, userMax, perNand, highest, lowest, maxHostBlocks, minHostBlocks,
        newSizeSectors, newSizeNb;
};

uint32_t gigabytes(uint32_t sectors) { return static_cast<uint32_t>(uint64_t{sectors} * 512 / 1000000000u); }

// Resize and ResizeGb: gigaBytes is 0 for Resize.
OperationResult resize(const DriveTarget* target, bool byGb, uint32_t logicalBlocks, uint32_t gigaBytes)
{
    uint8_t data[ATA_SECTOR] = {};
    SARCB rcb;
    OperationResult failed = OperationResult::Unknown;
    sataBuildReadConfig(&rcb, data);
    if (!sataSend(target, &rcb, "qrmSataResizeReadConfig", &failed))
        return failed;
    ResizePlan p{};
    uint32_t e = 0;
    p.userBlocks = qrmSataExtractU32(&fld_sataUserBlocks, data, static_cast<int>(rcb.dataXferred), &e);
    p.hostBlocks = qrmSataExtractU32(&fld_sataHostBlocks, data, static_cast<int>(rcb.dataXferred), &e);

    std::memset(data, 0, sizeof data);
    sataBuildIdentify(&rcb, 0, data, sizeof data);
    if (!sataSend(target, &rcb, "qrmSataResize", &failed))
        return failed;
    p.userMin = qrmScsiExtractU32(&fld_identifyDeviceUserMin, data, static_cast<int>(rcb.dataXferred), &e);
    p.userMax = qrmScsiExtractU32(&fld_identifyDeviceUserMax, data, static_cast<int>(rcb.dataXferred), &e);

    if (byGb) {
        uint64_t idema = uint64_t{gigaBytes} * 1953504 + 21168;
        if (!qrmFitsU32("newSizeSectors", idema))
            return OperationResult::FailedBadRequest;
        uint32_t decimal = static_cast<uint32_t>(uint64_t{gigaBytes} * 1000000000u / 512);
        if (idema != decimal)
            qrmLog(0, "Idema GB %u != 1000^3 GB %u", static_cast<uint32_t>(idema), decimal);
        p.newSizeSectors = static_cast<uint32_t>(idema);
    } else {
        p.newSizeSectors = logicalBlocks;
    }
    if (p.userBlocks == 0xFFFFFFFFu) {
        p.userBlocks = p.userMax;
        qrmLog(0, "configInfo.userBlocks set to 0x%x", p.userBlocks);
    }
    if (p.userBlocks == 0) {
        p.perNand = 1;
        qrmLog(0, "hostBlocksPerNandBlock set to 1");
    } else {
        p.perNand = p.hostBlocks / p.userBlocks;
        if (p.perNand == 0) {
            qrmLog(0, "hostBlocksPerNandBlock 0: hostBlocks 0x%x < userBlocks 0x%x", p.hostBlocks, p.userBlocks);
            return OperationResult::FailedBadRequest;
        }
    }
    p.highest = p.userMax - p.userMax / 30;
    p.lowest = static_cast<uint32_t>(3 * p.userMax) / 10;
    uint64_t maxHost = uint64_t{p.highest} * p.perNand, minHost = uint64_t{p.lowest} * p.perNand;
    if (!qrmFitsU32("maxHostBlocks", maxHost) || !qrmFitsU32("minHostBlocks", minHost))
        return OperationResult::FailedBadRequest;
    p.maxHostBlocks = static_cast<uint32_t>(maxHost);
    p.minHostBlocks = static_cast<uint32_t>(minHost);
    p.newSizeNb = p.newSizeSectors / p.perNand;

    qrmLog(0, "hostBlocks 0x%x %u", p.hostBlocks, p.hostBlocks);
    qrmLog(0, "userBlocks 0x%x %u", p.userBlocks, p.userBlocks);
    qrmLog(0, "hostBlocksPerNandBlock 0x%x %u", p.perNand, p.perNand);
    qrmLog(0, "maxHostBlocks 0x%x %u", p.maxHostBlocks, p.maxHostBlocks);
    qrmLog(0, "minHostBlocks 0x%x %u", p.minHostBlocks, p.minHostBlocks);
    qrmLog(0, "newSizeSectors 0x%x %u", p.newSizeSectors, p.newSizeSectors);
    if (byGb)
        qrmLog(0, "newSizeGb 0x%x %u", gigaBytes, gigaBytes);
    qrmLog(0, "newSizeNb 0x%x", p.newSizeNb);
    uint32_t minGb = gigabytes(p.minHostBlocks), maxGb = gigabytes(p.maxHostBlocks);
    if (byGb)
        qrmLog(0, "Allowed Gigabyte range %u - %u", minGb, maxGb);
    else
        qrmLog(0, "Allowed Host Block range %u - %u", p.minHostBlocks, p.maxHostBlocks);
    qrmLog(0, "Allowed Resize range 0x%x - 0x%x", p.lowest, p.highest);

    if (p.newSizeNb != p.highest) {
        ++p.newSizeNb;
        if (byGb && (p.newSizeNb * p.perNand - 97696368u) / 1953504u + 50u != gigaBytes) {
            --p.newSizeNb;
            qrmLog(0, "Need to decrement to make resizeGb exact");
        }
        qrmLog(0, "newSizeNb 0x%x", p.newSizeNb);
    }
    if (p.newSizeNb < p.lowest || p.newSizeNb > p.highest) {
        if (byGb)
            qrmLog(0, "newSizeGb %u GB not in range %u - %u", gigaBytes, minGb, maxGb);
        else
            qrmLog(0, "newSizeSectors %u not in range %u - %u", p.newSizeSectors, p.minHostBlocks, p.maxHostBlocks);
        qrmLog(0, "newSizeNb 0x%x not in range 0x%x - 0x%x", p.newSizeNb, p.lowest, p.highest);
        return OperationResult::FailedBadRequest;
    }
    sataBuildSetCapacity(&rcb, p.newSizeNb);
    if (!sataSend(target, &rcb, "qrmSataResize", &failed))
        return failed;
    return qrmPollResult(qrmCheckKest16MediumOperation(target->reference, 1));
}

} // namespace

int IsHeaderValid(const uint8_t* image) { return image[17] == 'x' ? 1 : 0; }
int IsStripHeaderSet(const uint8_t* image) { return (image[8] & 0x08) ? 1 : 0; }
int GetHeaderLength(const uint8_t* image) { return 64 + 48 * image[63]; }

OperationResult qrmSataFirmwareUpgrade(const DriveTarget* target, const qrmFirmwareUpgradeArgs* args,
                                       qrmFirmwareUpgradeResult* r)
{
    if (!sataOpen(target, r))
        return r->operationResult;
    const uint8_t* image = args->firmwareImage;
    if (!image) {
        r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }
    qrmLogDump("firmware", image, 80);
    uint32_t e = 0;
    uint32_t length = qrmSataExtractU32(&fld_sataFirmwareLength, image, 40, &e);
    uint32_t start =
        IsHeaderValid(image) && IsStripHeaderSet(image) ? static_cast<uint32_t>(GetHeaderLength(image)) : 0;
    if (length == 0 || uint64_t{start} + length > FIRMWARE_BUFFER) {
        qrmLog(0, "File has invalid firmware length 0x%x", length);
        r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }

    uint8_t id[64] = {};
    SARCB rcb;
    OperationResult ignored;
    sataBuildIdentify(&rcb, ATA_DEVICE_LBA, id, sizeof id);
    if (sataSend(target, &rcb, "qrmSataGetInfo", &ignored)) {
        char serial[21];
        qrmSataExtractString(&fld_identifyDeviceDriveSerialNumber, id, static_cast<int>(rcb.dataXferred), serial,
                             sizeof serial, &e);
        qrmLog(0, "Upgrade firmware for %s Serial Number %s", target->reference, serial);
    }
    qrmLog(0, "qrmSataFirmwareUpgrade done = %d fwLength = %d, 0x%x", static_cast<int>(start), static_cast<int>(length),
           length);
    uint32_t sectors = length / ATA_SECTOR;
    qrmLog(0, "qrmSataFirmwareUpgrade fwSectors = %d, 0x%x", static_cast<int>(sectors), sectors);

    sataBuildDownloadMicrocode(&rcb, 7, static_cast<uint16_t>(sectors), start, image + start, length);
    if (sataSend(target, &rcb, "qrmSataFirmwareUpgradeMode7", &r->operationResult)) {
        r->operationResult = qrmPollResult(qrmCheckMediumOperation(target->reference, 1));
        return r->operationResult;
    }
    qrmLog(0, "qrmSataFirmwareUpgrade SATA download microcode mode 7 not supported, do mode 3");
    for (uint32_t offset = start; offset < length; offset += ATA_SECTOR) {
        // The last block may reach past the image buffer: it is sent zero-filled there.
        uint8_t block[ATA_SECTOR] = {};
        std::memcpy(block, image + offset, std::min<uint32_t>(ATA_SECTOR, FIRMWARE_BUFFER - offset));
        sataBuildDownloadMicrocode(&rcb, 3, 1, offset, block, sizeof block);
        if (!sataSend(target, &rcb, "qrmSataFirmwareUpgradeMode3", &r->operationResult))
            return r->operationResult;
    }
    r->operationResult = qrmPollResult(qrmCheckMediumOperation(target->reference, 1));
    return r->operationResult;
}

OperationResult qrmSataFormat(const DriveTarget* target, const qrmFormatArgs* args, qrmFormatResult* r)
{
    if (!sataOpen(target, r))
        return r->operationResult;
    if (args->sectorSize != ATA_SECTOR) {
        qrmLog(0, "qrmSataFormat unsupported sector size %d", static_cast<int>(args->sectorSize));
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    if (args->difLevel != DifLevel::Unknown && args->difLevel != DifLevel::None) {
        qrmLog(0, "qrmSataFormat unsupported T10 DIF level %d", static_cast<int>(args->difLevel));
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    SARCB rcb;
    sataBuildFormat(&rcb);
    if (!sataSend(target, &rcb, "qrmSataFormat", &r->operationResult))
        return r->operationResult;
    r->operationResult = qrmPollResult(qrmCheckKest16MediumOperation(target->reference, 1));
    return r->operationResult;
}

OperationResult qrmSataSanitize(const DriveTarget* target, const qrmSanitizeArgs* args, qrmSanitizeResult* r)
{
    if (!sataOpen(target, r))
        return r->operationResult;
    struct Code {
        SanitizeType type;
        uint8_t features, count;
    };
    constexpr Code codes[] = {{SanitizeType::Erase, 0xA0, 0},
                              {SanitizeType::Dod, 0xA1, 0},
                              {SanitizeType::Afssi, 0xA2, 0},
                              {SanitizeType::Nsa, 0xA3, 0},
                              {SanitizeType::Plus, 0xA0, 1}};
    const Code* code = nullptr;
    for (const Code& c : codes)
        if (c.type == args->sanitizeType)
            code = &c;
    if (!code) {
        r->operationResult = OperationResult::FailedUnsupportedOperation;
        return r->operationResult;
    }
    SARCB rcb;
    sataBuildSanitize(&rcb, code->features, code->count);
    if (!sataSend(target, &rcb, "qrmSataSanitize", &r->operationResult))
        return r->operationResult;
    r->operationResult = qrmPollResult(qrmCheckLongOperation(target->reference, 120));
    return r->operationResult;
}

OperationResult qrmSataResize(const DriveTarget* target, const qrmResizeArgs* args, qrmResizeResult* r)
{
    if (sataOpen(target, r))
        r->operationResult = resize(target, false, args->logicalBlocks, 0);
    return r->operationResult;
}

OperationResult qrmSataResizeGb(const DriveTarget* target, const qrmResizeGbArgs* args, qrmResizeGbResult* r)
{
    if (sataOpen(target, r))
        r->operationResult = resize(target, true, 0, args->gigaBytes);
    return r->operationResult;
}
