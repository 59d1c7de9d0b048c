// The configuration image of the SCSI families (buffer 0xD0) and the
// operations on it: WriteConfig, SetSerial, SetModel, SetWwnn, GetDriveSize,
// and Resize and ResizeGb through the vendor command DOZODIZIR.
#include "scsi/scsi_ops.h"

#include "api/api.h"
#include "fields/fields.h"
#include "log/log.h"
#include "sata/sata_ops.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t IMAGE_SIZE = 512;
constexpr size_t SERIAL_AT = 48, SERIAL_WIDTH = 16;
constexpr size_t MODEL_AT = 24, MODEL_WIDTH = 24;

void writeImage(SSRCB* rcb, uint8_t* image)
{
    scsiBuildWriteBuffer(rcb, 0x05, {0xD0, 0x0D, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFF}, image, IMAGE_SIZE);
}

// Writes the image and waits for the drive.
OperationResult writeAndWait(const DriveTarget* target, uint8_t* image, const char* label)
{
    SSRCB rcb;
    OperationResult failed;
    writeImage(&rcb, image);
    if (!scsiSend(target, &rcb, label, &failed))
        return failed;
    return qrmPollResult(qrmCheckLongOperation(target->reference, 1));
}

void putText(uint8_t* image, size_t at, size_t width, const char* text, size_t n)
{
    std::memcpy(image + at, text, n);
    std::memset(image + at + n, ' ', width - n);
}

// The SetSerial and SetModel parameters.
struct IdentityField {
    size_t at, width;
    const char* readLabel;
    const char* noImage;
    const char* tooLong;
    const char* writeLabel;
};
constexpr IdentityField serialField{SERIAL_AT,
                                    SERIAL_WIDTH,
                                    "Set Serial qrmScsiReadConfig",
                                    "Set Serial config file does not exist on the drive",
                                    "Set Serial new serial number longer than 16 bytes",
                                    "Set Serial qrmScsiWriteConfig"};
constexpr IdentityField modelField{MODEL_AT,
                                   MODEL_WIDTH,
                                   "Set Model qrmScsiReadConfig",
                                   "Set Model config file does not exist on the drive",
                                   "Set Model new vendor and model name longer than 24 bytes",
                                   "Set Model qrmScsiWriteConfig"};

// Reads the image; false with the result set when it fails or holds no
// configuration.
bool readConfiguredImage(const DriveTarget* target, uint8_t (&image)[IMAGE_SIZE], const char* label,
                         const char* noImage, OperationResult* result)
{
    SSRCB rcb;
    scsiBuildReadBuffer(&rcb, image);
    if (!scsiSend(target, &rcb, label, result))
        return false;
    if (checkIfConfigFile(image, static_cast<int>(rcb.dataXferred)))
        return true;
    qrmLog(0, "%s", noImage);
    *result = OperationResult::FailedBadRequest;
    return false;
}

template <class Result>
OperationResult setText(const DriveTarget* target, const char* text, size_t size, const IdentityField& f, Result* r)
{
    r->operationResult = OperationResult::Unknown;
    if (!target->hasPath) {
        r->operationResult = OperationResult::FailedBadDeviceReference;
        return r->operationResult;
    }
    uint8_t image[IMAGE_SIZE] = {};
    if (!readConfiguredImage(target, image, f.readLabel, f.noImage, &r->operationResult))
        return r->operationResult;
    size_t n = strnlen(text, size);
    if (n > f.width) {
        qrmLog(0, "%s", f.tooLong);
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    putText(image, f.at, f.width, text, n);
    r->operationResult = writeAndWait(target, image, f.writeLabel);
    return r->operationResult;
}

uint64_t gigabytes(uint32_t sectors, uint32_t blockLength) { return uint64_t{sectors} * blockLength / 1000000000u; }

// Resize and ResizeGb (byGb): the quantities, their log lines, the range
// check and DOZODIZIR.
OperationResult resize(const DriveTarget* target, bool byGb, uint32_t logicalBlocks, uint32_t gigaBytes)
{
    if (!target->hasPath)
        return OperationResult::FailedBadDeviceReference;
    const QrmSettingValue* auth = qrmSettingRequire(QRM_SETTING_DOZODIZIR_AUTH);
    if (!auth)
        return OperationResult::FailedUnsupportedOperation;

    OperationResult failed = OperationResult::Unknown;
    uint8_t image[IMAGE_SIZE] = {};
    SSRCB rcb;
    scsiBuildReadBuffer(&rcb, image);
    if (!scsiSend(target, &rcb, "Resize qrmScsiReadConfig", &failed))
        return failed;
    uint32_t e = 0;
    int got = static_cast<int>(rcb.dataXferred);
    bool configured = checkIfConfigFile(image, got);
    uint32_t userBlocks = qrmSataExtractU32(&fld_userBlocks, image, got, &e);
    uint32_t hostBlocks = qrmSataExtractU32(&fld_hostBlocks, image, got, &e);

    uint8_t db[256] = {};
    scsiBuildInquiryVpd(&rcb, 0xDB, db);
    if (!scsiSend(target, &rcb, "qrmScsiResize Inquiry Page DB", &failed))
        return failed;
    got = static_cast<int>(rcb.dataXferred);
    qrmScsiExtractU32(&fld_inquiryPageDBUserMin, db, got, &e);
    uint32_t userMax = qrmScsiExtractU32(&fld_inquiryPageDBUserMax, db, got, &e);

    uint32_t blockLength = 0, newSizeSectors = logicalBlocks;
    if (byGb) {
        uint8_t cap[8] = {};
        scsiBuildReadCapacity10(&rcb, cap);
        if (!scsiSend(target, &rcb, "qrmScsiGetInfo ReadCapacity", &failed))
            return failed;
        blockLength = qrmScsiExtractU32(&fld_readCap10BlockLength, cap, static_cast<int>(rcb.dataXferred), &e);
        uint64_t idema = uint64_t{gigaBytes} * 1953504 + 21168;
        if (!qrmFitsU32("newSizeSectors", idema))
            return OperationResult::FailedBadRequest;
        newSizeSectors = static_cast<uint32_t>(idema);
        // A block length of 0 would be divided by.
        if (blockLength != 0) {
            uint64_t decimal = uint64_t{gigaBytes} * 1000000000u / blockLength;
            if (decimal != idema)
                qrmLog(0, "Idema GB %u != 1000^3 GB %u", newSizeSectors, static_cast<uint32_t>(decimal));
        }
    }

    uint32_t perNand = 1;
    if (configured) {
        perNand = userBlocks ? hostBlocks / userBlocks : 0;
        if (perNand == 0) {
            qrmLog(0, "hostBlocksPerNandBlock 0: hostBlocks 0x%x < userBlocks 0x%x", hostBlocks, userBlocks);
            return OperationResult::FailedBadRequest;
        }
    } else {
        qrmLog(0, "No Config File hostBlocksPerNandBlock set to 1");
    }
    uint32_t maxNb = userMax - userMax / 30;
    uint32_t minNb = static_cast<uint32_t>(3 * userMax) / 10;
    uint64_t maxHost = uint64_t{maxNb} * perNand, minHost = uint64_t{minNb} * perNand;
    if (!qrmFitsU32("maxHostBlocks", maxHost) || !qrmFitsU32("minHostBlocks", minHost))
        return OperationResult::FailedBadRequest;
    uint32_t maxHostBlocks = static_cast<uint32_t>(maxHost), minHostBlocks = static_cast<uint32_t>(minHost);
    uint32_t newSizeNb = newSizeSectors / perNand;

    qrmLog(0, "GetSize hostBlocks 0x%x %u", hostBlocks, hostBlocks);
    qrmLog(0, "GetSize userBlocks 0x%x %u", userBlocks, userBlocks);
    qrmLog(0, "hostBlocksPerNandBlock 0x%x %u", perNand, perNand);
    qrmLog(0, "maxHostBlocks 0x%x %u", maxHostBlocks, maxHostBlocks);
    qrmLog(0, "minHostBlocks 0x%x %u", minHostBlocks, minHostBlocks);
    qrmLog(0, "newSizeSectors 0x%x %u", newSizeSectors, newSizeSectors);
    if (byGb)
        qrmLog(0, "newSizeGb 0x%x %u", gigaBytes, gigaBytes);
    qrmLog(0, "newSizeNb 0x%x", newSizeNb);
    uint64_t minGb = gigabytes(minHostBlocks, blockLength), maxGb = gigabytes(maxHostBlocks, blockLength);
    if (byGb)
        qrmLog(0, "Allowed Gigabyte range %u - %u", static_cast<uint32_t>(minGb), static_cast<uint32_t>(maxGb));
    else
        qrmLog(0, "Allowed Host Block range %u - %u", minHostBlocks, maxHostBlocks);
    qrmLog(0, "Allowed Resize range 0x%x - 0x%x", minNb, maxNb);

    if (newSizeNb != maxNb) {
        ++newSizeNb;
        if (byGb && (newSizeNb * perNand - 97696368u) / 1953504u + 50u != gigaBytes) {
            --newSizeNb;
            qrmLog(0, "Need to decrement to make resizeGb exact");
        }
        qrmLog(0, "newSizeNb 0x%x", newSizeNb);
    }
    if (newSizeNb < minNb || newSizeNb > maxNb) {
        if (byGb)
            qrmLog(0, "newSizeGb %u GB not in range %u - %u", gigaBytes, static_cast<uint32_t>(minGb),
                   static_cast<uint32_t>(maxGb));
        else
            qrmLog(0, "newSizeSectors %u not in range %u - %u", newSizeSectors, minHostBlocks, maxHostBlocks);
        qrmLog(0, "newSizeNb 0x%x not in range 0x%x - 0x%x", newSizeNb, minNb, maxNb);
        return OperationResult::FailedBadRequest;
    }
    uint8_t authorisation[3];
    std::memcpy(authorisation, auth->bytes, sizeof authorisation);
    scsiBuildDozodizir(&rcb, 0, newSizeNb, authorisation);
    if (!scsiSend(target, &rcb, "qrmResize", &failed))
        return failed;
    return qrmPollResult(qrmCheckLongOperation(target->reference, 1));
}

} // namespace

bool scsiSend(const DriveTarget* target, SSRCB* rcb, const char* label, OperationResult* failure)
{
    if (qrmScsiExecute(target->path, rcb, label) == 0)
        return true;
    *failure = ssrcbToResult(rcb->state);
    return false;
}

bool checkIfConfigFile(const uint8_t* image, int validLength)
{
    uint32_t e = 0;
    uint32_t userBlocks = qrmSataExtractU32(&fld_userBlocks, image, validLength, &e);
    return userBlocks != 0 && userBlocks != 0xFFFFFFFFu;
}

void swapChar(uint8_t* bytes, int i, int j)
{
    uint8_t t = bytes[i];
    bytes[i] = bytes[j];
    bytes[j] = t;
}

void scsiPutNodeName(uint8_t* image, const char* wwnn)
{
    uint8_t name[8];
    qrmWwnnTextToBytes(wwnn, name);
    // Each half reversed: a b c d e f g h -> d c b a h g f e.
    swapChar(name, 0, 3);
    swapChar(name, 1, 2);
    swapChar(name, 4, 7);
    swapChar(name, 5, 6);
    for (size_t at : {0, 8, 16})
        std::memcpy(image + at, name, sizeof name);
    image[0] = static_cast<uint8_t>(name[0] + 10);
    image[8] = static_cast<uint8_t>(name[0] + 11);
}

OperationResult qrmScsiWriteConfig(const DriveTarget* target, const qrmWriteConfigArgs* args, qrmWriteConfigResult* r)
{
    auto info = std::make_unique<qrmGetInfoResult>();
    uint32_t configType;
    if (!qrmWriteConfigOpen(target, args, info.get(), &configType, &r->operationResult))
        return r->operationResult;
    if (((info->firmwareType >> 8) & 0xFF) != ((configType >> 8) & 0xFF)) {
        qrmLog(0, "current Firmware Type:%.8X != new Config File Firmware Type:%.8X (ERROR)", info->firmwareType,
               configType);
        r->operationResult = OperationResult::FailedBadFile;
        return r->operationResult;
    }
    if (!qrmWwnnTextValid(info->wwnn)) {
        qrmLog(0, "writeConfig invalid node name '%s'", info->wwnn);
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    uint8_t image[IMAGE_SIZE];
    std::memcpy(image, args->configImage, sizeof image);
    putText(image, SERIAL_AT, SERIAL_WIDTH, info->serialNumber, strnlen(info->serialNumber, SERIAL_WIDTH));
    scsiPutNodeName(image, info->wwnn);
    r->operationResult = writeAndWait(target, image, "qrmScsiWriteConfig");
    return r->operationResult;
}

OperationResult qrmScsiSetSerial(const DriveTarget* target, const qrmSetSerialArgs* args, qrmSetSerialResult* r)
{
    return setText(target, args->serialNumber, sizeof args->serialNumber, serialField, r);
}

OperationResult qrmScsiSetModel(const DriveTarget* target, const qrmSetModelArgs* args, qrmSetModelResult* r)
{
    return setText(target, args->modelNumber, sizeof args->modelNumber, modelField, r);
}

OperationResult qrmScsiSetWwnn(const DriveTarget* target, const qrmSetWwnnArgs* args, qrmSetWwnnResult* r)
{
    r->operationResult = OperationResult::Unknown;
    if (!target->hasPath) {
        r->operationResult = OperationResult::FailedBadDeviceReference;
        return r->operationResult;
    }
    if (!qrmWwnnTextValid(args->wwnn)) {
        qrmLog(0, "invalid node name '%s'", args->wwnn);
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    uint8_t image[IMAGE_SIZE] = {};
    if (!readConfiguredImage(target, image, "Set WWNN qrmScsiReadConfig",
                             "Set WWNN config file does not exist on the drive", &r->operationResult))
        return r->operationResult;
    scsiPutNodeName(image, args->wwnn);
    r->operationResult = writeAndWait(target, image, "Set WWNN qrmScsiWriteConfig");
    return r->operationResult;
}

OperationResult qrmScsiGetDriveSize(const DriveTarget* target, const qrmGetDriveSizeArgs*, qrmGetDriveSizeResult* r)
{
    if (!qrmOpenOperation(target, r))
        return r->operationResult;
    uint8_t image[IMAGE_SIZE] = {};
    SSRCB rcb;
    scsiBuildReadBuffer(&rcb, image);
    if (!scsiSend(target, &rcb, "Read Buffer qrmScsiGetDriveSize", &r->operationResult))
        return r->operationResult;
    uint32_t e = 0;
    int got = static_cast<int>(rcb.dataXferred);
    r->userBlocks = qrmSataExtractU32(&fld_userBlocks, image, got, &e);
    r->hostBlocks = qrmSataExtractU32(&fld_hostBlocks, image, got, &e);
    for (const FieldDescriptor* f : {&fld_host512Blocks, &fld_host520Blocks, &fld_host524Blocks, &fld_host528Blocks})
        qrmSataExtractU32(f, image, got, &e);
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmScsiResize(const DriveTarget* target, const qrmResizeArgs* args, qrmResizeResult* r)
{
    r->operationResult = OperationResult::Unknown;
    r->operationResult = resize(target, false, args->logicalBlocks, 0);
    return r->operationResult;
}

OperationResult qrmScsiResizeGb(const DriveTarget* target, const qrmResizeGbArgs* args, qrmResizeGbResult* r)
{
    r->operationResult = OperationResult::Unknown;
    r->operationResult = resize(target, true, 0, args->gigaBytes);
    return r->operationResult;
}
