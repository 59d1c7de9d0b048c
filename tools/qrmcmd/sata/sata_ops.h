// SATA drive operations of the Kest16 families (and the two that the older
// Kest8 family shares): ATA and vendor command builders, the read-only
// operations and the maintenance operations.
#pragma once

#include "core/devref.h"
#include "core/records.h"
#include "transport/rcb.h"

#include <cstdint>

inline constexpr uint8_t ATA_DEVICE_LBA = 0xE0;
inline constexpr uint32_t ATA_SECTOR = 512;

// Each builder starts from an all-zero block (ideLength 8, timeout 0). The
// buffers are the caller's and hold the length named beside each builder.
void sataBuildIdentify(SARCB* rcb, uint8_t device, uint8_t* data, uint32_t length);
void sataBuildSmartReadData(SARCB* rcb, uint8_t* data);       // 512 in
void sataBuildSmartReadThresholds(SARCB* rcb, uint8_t* data); // 512 in
void sataBuildDownloadMicrocode(SARCB* rcb, uint8_t mode, uint16_t sectors, uint32_t offset, const uint8_t* data,
                                uint32_t length);
// Vendor command 0xA5 functions.
void sataBuildSetCapacity(SARCB* rcb, uint32_t size);                       // 0x61
void sataBuildWriteSerial(SARCB* rcb, uint8_t device, const uint8_t* data); // 0x69, 512 out
void sataBuildWriteConfigKest8(SARCB* rcb, const uint8_t* data);            // 0x6D, 512 out
void sataBuildWriteModel(SARCB* rcb, const uint8_t* data);                  // 0x72, 512 out
void sataBuildWriteWwnn(SARCB* rcb, const uint8_t* data);                   // 0x73, 512 out
void sataBuildWriteWwnnKest8(SARCB* rcb, const uint8_t* data);              // 0x73, Kest8 registers
void sataBuildFormat(SARCB* rcb);                                           // 0xA0
void sataBuildSanitize(SARCB* rcb, uint8_t features, uint8_t sectorCount);  // 0xA0-0xA3
void sataBuildReadDefects(SARCB* rcb, uint8_t sectors, uint8_t* data);      // sectors x 512 in
void sataBuildWriteConfig(SARCB* rcb, const uint8_t* data);                 // 0xC2, 512 out
void sataBuildReadConfig(SARCB* rcb, uint8_t* data);                        // 0xC4, 512 in
void sataBuildReadStatistics(SARCB* rcb, uint8_t page, uint8_t* data);      // 0xD3, 512 in
void sataBuildReadLogSector(SARCB* rcb, uint16_t sector, uint8_t* data);    // 0x65, 512 in

// Sends a logged command. False when it did not end Done, with the result
// the operation reports in *failure: the block's state mapped, or
// FailedBadRequest when the target's table has no SATA ops type.
bool sataSend(const DriveTarget* target, SARCB* rcb, const char* label, OperationResult* failure);

// The opening of the maintenance operations: operationResult Unknown, and
// FailedBadDeviceReference (false) for a target without a device node.
template <class Result>
bool sataOpen(const DriveTarget* target, Result* r)
{
    r->operationResult = target->hasPath ? OperationResult::Unknown : OperationResult::FailedBadDeviceReference;
    return target->hasPath;
}

// GetInfo from one IDENTIFY DEVICE; kest8 selects the older family's
// registers, fixed geometry, path and serial forms.
OperationResult sataGetInfo(const DriveTarget* target, qrmGetInfoResult* result, bool kest8);
OperationResult qrmSataGetInfo(const DriveTarget* target, const qrmGetInfoArgs* args, qrmGetInfoResult* result);
OperationResult qrmSataGetState(const DriveTarget* target, const qrmGetStateArgs* args, qrmGetStateResult* result);
OperationResult qrmSataTestUnit(const DriveTarget* target, const qrmTestUnitArgs* args, qrmTestUnitResult* result);
OperationResult qrmSataGetStatistics(const DriveTarget* target, const qrmGetStatisticsArgs* args,
                                     qrmGetStatisticsResult* result);
OperationResult qrmSataGetDriveSize(const DriveTarget* target, const qrmGetDriveSizeArgs* args,
                                    qrmGetDriveSizeResult* result);

// The maintenance operations.
OperationResult qrmSataFirmwareUpgrade(const DriveTarget* target, const qrmFirmwareUpgradeArgs* args,
                                       qrmFirmwareUpgradeResult* result);
OperationResult qrmSataFormat(const DriveTarget* target, const qrmFormatArgs* args, qrmFormatResult* result);
OperationResult qrmSataSanitize(const DriveTarget* target, const qrmSanitizeArgs* args, qrmSanitizeResult* result);
OperationResult qrmSataResize(const DriveTarget* target, const qrmResizeArgs* args, qrmResizeResult* result);
OperationResult qrmSataResizeGb(const DriveTarget* target, const qrmResizeGbArgs* args, qrmResizeGbResult* result);
OperationResult qrmSataGetDefects(const DriveTarget* target, const qrmGetDefectsArgs* args,
                                  qrmGetDefectsResult* result);
OperationResult qrmSataWriteConfig(const DriveTarget* target, const qrmWriteConfigArgs* args,
                                   qrmWriteConfigResult* result);
OperationResult qrmSataSetSerial(const DriveTarget* target, const qrmSetSerialArgs* args, qrmSetSerialResult* result);
OperationResult qrmSataSetModel(const DriveTarget* target, const qrmSetModelArgs* args, qrmSetModelResult* result);
OperationResult qrmSataSetWwnn(const DriveTarget* target, const qrmSetWwnnArgs* args, qrmSetWwnnResult* result);
// SetWwnn with the family's builder: the node name checked, its 8 bytes at
// the start of the identity block.
OperationResult qrmSataWriteWwnn(const DriveTarget* target, const qrmSetWwnnArgs* args, qrmSetWwnnResult* result,
                                 void (*builder)(SARCB*, const uint8_t*), const char* label);

// The firmware image header.
int IsHeaderValid(const uint8_t* image);
int IsStripHeaderSet(const uint8_t* image);
int GetHeaderLength(const uint8_t* image);

// A world wide node name text: the first 16 characters, two per byte. A
// name is usable only when those 16 are hex digits; otherwise the operation
// logs "invalid node name '%s'" and refuses it.
bool qrmWwnnTextValid(const char* text);
// qrmWwnnTextValid, logging the refusal.
bool qrmWwnnTextUsable(const char* text);

// Shared with the SCSI family. The opening of WriteConfig: the "config file"
// dump, the image's firmware type, the device node, the 512-byte count and the
// drive's GetInfo; false with *result set when the operation ends there.
bool qrmWriteConfigOpen(const DriveTarget* target, const qrmWriteConfigArgs* args, qrmGetInfoResult* info,
                        uint32_t* configType, OperationResult* result);
// A resize quantity computed in 64 bits: false after "%s 0x%llx does not fit
// in 32 bits" when it does not fit.
bool qrmFitsU32(const char* name, uint64_t value);
void qrmWwnnTextToBytes(const char* text, uint8_t (&out)[8]);

// The older Kest8 family.
#define QRM_KEST8_OPS(X) \
    X(GetInfo) \
    X(GetState) \
    X(FirmwareUpgrade) \
    X(Resize) \
    X(WriteConfig) \
    X(SetSerial) \
    X(SetWwnn) \
    X(GetDriveSize) \
    X(ResizeGb)
#define QRM_KEST8_DECLARE(Op) \
    OperationResult qrmKest8##Op(const DriveTarget* target, const qrm##Op##Args* args, qrm##Op##Result* result);
QRM_KEST8_OPS(QRM_KEST8_DECLARE)
#undef QRM_KEST8_DECLARE
