// GetInfo of the SCSI families: identity from the standard INQUIRY, size from
// READ CAPACITY, node name from VPD 0x83, and the maker's vendor page 0xDB
// for firmware details, protection levels and sector sizes.
#include "scsi/scsi_ops.h"

#include "api/api.h"
#include "fields/fields.h"
#include "log/log.h"
#include "scan/scan.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;

int clip(uint64_t limit, uint32_t xferred) { return static_cast<int>(limit < xferred ? limit : xferred); }

void copyText(char* to, size_t size, const char* from) { std::snprintf(to, size, "%s", from); }

void applyPresets(qrmGetInfoResult* r)
{
    r->difLevel = DifLevel::None;
    const uint32_t sizes[] = {512, 520, 524, 528};
    std::memcpy(r->supportedSectorSizes, sizes, sizeof sizes);
    r->supportedSectorSizesCount = 4;
    r->supportedDifLevels[0] = DifLevel::None;
    r->supportedDifLevelsCount = 1;
    r->supportedDiagnostics[0] = DiagnosticType::Type1;
    r->supportedDiagnosticsCount = 1;
    const SanitizeType sanitize[] = {SanitizeType::Erase, SanitizeType::Dod, SanitizeType::Afssi, SanitizeType::Nsa};
    std::memcpy(r->supportedSanitizeTypes, sanitize, sizeof sanitize);
    r->supportedSanitizeTypesCount = 4;
    r->operationResult = OperationResult::Success;
}

void setDifLevels(qrmGetInfoResult* r, std::initializer_list<DifLevel> levels)
{
    r->supportedDifLevelsCount = 0;
    for (DifLevel l : levels)
        r->supportedDifLevels[r->supportedDifLevelsCount++] = l;
}

bool validBlockLength(uint32_t length) { return length == 512 || length == 520 || length == 524 || length == 528; }

// Returns 0, or the failing command's rc with the state of its block in *failedState.
int readCapacity(const char* path, qrmGetInfoResult* r, uint32_t* failedState)
{
    uint8_t data[16] = {};
    SSRCB rcb;
    uint32_t errors = 0;
    bool valid = false;
    scsiBuildReadCapacity16(&rcb, data);
    if (qrmScsiExecute(path, &rcb, "qrmScsiGetInfo ReadCapacity 16") != 0) {
        uint8_t data10[8] = {};
        scsiBuildReadCapacity10(&rcb, data10);
        int rc = qrmScsiExecute(path, &rcb, "qrmScsiGetInfo ReadCapacity 10");
        if (rc != 0) {
            *failedState = rcb.state;
            return rc;
        }
        int got = static_cast<int>(rcb.dataXferred);
        r->capacityInSectors = uint64_t{qrmScsiExtractU32(&fld_readCap10LogicalBlockAddress, data10, got, &errors)} + 1;
        r->sectorSize = qrmScsiExtractU32(&fld_readCap10BlockLength, data10, got, &errors);
        valid = true;
    } else {
        int got = static_cast<int>(rcb.dataXferred);
        uint64_t last = qrmScsiExtractU64(&fld_readCapLogicalBlockAddress, data, got, &errors);
        uint32_t blockLength = qrmScsiExtractU32(&fld_readCapBlockLength, data, got, &errors);
        if (!validBlockLength(blockLength)) {
            qrmLog(0, "Invalid Read Capacity 16 information received");
            r->sectorSize = 512;
            r->capacityInGB = 0;
            r->capacityInSectors = 1;
        } else {
            r->capacityInSectors = last + 1;
            r->sectorSize = blockLength;
            uint32_t protection = qrmScsiExtractU32(&fld_readCapProtectionInfo, data, got, &errors);
            if (protection & 0x01) {
                uint32_t type = (protection >> 1) & 0x07;
                if (type == 0)
                    r->difLevel = DifLevel::Type1;
                else if (type == 2)
                    r->difLevel = DifLevel::Type3;
                else
                    qrmLog(0, "Invalid T10 DIF Protection Level");
            }
            valid = true;
        }
    }
    if (valid)
        qrmSetCapacityInGB(r);
    r->operationResult = OperationResult::Success;
    return 0;
}

void readNodeName(const char* path, qrmGetInfoResult* r)
{
    uint8_t data[256] = {};
    SSRCB rcb;
    scsiBuildInquiryVpd(&rcb, 0x83, data);
    if (qrmScsiExecute(path, &rcb, "qrmScsiGetInfo Inquiry Page 83") != 0)
        return;
    uint32_t errors = 0;
    int got = static_cast<int>(rcb.dataXferred);
    uint32_t code = qrmScsiExtractU32(&fld_inquiryVpdPageCode, data, got, &errors);
    int valid;
    if (code == 0x83) {
        uint32_t length = qrmScsiExtractU32(&fld_inquiryPage83Length, data, got, &errors);
        valid = clip(uint64_t{length} + 4, rcb.dataXferred);
    } else if (code == 0) {
        valid = inquiryValidLength(data, rcb.dataXferred);
    } else {
        qrmLog(0, "Page 0x83 Inquiry did not return page 0x 83 or page 0");
        valid = got;
    }
    uint64_t name = vrelExtractU64(&fld_inquiryPage83Wwnn, data, valid, &errors);
    std::snprintf(r->wwnn, sizeof r->wwnn, "%016" PRIX64, name);
}

struct PageDb {
    uint32_t protection;
    uint32_t sectorSizes;
};

// SPT code of the vendor page -> the integrity levels a protecting drive offers.
constexpr DifLevel SPT_LEVELS[8][4] = {
    {DifLevel::None, DifLevel::Type1},
    {DifLevel::None, DifLevel::Type1, DifLevel::Type2},
    {DifLevel::None, DifLevel::Type2},
    {DifLevel::None, DifLevel::Type1, DifLevel::Type3},
    {DifLevel::None, DifLevel::Type3},
    {DifLevel::None, DifLevel::Type2, DifLevel::Type3},
    {DifLevel::None},
    {DifLevel::None, DifLevel::Type1, DifLevel::Type2, DifLevel::Type3},
};

void levelsAndSizes(qrmGetInfoResult* r, const PageDb& db, bool protect)
{
    switch (r->driveType) {
    case DriveType::Gen2Fc:
    case DriveType::Gen3Fc:
    case DriveType::Gen4Fc:
        setDifLevels(r, {DifLevel::None, DifLevel::Type1, DifLevel::Type3});
        return;
    case DriveType::Quenby:
        setDifLevels(r, {DifLevel::None});
        r->supportedSectorSizes[0] = 512;
        r->supportedSectorSizesCount = 1;
        return;
    default:
        break;
    }
    if (db.sectorSizes == 0)
        return;
    qrmLog(0, "Page 0xDB has supported sector size, DIF feature");
    setDifLevels(r, {DifLevel::None});
    if (protect) {
        const DifLevel* levels = SPT_LEVELS[(db.protection >> 3) & 0x07];
        r->supportedDifLevelsCount = 0;
        for (int i = 0; i < 4 && levels[i] != DifLevel::Unknown; ++i)
            r->supportedDifLevels[r->supportedDifLevelsCount++] = levels[i];
    }
    const uint32_t sizes[] = {512, 520, 524, 528};
    r->supportedSectorSizesCount = 0;
    for (int bit = 0; bit < 4; ++bit)
        if (db.sectorSizes & (1u << bit))
            r->supportedSectorSizes[r->supportedSectorSizesCount++] = sizes[bit];
}

} // namespace

int inquiryValidLength(const uint8_t* data, uint32_t xferred)
{
    uint32_t errors = 0;
    uint32_t additional = qrmScsiExtractU32(&fld_logInquiryPage0Length, data, static_cast<int>(xferred), &errors);
    if (additional == 0 || additional == ALL_ONES)
        return static_cast<int>(xferred);
    return clip(uint64_t{additional} + 5, xferred);
}

void qrmSetCapacityInGB(qrmGetInfoResult* r)
{
    // The IDEMA size, signed: drives below the 50 GB anchor round toward zero.
    int64_t sectors = static_cast<int64_t>(r->capacityInSectors);
    int64_t idema = (sectors - 97696368) / 1953504 + 50;
    r->capacityInGB = static_cast<uint32_t>(idema);
    uint64_t decimal = r->capacityInSectors * r->sectorSize / 1000000000u;
    if (r->capacityInGB != static_cast<uint32_t>(decimal))
        qrmLog(0, "Idema GB %u != 1000^3 GB %u", r->capacityInGB, static_cast<uint32_t>(decimal));
}

OperationResult qrmScsiGetInfo(const DriveTarget* target, const qrmGetInfoArgs*, qrmGetInfoResult* r)
{
    std::memset(r, 0, sizeof *r);
    if (!target->hasPath) {
        r->operationResult = OperationResult::FailedBadDeviceReference;
        return r->operationResult;
    }

    const char* path = target->path;
    uint8_t data[256] = {};
    SSRCB rcb;
    scsiBuildInquiry(&rcb, data, 255);
    if (qrmScsiExecute(path, &rcb, "qrmScsiGetInfo Inquiry Page 0") != 0) {
        r->operationResult = ssrcbToResult(rcb.state);
        return r->operationResult;
    }
    int valid = inquiryValidLength(data, rcb.dataXferred);
    uint32_t errors = 0;
    char vendor[32], product[32], vendorProduct[32], revision[32], serial[32];
    qrmScsiExtractString(&fld_inquiryPage0VendorId, data, valid, vendor, sizeof vendor, &errors);
    qrmScsiExtractString(&fld_inquiryPage0VendorProductId, data, valid, vendorProduct, sizeof vendorProduct, &errors);
    qrmScsiExtractString(&fld_inquiryPage0ProductId, data, valid, product, sizeof product, &errors);
    qrmScsiExtractString(&fld_inquiryPage0ProductRevLevel, data, valid, revision, sizeof revision, &errors);
    qrmScsiExtractString(&fld_inquiryPage0DriveSerialNumber, data, valid, serial, sizeof serial, &errors);
    bool protect = (qrmScsiExtractU32(&fld_inquiryPage0Protect, data, valid, &errors) & 0x01) != 0;
    copyText(r->modelName, sizeof r->modelName, vendorProduct);
    copyText(r->firmwareVersion, sizeof r->firmwareVersion, revision);
    copyText(r->physicalPath, sizeof r->physicalPath, path);
    copyText(r->logicalPath, sizeof r->logicalPath, target->hasLogical ? target->logical : "");
    copyText(r->serialNumber, sizeof r->serialNumber, serial);
    applyPresets(r);

    uint32_t failedState = 0;
    if (readCapacity(path, r, &failedState) != 0) {
        r->operationResult = ssrcbToResult(failedState);
        return r->operationResult;
    }

    readNodeName(path, r);

    if (!doInquiryEvpd(path) && getDriveType(vendor, product, 0) == DriveType::Other) {
        r->driveType = DriveType::Other;
        r->connectType = ConnectType::Lun;
        r->supportedSectorSizes[0] = 512;
        r->supportedSectorSizesCount = 1;
        setDifLevels(r, {DifLevel::None});
        r->supportedDiagnosticsCount = 0;
        r->supportedSanitizeTypesCount = 0;
        r->operationResult = OperationResult::Success;
        return r->operationResult;
    }

    std::memset(data, 0, sizeof data);
    scsiBuildInquiryVpd(&rcb, 0xDB, data);
    PageDb db{};
    if (qrmScsiExecute(path, &rcb, "qrmScsiGetInfo Inquiry Page DB") != 0) {
        r->userMin = r->userMax = r->nandTotal = r->channels = ALL_ONES;
        r->logical = r->nandBlock = r->memSize = ALL_ONES;
        r->driveType = getDriveType(vendor, product, 0);
        r->operationResult = OperationResult::Success;
    } else {
        valid = static_cast<int>(rcb.dataXferred);
        r->channels = qrmScsiExtractU32(&fld_inquiryPageDBChannels, data, valid, &errors);
        r->userMin = qrmScsiExtractU32(&fld_inquiryPageDBUserMin, data, valid, &errors);
        r->userMax = qrmScsiExtractU32(&fld_inquiryPageDBUserMax, data, valid, &errors);
        r->nandTotal = qrmScsiExtractU32(&fld_inquiryPageDBNandTotal, data, valid, &errors);
        r->logical = qrmScsiExtractU32(&fld_inquiryPageDBLogical, data, valid, &errors);
        r->nandBlock = qrmScsiExtractU32(&fld_inquiryPageDBNandBlock, data, valid, &errors);
        r->memSize = qrmScsiExtractU32(&fld_inquiryPageDBMemSize, data, valid, &errors);
        r->firmwareType = qrmScsiExtractU32(&fld_inquiryPageDBFirmwareType, data, valid, &errors);
        char dbVendor[32], xrom[32], bootLoader[32], hwConfig[32];
        qrmScsiExtractString(&fld_inquiryPageDBVendorId, data, valid, dbVendor, sizeof dbVendor, &errors);
        qrmScsiExtractString(&fld_inquiryPageDBXRomVersion, data, valid, xrom, sizeof xrom, &errors);
        qrmScsiExtractString(&fld_inquiryPageDBBootLoaderVersion, data, valid, bootLoader, sizeof bootLoader, &errors);
        qrmScsiExtractString(&fld_inquiryPageDBHwConfigVersion, data, valid, hwConfig, sizeof hwConfig, &errors);
        if (std::strcmp(dbVendor, "VREL") == 0)
            std::strcat(dbVendor, "    ");
        if (valid > 87) {
            db.protection = qrmScsiExtractU32(&fld_inquiryPageDBSupportedProtectionType, data, valid, &errors);
            db.sectorSizes = qrmScsiExtractU32(&fld_inquiryPageDBSupportedSectorSizes, data, valid, &errors);
        }
        r->driveType = getDriveType(dbVendor, product, r->firmwareType);
        periodVersion(r->bootLoaderVersion, sizeof r->bootLoaderVersion, bootLoader);
        periodVersion(r->hwConfigVersion, sizeof r->hwConfigVersion, hwConfig);
        periodVersion(r->xRomVersion, sizeof r->xRomVersion, xrom);
    }
    // Also without the vendor page: the FC and PCIe types have fixed lists,
    // and for the others a zero size byte keeps the presets.
    levelsAndSizes(r, db, protect);

    r->connectType = ConnectType::Lun;
    return r->operationResult;
}
