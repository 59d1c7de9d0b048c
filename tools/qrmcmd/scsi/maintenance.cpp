// The SCSI operations that change the whole drive and wait for it:
// firmware upgrade (WRITE BUFFER mode 7), format and sanitize.
#include "scsi/scsi_ops.h"

#include "api/api.h"
#include "fields/fields.h"
#include "log/log.h"
#include "settings/settings.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t FIRMWARE_BUFFER = 1048576;
constexpr uint32_t FIRMWARE_PIECE = 2048;
constexpr uint32_t FIRMWARE_HEADER = 24;

constexpr uint32_t firmwareIdentifiers[] = {0xDBCAAA55, 0xDBCAAA56, 0x01020100, 0x4321C0DE, 0x5678C0DE,
                                            0xABCDEF12, 0xDD12DD34, 0xB256CF9A, 0xB256B278, 0x91827364};
// Images of these kinds are not compared with the drive's firmware type.
constexpr uint32_t typeExempt[] = {0xDBCAAA56, 0x5678C0DE};

bool listed(const uint32_t* begin, const uint32_t* end, uint32_t value) { return std::find(begin, end, value) != end; }

template <size_t N>
bool listed(const uint32_t (&list)[N], uint32_t value)
{
    return listed(list, list + N, value);
}

// The sum of the little-endian words from offset 20 while below length - 4.
uint32_t firmwareChecksum(const uint8_t* image, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t at = 20; at + 4 < length; at += 4)
        sum += static_cast<uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16) |
               static_cast<uint32_t>(image[at + 3]) << 24;
    return sum;
}

template <class Result>
bool resolved(const DriveTarget* target, Result* r)
{
    r->operationResult = target->hasPath ? OperationResult::Unknown : OperationResult::FailedBadDeviceReference;
    return target->hasPath;
}

void logSerial(const DriveTarget* target)
{
    uint8_t data[64] = {};
    SSRCB rcb;
    scsiBuildInquiry(&rcb, data, sizeof data);
    if (qrmScsiExecute(target->path, &rcb, "qrmScsiGetInfo Inquiry Page 0") != 0)
        return;
    char serial[32];
    uint32_t e = 0;
    qrmScsiExtractString(&fld_inquiryPage0DriveSerialNumber, data, inquiryValidLength(data, rcb.dataXferred), serial,
                         sizeof serial, &e);
    qrmLog(0, "Upgrade firmware for %s Serial Number %s", target->reference, serial);
}

} // namespace

OperationResult qrmScsiFirmwareUpgrade(const DriveTarget* target, const qrmFirmwareUpgradeArgs* args,
                                       qrmFirmwareUpgradeResult* r)
{
    r->operationResult = OperationResult::Unknown;
    const uint8_t* image = args->firmwareImage;
    if (!image) {
        if (resolved(target, r))
            r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }
    qrmLogDump("firmware", image, 40);
    uint32_t e = 0;
    uint32_t length = qrmScsiExtractU32(&fld_firmwareLength, image, 40, &e);
    uint32_t unique = qrmScsiExtractU32(&fld_firmwareUnique, image, 40, &e);
    uint32_t checksum = qrmScsiExtractU32(&fld_firmwareChecksum, image, 40, &e);
    uint32_t newType = qrmScsiExtractU32(&fld_firmwareType, image, 40, &e);
    if (!listed(firmwareIdentifiers, unique)) {
        qrmLog(0, "File has invalid identifier 0x%x", unique);
        r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }
    // The length drives both the checksum and the download: it must lie within the buffer and hold the header.
    if (length > FIRMWARE_BUFFER || length < FIRMWARE_HEADER) {
        qrmLog(0, "File has invalid length 0x%x", length);
        r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }
    if (!resolved(target, r))
        return r->operationResult;

    uint8_t db[256] = {};
    SSRCB rcb;
    scsiBuildInquiryVpd(&rcb, 0xDB, db);
    if (!scsiSend(target, &rcb, "qrmScsiFirmwareUpgrade Inquiry Page DB", &r->operationResult))
        return r->operationResult;
    uint32_t currentType = qrmScsiExtractU32(&fld_inquiryPageDBFirmwareType, db, static_cast<int>(rcb.dataXferred), &e);
    if (newType != currentType && currentType != 255 && !listed(typeExempt, unique))
        qrmLog(0, "current Firmware Type:%.8X != new Firmware Type:%.8X (ERROR)", currentType, newType);
    uint32_t computed = firmwareChecksum(image, length);
    if (computed != checksum) {
        qrmLog(0, "File has invalid calculated Checksum 0x%x, read checksum 0x%x", computed, checksum);
        r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }
    logSerial(target);

    uint8_t control = currentType == 255 ? 0xFF : 0x00;
    for (uint32_t at = 0; at < length; at += FIRMWARE_PIECE) {
        uint32_t n = std::min(FIRMWARE_PIECE, length - at);
        const uint8_t bytes[8] = {static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16),
                                  static_cast<uint8_t>(at >> 8),  static_cast<uint8_t>(at),
                                  static_cast<uint8_t>(n >> 16),  static_cast<uint8_t>(n >> 8),
                                  static_cast<uint8_t>(n),        control};
        // Data out: the transport only reads the buffer.
        scsiBuildWriteBuffer(&rcb, 0x07, bytes, const_cast<uint8_t*>(image + at), n);
        if (!scsiSend(target, &rcb, "qrmScsiFirmwareUpgrade", &r->operationResult))
            return r->operationResult;
    }
    r->operationResult = qrmPollResult(qrmCheckMediumOperation(target->reference, 1));
    return r->operationResult;
}

OperationResult qrmScsiFormat(const DriveTarget* target, const qrmFormatArgs* args, qrmFormatResult* r)
{
    if (!resolved(target, r))
        return r->operationResult;
    uint32_t size = args->sectorSize;
    if (size != 512 && size != 520 && size != 524 && size != 528) {
        qrmLog(0, "qrmScsiFormat unsupported sector size %d", static_cast<int>(size));
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    uint8_t flags = 0x00, usage = 0;
    switch (args->difLevel) {
    case DifLevel::Unknown:
    case DifLevel::None:
        break;
    case DifLevel::Type1:
        flags = 0x90;
        break;
    case DifLevel::Type3:
        flags = 0xD0;
        usage = 1;
        break;
    default:
        qrmLog(0, "qrmScsiFormat unsupported T10 DIF level %d", static_cast<int>(args->difLevel));
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    uint8_t list[12] = {0,
                        0,
                        0,
                        8,
                        0,
                        0,
                        0,
                        0,
                        0,
                        static_cast<uint8_t>(size >> 16),
                        static_cast<uint8_t>(size >> 8),
                        static_cast<uint8_t>(size)};
    SSRCB rcb;
    scsiBuildModeSelect6(&rcb, 0x00, list, sizeof list);
    if (!scsiSend(target, &rcb, "qrmScsiFormat Mode Select Change Sector Size", &r->operationResult))
        return r->operationResult;
    uint8_t header[4] = {usage, 0, 0, 0};
    scsiBuildFormatUnit(&rcb, flags, header);
    if (!scsiSend(target, &rcb, "qrmScsiFormat", &r->operationResult))
        return r->operationResult;
    r->operationResult = qrmPollResult(qrmCheckMediumOperation(target->reference, 1));
    return r->operationResult;
}

OperationResult qrmScsiSanitize(const DriveTarget* target, const qrmSanitizeArgs* args, qrmSanitizeResult* r)
{
    if (!resolved(target, r))
        return r->operationResult;
    const QrmSettingValue* auth = qrmSettingRequire(QRM_SETTING_DOZODIZIR_AUTH);
    // Plus is not offered by SCSI drives; Unknown would go out as an undefined erase type.
    int type = static_cast<int>(args->sanitizeType);
    if (!auth || type < static_cast<int>(SanitizeType::Erase) || type > static_cast<int>(SanitizeType::Nsa)) {
        r->operationResult = OperationResult::FailedUnsupportedOperation;
        return r->operationResult;
    }
    uint8_t authorisation[3];
    std::memcpy(authorisation, auth->bytes, sizeof authorisation);
    SSRCB rcb;
    scsiBuildDozodizir(&rcb, static_cast<uint8_t>(type), 0, authorisation);
    if (!scsiSend(target, &rcb, "qrmScsiSanitize", &r->operationResult))
        return r->operationResult;
    r->operationResult = qrmPollResult(qrmCheckLongOperation(target->reference, 120));
    return r->operationResult;
}
