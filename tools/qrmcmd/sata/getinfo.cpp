// GetInfo of the SATA families: identity, vendor words, world wide name and
// capacity from one IDENTIFY DEVICE.
#include "sata/sata_ops.h"

#include "fields/fields.h"
#include "log/log.h"
#include "scan/scan.h"
#include "scsi/scsi_ops.h"

#include <cstdio>
#include <cstring>

namespace {

template <size_t N>
void copyText(char (&to)[N], const char* from)
{
    std::snprintf(to, N, "%s", from);
}

// The serial without its leading blanks, ended at the first blank after them.
void trimSerial(char* out, size_t size, const char* serial)
{
    while (*serial == ' ')
        ++serial;
    size_t n = std::strcspn(serial, " ");
    if (n >= size)
        n = size - 1;
    std::memcpy(out, serial, n);
    out[n] = '\0';
}

// Words 108-111, most significant word first, each word's bytes swapped back.
void nodeName(char* out, size_t size, const uint8_t* id)
{
    auto word32 = [&](int at) {
        return uint32_t{id[at + 1]} << 24 | uint32_t{id[at]} << 16 | uint32_t{id[at + 3]} << 8 | id[at + 2];
    };
    std::snprintf(out, size, "%08X%08X", word32(216), word32(220));
}

} // namespace

OperationResult sataGetInfo(const DriveTarget* target, qrmGetInfoResult* r, bool kest8)
{
    std::memset(r, 0, sizeof *r);
    if (!kest8)
        qrmLog(0, "Getinfo opstype = %d", target->opsType);
    if (!target->hasPath) {
        r->operationResult = OperationResult::FailedBadDeviceReference;
        return r->operationResult;
    }
    uint8_t id[ATA_SECTOR] = {};
    SARCB rcb;
    sataBuildIdentify(&rcb, kest8 ? 0 : ATA_DEVICE_LBA, id, sizeof id);
    if (!sataSend(target, &rcb, kest8 ? "qrmKest8GetInfo" : "qrmSataGetInfo", &r->operationResult))
        return r->operationResult;
    int valid = static_cast<int>(rcb.dataXferred);
    uint32_t e = 0;
    char vendorProduct[33], revision[9], serial[21], product[17], vendorId[9];
    qrmSataExtractString(&fld_identifyDeviceVendorProductId, id, valid, vendorProduct, sizeof vendorProduct, &e);
    qrmSataExtractString(&fld_identifyDeviceProductRevLevel, id, valid, revision, sizeof revision, &e);
    qrmSataExtractString(&fld_identifyDeviceDriveSerialNumber, id, valid, serial, sizeof serial, &e);
    qrmSataExtractString(&fld_identifyDeviceProductId, id, valid, product, sizeof product, &e);
    qrmSataExtractString(&fld_identifyDeviceVendorId, id, valid, vendorId, sizeof vendorId, &e);
    r->userMin = qrmScsiExtractU32(&fld_identifyDeviceUserMin, id, valid, &e);
    r->userMax = qrmScsiExtractU32(&fld_identifyDeviceUserMax, id, valid, &e);
    r->nandTotal = qrmScsiExtractU32(&fld_identifyDeviceNandTotal, id, valid, &e);
    r->channels = qrmScsiExtractU32(&fld_identifyDeviceChannels, id, valid, &e);
    r->logical = qrmScsiExtractU32(&fld_identifyDeviceLogical, id, valid, &e);
    r->nandBlock = qrmScsiExtractU32(&fld_identifyDeviceNandBlock, id, valid, &e);
    r->memSize = qrmScsiExtractU32(&fld_identifyDeviceMemSize, id, valid, &e);
    r->firmwareType = qrmScsiExtractU32(&fld_identifyDeviceFirmwareType, id, valid, &e);
    uint32_t capacity = qrmSataExtractU32(&fld_identifyDeviceLastLogicalBlockAddress, id, valid, &e);

    copyText(r->modelName, vendorProduct);
    copyText(r->firmwareVersion, revision);
    if (kest8) {
        // The older family reports fixed geometry, whatever the drive says.
        r->userMin = 1000000;
        r->userMax = 100000000;
        r->channels = 1;
        r->nandBlock = 1;
        copyText(r->physicalPath, target->logical);
        copyText(r->serialNumber, serial);
    } else {
        copyText(r->physicalPath, target->path);
        copyText(r->logicalPath, target->logical);
        trimSerial(r->serialNumber, sizeof r->serialNumber, serial);
    }

    r->difLevel = DifLevel::None;
    r->supportedSectorSizes[0] = ATA_SECTOR;
    r->supportedSectorSizesCount = 1;
    r->supportedDifLevels[0] = DifLevel::None;
    r->supportedDifLevelsCount = 1;
    r->supportedDiagnostics[0] = DiagnosticType::Type1;
    r->supportedDiagnosticsCount = 1;
    const SanitizeType sanitize[] = {SanitizeType::Erase, SanitizeType::Dod, SanitizeType::Afssi, SanitizeType::Nsa,
                                     SanitizeType::Plus};
    if (!kest8) {
        std::memcpy(r->supportedSanitizeTypes, sanitize, sizeof sanitize);
        r->supportedSanitizeTypesCount = 5;
    }

    nodeName(r->wwnn, sizeof r->wwnn, id);
    r->driveType = getDriveType(vendorId, product, r->firmwareType);
    r->capacityInSectors = capacity;
    r->sectorSize = ATA_SECTOR;
    qrmSetCapacityInGB(r);
    r->connectType = ConnectType::Lun;
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmSataGetInfo(const DriveTarget* target, const qrmGetInfoArgs*, qrmGetInfoResult* r)
{
    return sataGetInfo(target, r, false);
}
