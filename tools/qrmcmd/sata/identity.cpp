// The SATA defect list and the identity operations: configuration image,
// serial number, model number and world wide node name.
#include "sata/sata_ops.h"

#include "api/api.h"
#include "fields/fields.h"
#include "log/log.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t DEFECT_END = 0xFFFFFFFFu;
constexpr uint8_t DEFECT_MAX_SECTORS = 128;

// The decoding row of a NAND block size.
struct DefectRow {
    uint32_t nandBlock;
    int shift;
    uint8_t lowMask, blockMask;
};
constexpr DefectRow defectRows[] = {
    {128, 0, 0x00, 0xFF}, {256, 1, 0x01, 0xFE}, {512, 2, 0x03, 0xFC}, {1024, 3, 0x07, 0xF8}, {2048, 3, 0x07, 0xF8},
};

// The defect text, each list line padded with zero bytes to a multiple of 4.
class DefectText {
public:
    DefectText(uint8_t* out, size_t size) : out_(out), size_(size) {}
    void header(const char* text) { put(text, std::strlen(text)); }
    void line(const uint8_t* d, const DefectRow& row)
    {
        char text[32];
        unsigned block = static_cast<unsigned>((d[3] & 3) << (16 - row.shift) | d[2] << (8 - row.shift) |
                                               (d[1] & row.blockMask) >> row.shift);
        int n = std::snprintf(text, sizeof text, "%01x %01x %05x %02x %02x\n", d[3] >> 3, (d[3] >> 2) & 1, block,
                              d[1] & row.lowMask, d[0]);
        put(text, static_cast<size_t>(n));
        while (at_ % 4)
            put("", 1);
    }
    uint32_t length() const { return static_cast<uint32_t>(at_); }

private:
    void put(const char* text, size_t n)
    {
        for (size_t i = 0; i < n && at_ < size_; ++i)
            out_[at_++] = static_cast<uint8_t>(text[i]);
    }
    uint8_t* out_;
    size_t size_;
    size_t at_ = 0;
};

// The identity data block: the text from byte 0, blank-padded to width.
void identityBlock(uint8_t (&block)[ATA_SECTOR], const char* text, size_t size, size_t width)
{
    std::memset(block, 0, sizeof block);
    size_t n = strnlen(text, size);
    std::memcpy(block, text, n);
    for (size_t i = n; i < width; ++i)
        block[i] = ' ';
}

template <class Result>
OperationResult sendIdentity(const DriveTarget* target, Result* r, void (*builder)(SARCB*, const uint8_t*),
                             const uint8_t* block, const char* label)
{
    SARCB rcb;
    builder(&rcb, block);
    if (sataSend(target, &rcb, label, &r->operationResult))
        r->operationResult = OperationResult::Success;
    return r->operationResult;
}

void writeSerial(SARCB* rcb, const uint8_t* block) { sataBuildWriteSerial(rcb, ATA_DEVICE_LBA, block); }

} // namespace

bool qrmWriteConfigOpen(const DriveTarget* target, const qrmWriteConfigArgs* args, qrmGetInfoResult* info,
                        uint32_t* configType, OperationResult* result)
{
    *result = OperationResult::Unknown;
    qrmLogDump("config file", args->configImage, ATA_SECTOR);
    uint32_t e = 0;
    *configType = qrmSataExtractU32(&fld_configFirmwareType, args->configImage, 256, &e);
    if (!target->hasPath) {
        *result = OperationResult::FailedBadDeviceReference;
        return false;
    }
    // A short file would be written zero-padded as the drive's configuration.
    if (args->configImageCount != ATA_SECTOR) {
        qrmLog(0, "config file length %d != 512", static_cast<int>(args->configImageCount));
        *result = OperationResult::FailedBadFile;
        return false;
    }
    qrmGetInfoArgs infoArgs{};
    std::snprintf(infoArgs.target, sizeof infoArgs.target, "%s", target->reference);
    if (qrmApiGetInfo(&infoArgs, info) != OperationResult::Success) {
        qrmLog(0, "writeConfig qrmApiGetInfo failed");
        *result = info->operationResult;
        return false;
    }
    return true;
}

bool qrmFitsU32(const char* name, uint64_t value)
{
    if (value <= 0xFFFFFFFFull)
        return true;
    qrmLog(0, "%s 0x%llx does not fit in 32 bits", name, static_cast<unsigned long long>(value));
    return false;
}

bool qrmWwnnTextValid(const char* text)
{
    for (int i = 0; i < 16; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

bool qrmWwnnTextUsable(const char* wwnn)
{
    if (qrmWwnnTextValid(wwnn))
        return true;
    qrmLog(0, "invalid node name '%s'", wwnn);
    return false;
}

void qrmWwnnTextToBytes(const char* text, uint8_t (&out)[8])
{
    auto value = [](char c) {
        int code = static_cast<unsigned char>(c);
        return code <= 64 ? code - 48 : code <= 96 ? code - 55 : code - 87;
    };
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value(text[2 * i]) * 16 | value(text[2 * i + 1]));
}

OperationResult qrmSataGetDefects(const DriveTarget* target, const qrmGetDefectsArgs*, qrmGetDefectsResult* r)
{
    std::memset(r, 0, sizeof *r);
    if (!sataOpen(target, r))
        return r->operationResult;
    uint8_t id[ATA_SECTOR] = {};
    SARCB rcb;
    OperationResult failed;
    uint32_t nandBlock = 2048;
    sataBuildIdentify(&rcb, 0, id, sizeof id);
    if (sataSend(target, &rcb, "qrmSataGetDefects Identify Device", &failed)) {
        uint32_t e = 0;
        nandBlock = qrmScsiExtractU32(&fld_identifyDeviceNandBlock, id, static_cast<int>(rcb.dataXferred), &e);
    } else {
        qrmLog(0, "qrmSataGetDefects Identify Device Failed, continue");
    }
    if ((nandBlock & (nandBlock - 1)) != 0 || nandBlock == 0) {
        uint32_t power = 1;
        while (power < nandBlock && power < 0x80000000u)
            power <<= 1;
        nandBlock = power;
        qrmLog(0, "qrmSataGetDefects nandBlock set to 0x%x", nandBlock);
    }
    const DefectRow* row = nullptr;
    for (const DefectRow& d : defectRows)
        if (d.nandBlock == nandBlock)
            row = &d;
    if (!row) {
        qrmLog(0, "qrmSataGetDefects invalid nandBlock size 0x%x", nandBlock);
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }

    // The raw list has its own buffer, so the text never overwrites it.
    std::vector<uint8_t> list(DEFECT_MAX_SECTORS * ATA_SECTOR);
    uint32_t end = 0;
    bool found = false;
    for (uint32_t sectors = 2; !found; sectors *= 2) {
        if (sectors > DEFECT_MAX_SECTORS) {
            qrmLog(0, "qrmSataGetDefects no end of defects in %d sectors", static_cast<int>(DEFECT_MAX_SECTORS));
            r->operationResult = OperationResult::FailedOnDevice;
            return r->operationResult;
        }
        std::fill(list.begin(), list.end(), 0);
        sataBuildReadDefects(&rcb, static_cast<uint8_t>(sectors), list.data());
        if (!sataSend(target, &rcb, "qrmSataGetDefects", &r->operationResult))
            return r->operationResult;
        if (sectors == 2)
            qrmLogDump("Defect Data", list.data(), 80);
        uint32_t length = sectors * ATA_SECTOR;
        for (uint32_t at = 0; at < length - 4; at += 4) {
            uint32_t word = uint32_t{list[at]} | uint32_t{list[at + 1]} << 8 | uint32_t{list[at + 2]} << 16 |
                            uint32_t{list[at + 3]} << 24;
            if (word == DEFECT_END) {
                end = at;
                found = true;
                qrmLog(0, "End of defects at offset 0x%x", at);
                break;
            }
        }
    }

    DefectText text(r->defectData, sizeof r->defectData);
    text.header("Defect Descriptors 4 bytes Channel InfoCache NandBlock DefectType 0-Mfg, 1-BIST, 2-Grown\n");
    text.header("|31          27|    26    |25              X|X-1   8|7         0|\n");
    text.header("|Channel number|Info Cache|Nand block number|   0   |Defect type|\n");
    text.header("     Grown Defect List\n");
    bool grown = false;
    for (uint32_t at = 0; at < end; at += 4)
        if (list[at] == 2) {
            text.line(&list[at], *row);
            grown = true;
        }
    if (!grown)
        text.header("     Grown Defect List is empty\n");
    text.header("     Manufacturing and BIST Defect List\n");
    for (uint32_t at = 0; at < end; at += 4)
        if (list[at] != 2)
            text.line(&list[at], *row);
    qrmLog(0, "End bufInx = 0x%x", text.length());
    r->defectDataCount = text.length();
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmSataWriteConfig(const DriveTarget* target, const qrmWriteConfigArgs* args, qrmWriteConfigResult* r)
{
    auto info = std::make_unique<qrmGetInfoResult>();
    uint32_t configType;
    if (!qrmWriteConfigOpen(target, args, info.get(), &configType, &r->operationResult))
        return r->operationResult;
    if (!qrmWwnnTextUsable(info->wwnn)) {
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    uint8_t image[ATA_SECTOR];
    std::memcpy(image, args->configImage, sizeof image);
    size_t serial = strnlen(info->serialNumber, sizeof info->serialNumber);
    std::memcpy(image + 64, info->serialNumber, serial);
    for (size_t i = serial; i < 16; ++i)
        image[64 + i] = ' ';
    uint8_t wwnn[8];
    qrmWwnnTextToBytes(info->wwnn, wwnn);
    for (size_t at : {0, 8, 16})
        std::memcpy(image + at, wwnn, sizeof wwnn);
    image[0] = static_cast<uint8_t>(wwnn[0] + 10);
    image[8] = static_cast<uint8_t>(wwnn[0] + 11);

    SARCB rcb;
    sataBuildWriteConfig(&rcb, image);
    if (!sataSend(target, &rcb, "qrmSataWriteConfig", &r->operationResult))
        return r->operationResult;
    qrmDelayArgs delay{};
    qrmDelayResult delayed{};
    delay.delay = 150;
    qrmApiDelay(&delay, &delayed);
    r->operationResult = qrmPollResult(qrmCheckKest16MediumOperation(target->reference, 1));
    return r->operationResult;
}

OperationResult qrmSataSetSerial(const DriveTarget* target, const qrmSetSerialArgs* args, qrmSetSerialResult* r)
{
    if (!sataOpen(target, r))
        return r->operationResult;
    uint8_t block[ATA_SECTOR];
    identityBlock(block, args->serialNumber, sizeof args->serialNumber, 20);
    return sendIdentity(target, r, writeSerial, block, "qrmSataSetSerial");
}

OperationResult qrmSataSetModel(const DriveTarget* target, const qrmSetModelArgs* args, qrmSetModelResult* r)
{
    if (!sataOpen(target, r))
        return r->operationResult;
    uint8_t block[ATA_SECTOR];
    identityBlock(block, args->modelNumber, sizeof args->modelNumber, 40);
    return sendIdentity(target, r, sataBuildWriteModel, block, "qrmSataSetModel");
}

OperationResult qrmSataWriteWwnn(const DriveTarget* target, const qrmSetWwnnArgs* args, qrmSetWwnnResult* r,
                                 void (*builder)(SARCB*, const uint8_t*), const char* label)
{
    if (!sataOpen(target, r))
        return r->operationResult;
    if (!qrmWwnnTextUsable(args->wwnn)) {
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    uint8_t block[ATA_SECTOR] = {};
    uint8_t wwnn[8];
    qrmWwnnTextToBytes(args->wwnn, wwnn);
    std::memcpy(block, wwnn, sizeof wwnn);
    return sendIdentity(target, r, builder, block, label);
}

OperationResult qrmSataSetWwnn(const DriveTarget* target, const qrmSetWwnnArgs* args, qrmSetWwnnResult* r)
{
    return qrmSataWriteWwnn(target, args, r, sataBuildWriteWwnn, "qrmSataWwnn");
}
